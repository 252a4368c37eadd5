/*
 * Runs each configured output target on a thread of its own. OutputHub, on the GUI thread, gives
 * each valid entry a TargetRunner, which owns the thread and a TargetWorker moved onto it; the two
 * share a Slot. publish() writes the newest change into the Slot under its mutex and posts pump()
 * to the worker. The worker sends one change at a time with a time-out and doubling pauses after
 * failures. It reports by posting on_report to the hub, where reports from a stale generation are
 * dropped.
 */
#include "outputs/output_hub.h"

#include "common/job.h"
#include "common/thread_retire.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>

namespace tarn {

namespace {

// The newest change for one target, and whom it reports to; the hub lets go
// of the target before it goes.
struct Slot {
    // Guards every field below; both the GUI thread and the worker thread take it.
    std::mutex mutex;
    // Only the newest change is kept, and a publish overwrites it.
    std::optional<OutputChange> latest;
    // Null once the runner stops, after which report() posts nothing.
    OutputHub* hub = nullptr;
    // The hub's generation_ when the runner was made; it is compared in the posted report.
    int generation = 0;
};

}  // namespace

// The target's side, on its own thread: one attempt at a time, the newest
// change, pauses after failures.
class TargetWorker : public QObject {
public:
    // The driver leaves its unique_ptr and becomes the worker's child, so it is deleted with the
    // worker on the worker's thread.
    TargetWorker(std::unique_ptr<OutputDriver> driver, int timeout_ms, TargetTiming timing, std::size_t index,
                 std::shared_ptr<Slot> slot)
        : driver_(driver.release()),
          timeout_ms_(timeout_ms),
          timing_(timing),
          index_(index),
          slot_(std::move(slot)),
          timeout_(new QTimer(this)),
          pause_(new QTimer(this)),
          pause_ms_(timing.retry_first_ms) {
        driver_->setParent(this);
        timeout_->setSingleShot(true);
        pause_->setSingleShot(true);
        connect(timeout_, &QTimer::timeout, this, [this] {
            // Bumping attempt_ before abort makes any late callback of the abandoned send fail its
            // attempt check.
            ++attempt_;
            driver_->abort();
            failed(trying_, QString::fromUtf8("Zeitüberschreitung nach %1 ms").arg(timeout_ms_), false);
        });
        connect(pause_, &QTimer::timeout, this, &TargetWorker::pump);
        // The resend works because OutputHub numbers serials from 1, so a sent_ of 0 never matches
        // the latest change.
        connect(driver_, &OutputDriver::connection_lost, this, [this](const QString& error) {
            if (busy_) return;  // the attempt under way says it
            // What the target showed may be gone: the newest is sent again
            // once it is back.
            sent_ = 0;
            failed(0, error, true);
        });
    }

    void pump() {
        // While an attempt or a pause runs, nothing starts; the pause's end calls pump again.
        if (busy_ || pause_->isActive()) return;
        std::optional<OutputChange> next;
        {
            std::lock_guard<std::mutex> lock(slot_->mutex);
            // For example, with latest serial 5 and sent_ 5 there is nothing to do. A change 6
            // published during the attempt for 5 is picked up by the pump after 5 is done.
            if (slot_->latest && slot_->latest->serial != sent_) next = slot_->latest;
        }
        if (!next) return;
        busy_ = true;
        trying_ = next->serial;
        const quint64 attempt = ++attempt_;
        timeout_->start(timeout_ms_);
        // On success the pause resets to its first length, the serial is reported, and pump looks
        // for a change that arrived meanwhile.
        driver_->send(*next, [this, attempt, serial = next->serial](const QString& error) {
            if (attempt != attempt_) return;
            timeout_->stop();
            if (!error.isEmpty()) {
                failed(serial, error, false);
                return;
            }
            busy_ = false;
            sent_ = serial;
            pause_ms_ = timing_.retry_first_ms;
            report(serial, {}, false);
            pump();
        });
    }

private:
    // After the report, the pause starts with the current length and then doubles up to the cap.
    // With the default timing the pauses are 500, 1000, 2000, 4000, 8000 and then 10000 ms. The
    // retry after a pause takes the latest change, which may be newer than the one that failed.
    void failed(qint64 serial, const QString& error, bool lost) {
        busy_ = false;
        report(serial, error, lost);
        pause_->start(pause_ms_);
        pause_ms_ = std::min(pause_ms_ * 2, timing_.retry_max_ms);
    }

