#include "session/stage_output.h"

#include "common/text.h"
#include "common/thread_retire.h"
#include "recognition/face_engine.h"

#include <QThread>
#include <QTime>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace tarn {

// One request at a time on the wire, in the order they were made: each
// takes a ticket on the GUI thread when it is made and waits for its turn on
// its own thread, so the last request at the window's close goes behind the
// one before even when that one's thread has not run yet.
struct StageOutput::Wire {
    std::mutex mutex;
    std::condition_variable turn;
    std::uint64_t issued = 0;
    std::uint64_t serving = 1;
    std::set<std::uint64_t> abandoned;  // given up waiting: skipped when their turn comes

    std::uint64_t ticket() {
        std::lock_guard<std::mutex> lock(mutex);
        return ++issued;
    }
    // False when the deadline passed first; the ticket is then given up.
    bool wait(std::uint64_t ticket, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto mine = [&] { return serving == ticket; };
        if (!until) {
            turn.wait(lock, mine);
            return true;
        }
        if (turn.wait_until(lock, *until, mine)) return true;
        abandoned.insert(ticket);
        return false;
    }
    void done(std::uint64_t ticket) {
        std::lock_guard<std::mutex> lock(mutex);
        serving = ticket + 1;
        while (abandoned.erase(serving) > 0) ++serving;
        turn.notify_all();
    }
};

namespace {

QString now_text() { return QTime::currentTime().toString("HH:mm:ss"); }

std::optional<std::string> target_of(const StageIntent& intent) {
    if (intent.is_clear()) return std::nullopt;
    return intent.uid.toStdString();
}

// Who the stage shows as far as the record knows, for the log and the note.
QString shown_text(const OnAirRecord& record) {
    if (record.speaker_on_air()) return record.accepted->name;
    return record.accepted ? QString("niemanden") : QString();
}

}  // namespace

QString on_air_note(const OnAirRecord& record) {
    if (record.retrying && record.pending) {
        QString note = QString::fromUtf8("Nicht übernommen \u2014 neuer Versuch\u2026");
        const QString shown = shown_text(record);
        if (!shown.isEmpty()) note += QString::fromUtf8(" Die Bühne zeigt weiter %1.").arg(shown);
        return note;
    }
    if (record.doubt) {
        return QString::fromUtf8("Keine Antwort vom Datenservice \u2014 die Bühne zeigt womöglich %1.")
            .arg(record.doubt->is_clear() ? QString("niemanden") : record.doubt->name);
    }
    return {};
}

StageOutput::StageOutput(std::shared_ptr<const BubbleClient> client, std::string stage, QString name,
                         OutputTiming timing, QObject* parent)
    : QObject(parent),
      stage_id(std::move(stage)),
      stage_name(std::move(name)),
      client_(std::move(client)),
      timing_(timing),
      wire_(std::make_shared<Wire>()),
      pause_ms_(timing.retry_first_ms) {
    resend_timer_.setSingleShot(true);
    // Not early: sending what is on air again before a late request can no
    // longer land would have to be repeated.
    resend_timer_.setTimerType(Qt::PreciseTimer);
    connect(&resend_timer_, &QTimer::timeout, this, &StageOutput::pump);
    close_timer_.setSingleShot(true);
    connect(&close_timer_, &QTimer::timeout, this, &StageOutput::give_up);
}

StageOutput::~StageOutput() = default;

QString StageOutput::stage_prefix() const {
    return closed_ ? QString::fromUtf8("Bühne %1: ").arg(stage_name) : QString();
}

void StageOutput::propose(StageIntent intent) {
    if (closed_) return;
    // What the newest intent asks for: the one waiting, else the one on
    // the wire (unless detection withdrew it).
    const Queued* newest = nullptr;
    if (waiting_) {
        if (!waiting_->again) newest = &*waiting_;
    } else if (on_wire_ && !on_wire_->again && !on_wire_withdrawn_) {
        newest = &*on_wire_;
    }
    if (newest && newest->intent.same_target(intent) &&
        (intent.source == OnAirSource::Detection || intent.source == newest->intent.source)) {
        return;
    }
    // The analysis behind a proposal may have begun before the operator
    // acted: what the operator asked for goes out first, and detection
    // proposes again (its engine is not confirmed) once it is taken.
    if (intent.source == OnAirSource::Detection && waiting_ && !waiting_->again &&
        waiting_->intent.source != OnAirSource::Detection) {
        return;
    }
    if (intent.made == std::chrono::steady_clock::time_point{}) intent.made = std::chrono::steady_clock::now();
    waiting_ = Queued{std::move(intent)};
    resend_timer_.stop();
    pause_ms_ = timing_.retry_first_ms;
    record_.retrying = false;
    refresh_record();
    emit changed();
    pump();
}

void StageOutput::withdraw_detection() {
    if (on_wire_ && !on_wire_->again && on_wire_->intent.source == OnAirSource::Detection) on_wire_withdrawn_ = true;
    if (waiting_ && !waiting_->again && waiting_->intent.source == OnAirSource::Detection) {
        waiting_.reset();
        resend_timer_.stop();
        record_.retrying = false;
        arm_resend();
        refresh_record();
        emit changed();
    }
}