    void report(qint64 serial, const QString& error, bool lost) {
        const QDateTime at = QDateTime::currentDateTime();
        // The lock is held while reading hub and posting, so once stop() has cleared hub under the
        // same lock, no further report is posted.
        std::lock_guard<std::mutex> lock(slot_->mutex);
        OutputHub* hub = slot_->hub;
        if (!hub) return;
        post_to(hub, [hub, index = index_, generation = slot_->generation, serial, error, lost, at] {
            // Checked on the GUI thread, so reports from a runner configured away are dropped.
            if (generation != hub->generation_) return;
            hub->on_report(index, {serial, error, lost, at});
        });
    }

    OutputDriver* driver_;  // a child
    const int timeout_ms_;
    const TargetTiming timing_;
    const std::size_t index_;
    std::shared_ptr<Slot> slot_;
    QTimer* timeout_;
    QTimer* pause_;
    int pause_ms_;
    bool busy_ = false;
    quint64 attempt_ = 0;  // a late answer of an attempt given up is not heard
    // Serial of the attempt under way, reported when it times out.
    qint64 trying_ = 0;
    qint64 sent_ = 0;  // the serial the target took last
};

// The hub's side of one target, on the GUI thread.
class TargetRunner {
public:
    TargetRunner(std::unique_ptr<OutputDriver> driver, int timeout_ms, TargetTiming timing, std::size_t index,
                 OutputHub* hub, int generation)
        : slot_(std::make_shared<Slot>()), thread_(std::make_unique<QThread>()) {
        slot_->hub = hub;
        slot_->generation = generation;
        worker_ = new TargetWorker(std::move(driver), timeout_ms, timing, index, slot_);
        thread_->setObjectName("output target");
        release_at_thread_end(thread_.get());
        worker_->moveToThread(thread_.get());
        thread_->start();
    }
    ~TargetRunner() { stop(); }

    // Several publishes before the worker runs collapse into a single send of the newest change.
    void publish(const OutputChange& change) {
        {
            std::lock_guard<std::mutex> lock(slot_->mutex);
            slot_->latest = change;
        }
        TargetWorker* worker = worker_;
        post_to(worker, [worker] { worker->pump(); });
    }

    // hub is cleared first so nothing posts afterwards. The worker is deleted on its own thread,
    // which then quits. The runner waits up to 2 s; a thread still running is passed to
    // retire_thread. thread_ is null afterwards, so a second stop returns at once.
    void stop() {
        if (!thread_) return;
        {
            std::lock_guard<std::mutex> lock(slot_->mutex);
            slot_->hub = nullptr;
        }
        // The driver and its sockets end on their own thread.
        TargetWorker* worker = worker_;
        post_to(worker, [worker] {
            delete worker;
            QThread::currentThread()->quit();
        });
        if (thread_->wait(2000)) {
            acquire_thread_end(thread_.get());
            thread_.reset();
        } else {
            retire_thread(std::move(thread_));
        }
    }

private:
    std::shared_ptr<Slot> slot_;
    std::unique_ptr<QThread> thread_;
    TargetWorker* worker_ = nullptr;  // lives on thread_
};

QString target_state_text(TargetState state) {
    switch (state) {
        case TargetState::Idle: return QString::fromUtf8("bereit");
        case TargetState::Ok: return QString::fromUtf8("verbunden");
        case TargetState::Failing: return QString::fromUtf8("gestört");
    }
    // Reached only for a value outside the enum.
    return {};
}

OutputHub::OutputHub(TargetTiming timing, QObject* parent) : QObject(parent), timing_(timing) {}

OutputHub::~OutputHub() { stop(); }

void OutputHub::stop() {
    // Bumped before the runners go, so reports already posted by them are dropped.
    ++generation_;
    runners_.clear();
}

void OutputHub::configure(const nlohmann::ordered_json& list) {
    const nlohmann::ordered_json wanted = list.is_array() ? list : nlohmann::ordered_json::array();
    // After the first call, an unchanged list leaves the running targets and their connections
    // alone. A non-array counts as an empty list.
    if (configured_ && wanted == list_) return;
    configured_ = true;
    stop();
    list_ = wanted;
    rows_.clear();
    wants_photo_files_ = false;
    std::size_t index = 0;
    // Each entry gets one row and one runner slot at the same index, which is the index its
    // reports carry. The runner is null when parsing or the driver fails.
    for (const auto& entry : wanted) {
        TargetRow row;
        std::unique_ptr<TargetRunner> runner;
        const QString where = QString("outputs[%1]").arg(index);
        Result<TargetSetup> setup = parse_target_setup(entry);
        if (setup) {
            row.type = setup->type;
            row.name = setup->name;
            const auto image = setup->options.find("image_source");
            // Photo files are wanted only for an "obs" entry with a non-empty string image_source.
            if (setup->type == "obs" && image != setup->options.end() && image->is_string() &&
                !image->get<std::string>().empty()) {
                wants_photo_files_ = true;
            }
            Result<std::unique_ptr<OutputDriver>> driver = make_driver(*setup);
            if (driver) {
                row.address = (*driver)->address();
                runner = std::make_unique<TargetRunner>(std::move(*driver), setup->timeout_ms, timing_, index, this,
                                                        generation_);
            } else {
                row.status.last_error = QString::fromStdString(driver.error());
            }
        } else {
            // An entry that does not parse still shows its name when it has a string "name".
            if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
                row.name = QString::fromStdString(entry["name"].get<std::string>());
            }
            row.status.last_error = QString::fromStdString(setup.error());
        }
        if (!runner) {
            row.status.state = TargetState::Failing;
            row.status.last_error_at = QDateTime::currentDateTime();
            // A nameless entry is named by position; for example, the third one is "outputs[2]".
            emit log_msg(QString::fromUtf8("Ausgang %1 nicht eingerichtet: %2")
                             .arg(row.name.isEmpty() ? where : row_label(row), row.status.last_error),
                         LogLevel::Warning);
        }
        rows_.push_back(row);
        runners_.push_back(std::move(runner));
        ++index;
    }
    // New runners get the last change at once, without waiting for the next publish.
    if (last_) {
        for (auto& runner : runners_) {
            if (runner) runner->publish(*last_);
        }
    }
    emit rows_changed();
}

void OutputHub::publish(OutputChange change) {
    // Serials start at 1. A zero time point is filled with now, and last_ is kept for a later
    // configure.
    change.serial = ++serial_;
    if (change.at == std::chrono::steady_clock::time_point{}) change.at = std::chrono::steady_clock::now();
    last_ = change;
    for (auto& runner : runners_) {
        if (runner) runner->publish(change);
    }
}

QString OutputHub::row_label(const TargetRow& row) const {
    return QString::fromUtf8("»%1« (%2)").arg(row.name, row.type);
}

// Logs only on transitions: a first failure and the recovery from Failing each log once, while
// repeated failures only update the row.
void OutputHub::on_report(std::size_t index, const Report& report) {
    if (index >= rows_.size()) return;
    TargetRow& row = rows_[index];
    const TargetState before = row.status.state;
    if (report.error.isEmpty()) {
        row.status.state = TargetState::Ok;
        row.status.last_success = report.at;
        // max keeps a report for an older serial from lowering the delivered serial.
        row.status.delivered_serial = std::max(row.status.delivered_serial, report.serial);
        if (before == TargetState::Failing) {
            emit log_msg(QString::fromUtf8("Ausgang %1 wieder erreichbar.").arg(row_label(row)), LogLevel::Success);
        }
    } else {
        row.status.state = TargetState::Failing;
        row.status.last_error = report.error;
        row.status.last_error_at = report.at;
        if (before != TargetState::Failing) {
            emit log_msg(QString::fromUtf8("Ausgang %1 gestört: %2").arg(row_label(row), report.error),
                         LogLevel::Warning);
        }
    }
    emit rows_changed();
}

}  // namespace tarn