void StageOutput::arm_resend() {
    if (waiting_ || closed_ || !record_.accepted) return;
    std::optional<std::chrono::steady_clock::time_point> settled;
    for (const auto& u : unsettled_) {
        if (!u.intent.same_target(*record_.accepted)) settled = std::max(settled.value_or(u.until), u.until);
    }
    if (!settled) return;
    waiting_ = Queued{*record_.accepted, true};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(*settled - std::chrono::steady_clock::now());
    resend_timer_.start(static_cast<int>(std::max<long long>(wait.count(), 0)) + 1);
}

void StageOutput::refresh_record() {
    if (waiting_ && !waiting_->again) {
        record_.pending = waiting_->intent;
    } else if (on_wire_ && !on_wire_->again && !on_wire_withdrawn_) {
        record_.pending = on_wire_->intent;
    } else {
        record_.pending.reset();
    }
    record_.doubt.reset();
    for (const auto& u : unsettled_) {
        if (!record_.accepted || !u.intent.same_target(*record_.accepted)) record_.doubt = u.intent;
    }
}

void StageOutput::pump() {
    if (on_wire_ || !waiting_ || resend_timer_.isActive()) return;
    on_wire_ = std::move(*waiting_);
    waiting_.reset();
    on_wire_withdrawn_ = false;
    const std::optional<std::string> target = target_of(on_wire_->intent);
    const std::uint64_t ticket = wire_->ticket();
    job_ = start_job<ServiceWrite>(
        this, "stage output",
        [client = client_, wire = wire_, stage = stage_id, target, ticket](const JobControl&) {
            wire->wait(ticket);
            const struct Done {
                Wire& wire;
                std::uint64_t ticket;
                ~Done() { wire.done(ticket); }
            } done{*wire, ticket};
            return client->write_active_speaker(stage, target);
        },
        [this](ServiceWrite result) { on_sent(std::move(result)); },
        [this](const QString& error) {
            on_sent({ServiceWrite::Outcome::NoAnswer, error.toStdString()});
        });
}

void StageOutput::on_sent(ServiceWrite result) {
    if (!on_wire_) return;
    const Queued sent = std::move(*on_wire_);
    on_wire_.reset();
    const bool withdrawn = std::exchange(on_wire_withdrawn_, false);
    emit answered(sent.intent, result.outcome, sent.again);
    if (result.accepted()) {
        accept(sent);
    } else {
        record_.failure = QString::fromStdString(result.failure.empty() ? "unbekannter Fehler" : result.failure);
        if (result.outcome == ServiceWrite::Outcome::NoAnswer) {
            unsettled_.push_back(
                {sent.intent, std::chrono::steady_clock::now() + std::chrono::milliseconds(timing_.settle_ms)});
        }
        // Sent again only while nothing newer waits.
        const bool again = !waiting_ && !withdrawn;
        if (again) {
            waiting_ = sent;
            resend_timer_.start(pause_ms_);
            pause_ms_ = std::min(pause_ms_ * 2, timing_.retry_max_ms);
        } else {
            arm_resend();
        }
        record_.retrying = again && !sent.again;
        // Said once for each intent that keeps failing, not at every attempt.
        if (!sent.again && !(failure_said_ && failure_said_->same_target(sent.intent))) {
            failure_said_ = sent.intent;
            const QString what = sent.intent.is_clear() ? QString::fromUtf8("Speaker konnte nicht gelöscht werden")
                                                        : QString("Speaker konnte nicht gesetzt werden");
            emit log_msg(
                stage_prefix() + what + (again ? QString::fromUtf8(" \u2014 neuer Versuch\u2026") : QString(".")),
                LogLevel::Warning);
        }
        refresh_record();
        emit changed();
    }
    if (closed_ && idle()) {
        end_close();
        return;
    }
    pump();
}

void StageOutput::accept(const Queued& sent) {
    const QDateTime now = QDateTime::currentDateTime();
    const bool same = record_.accepted && record_.accepted->same_target(sent.intent);
    if (!sent.again) {
        record_.accepted = sent.intent;
        record_.accepted_at = now;
        if (!same) record_.since = now;
    }
    record_.failure.clear();
    record_.retrying = false;
    failure_said_.reset();
    pause_ms_ = timing_.retry_first_ms;

    // A request that got no answer may still reach the service after this
    // one: what is on air now is sent once more when that can no longer
    // happen, unless something newer goes out first. One that asked for
    // what is on air now is harmless only while it stays on air: it is kept
    // until its time is over.
    const auto clock_now = std::chrono::steady_clock::now();
    unsettled_.erase(
        std::remove_if(unsettled_.begin(), unsettled_.end(), [&](const Unsettled& u) { return u.until <= clock_now; }),
        unsettled_.end());
    arm_resend();
    refresh_record();
    // A closed output sends nothing more: a request without answer that may
    // still land after this one is said instead.
    if (closed_ && record_.doubt) {
        emit log_msg(QString::fromUtf8("Bühne %1: eine Anfrage ohne Antwort kann noch ankommen \u2014 die Bühne "
                                       "zeigt womöglich %2.")
                         .arg(stage_name, record_.doubt->is_clear() ? QString("niemanden") : record_.doubt->name),
                     LogLevel::Warning);
    }
    if (sent.again) {
        emit changed();
        return;
    }

    const StageIntent& intent = sent.intent;
    if (intent.is_clear()) {
        emit log_msg(stage_prefix() + QString::fromUtf8("Speaker gelöscht."), LogLevel::Info);
    } else if (closed_) {
        emit log_msg(stage_prefix() + intent.name + " gesetzt.", LogLevel::Info);
    } else {
        const QString percent = percent_text(intent.confidence);
        emit log_msg(same ? QString("[%1] %2 (%3)").arg(now_text(), intent.name, percent)
                          : QString("[%1] Speaker erkannt: %2 (%3)").arg(now_text(), intent.name, percent),
                     LogLevel::Success);
        if (intent.source == OnAirSource::Manual) {
            emit log_msg(QString("Manuell zugewiesen: %1 (Session only)").arg(intent.name), LogLevel::Success);
        } else {
            emit log_msg(QString("[%1] %2 (%3)").arg(now_text(), intent.name, percent), LogLevel::Success);
        }
    }
    if (!closed_) emit accepted(intent);
    emit changed();
}

void StageOutput::close(int bound_ms) {
    if (closed_) return;
    closed_ = true;
    withdraw_detection();
    // Sending what is on air once more is not the operator's wish.
    if (waiting_ && waiting_->again) {
        waiting_.reset();
        resend_timer_.stop();
    }
    if (!idle()) close_timer_.start(bound_ms);
}

void StageOutput::reopen() {
    closed_ = false;
    close_timer_.stop();
}

void StageOutput::give_up() {
    if (record_.pending) {
        const StageIntent& wish = *record_.pending;
        const QString what = wish.is_clear() ? QString("Löschen des Speakers") : wish.name;
        const QString shown = shown_text(record_);
        emit log_msg(
            QString::fromUtf8("Bühne %1: %2 nicht bestätigt%3")
                .arg(stage_name, what,
                     shown.isEmpty() ? QString(".")
                                     : QString::fromUtf8(" \u2014 die Bühne zeigt womöglich weiter %1.").arg(shown)),
            LogLevel::Warning);
    }
    end_close();
}

void StageOutput::end_close() {
    close_timer_.stop();
    resend_timer_.stop();
    waiting_.reset();
    let_go_of_wire();
    record_.retrying = false;
    refresh_record();
}

void StageOutput::let_go_of_wire() {
    job_.cancel();
    // Nobody hears what came of it: it may still take effect.
    if (on_wire_) {
        unsettled_.push_back(
            {on_wire_->intent, std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * timing_.settle_ms)});
    }
    on_wire_.reset();
}

void StageOutput::flush(QDeadlineTimer deadline) {
    if (!closed_) {
        closed_ = true;
        withdraw_detection();
    }
    close_timer_.stop();
    resend_timer_.stop();
    if (waiting_ && waiting_->again) waiting_.reset();
    // What the operator asked for and is on the wire is not heard of any
    // more: it is sent once more behind itself, which does no harm.
    if (!waiting_ && on_wire_ && !on_wire_->again && !on_wire_withdrawn_) waiting_ = *on_wire_;
    let_go_of_wire();
    if (!waiting_) {
        refresh_record();
        return;
    }
    // The GUI thread waits here only because the window closes. The request
    // still takes its turn behind the one on the wire.
    struct Outcome {
        std::mutex mutex;
        std::optional<ServiceWrite> result;
    };
    auto outcome = std::make_shared<Outcome>();
    const qint64 left_ms = deadline.isForever() ? 2000 : std::max<qint64>(deadline.remainingTime(), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(left_ms);
    const std::uint64_t ticket = wire_->ticket();
    std::unique_ptr<QThread> thread(QThread::create([client = client_, wire = wire_, stage = stage_id,
                                                     target = target_of(waiting_->intent), outcome, until, ticket] {
        if (!wire->wait(ticket, until)) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        ServiceWrite result = left.count() > 0
                                  ? client->write_active_speaker(stage, target, static_cast<long>(left.count()))
                                  : ServiceWrite{};
        wire->done(ticket);
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->result = std::move(result);
    }));
    release_at_thread_end(thread.get());
    thread->start();
    thread->wait(deadline);
    retire_thread(std::move(thread));
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        accepted = outcome->result && outcome->result->accepted();
    }
    if (accepted) {
        const Queued sent = std::move(*waiting_);
        waiting_.reset();
        accept(sent);
        return;
    }
    refresh_record();
    give_up();
}

}  // namespace tarn
