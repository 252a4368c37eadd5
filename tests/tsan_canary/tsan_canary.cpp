// Small programs in the shapes the program's threads take, for the
// ThreadSanitizer build: each race below must be reported with the project's
// options and suppression file, each hand-over must not be. Run as
// `tsan_canary <case>`; check_canary.cmake reads the report.
//
// Two things would make a race pass unseen: a thread that spins while it
// waits pushes the other thread's access out of the detector's history
// (every wait here sleeps, and none waits on a flag the other thread sets
// after its access, which would order the two), and a store to a variable
// that nobody reads may be dropped by the optimiser (every value is printed
// at the end).
#include "common/job.h"
#include "common/thread_retire.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using tarn::acquire_thread_end;
using tarn::post_to;
using tarn::post_to_app;
using tarn::release_at_thread_end;
using tarn::retire_thread;
using tarn::retired_threads_running;

// What the races race on.
int racy_value = 0;
// What the hand-overs deliver.
long received = 0;

// Long enough that the other thread's access has long happened.
void nap() { QThread::msleep(300); }

// Runs the main thread's events until done() holds, or for ten seconds.
void run_events_until(const std::function<bool()>& done) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(10);
    }
}

struct Payload {
    int value = 0;
    bool copy = false;
    Payload() = default;
    Payload(const Payload& other) : value(other.value + racy_value), copy(true) {}
    Payload& operator=(const Payload&) = default;
    ~Payload() {
        if (copy) racy_value += 1;
    }
};

class Sender : public QObject {
    Q_OBJECT
signals:
    void ping();
    void carry(const Payload& payload);
};

class Receiver : public QObject {
    Q_OBJECT
public slots:
    void bump() { racy_value += 1; }
};

// A thread like the program's workers: its body fills data that others
// read after its end, and its object is deleted on the main thread.
class Writer : public QThread {
public:
    explicit Writer(std::shared_ptr<std::vector<long>> data) : data_(std::move(data)) { release_at_thread_end(this); }
    ~Writer() override {
        wait();
        acquire_thread_end(this);
    }

protected:
    void run() override;

private:
    std::shared_ptr<std::vector<long>> data_;
    std::size_t written_ = 0;  // the object's own, destroyed on the main thread
};

// The state of one run: the main thread plays the GUI thread, with a worker
// thread that runs an event loop beside it.
struct Stage {
    QThread worker_thread;
    Receiver on_worker;
    Sender sender;
    QObject here;  // lives on the main thread

    Stage() { on_worker.moveToThread(&worker_thread); }
    void start_worker() { worker_thread.start(); }
    ~Stage() {
        // Behind what was posted to the worker, so that all of it runs.
        if (worker_thread.isRunning()) post_to(&on_worker, [] { QThread::currentThread()->quit(); });
        worker_thread.wait();
    }
};

std::vector<long> numbers() {
    std::vector<long> v(100);
    std::iota(v.begin(), v.end(), 1);  // sums to 5050
    return v;
}

void Writer::run() {
    nap();  // still running when it is retired
    *data_ = numbers();
    written_ = data_->size();
}

// Runs send() on a thread of its own and the main thread's events until
// something was received. The thread has posted to the main thread once
// before, through the helper: what Qt sets up at a thread's first post
// (statics whose guards order the two threads by chance) is behind it.
void from_other_thread(Stage& stage, const std::function<void()>& send) {
    std::thread other([&] {
        post_to(&stage.here, [] {});
        nap();
        send();
    });
    run_events_until([] { return received > 0; });
    other.join();
}

const std::map<std::string, std::function<void(Stage&)>>& cases() {
    static const std::map<std::string, std::function<void(Stage&)>> all = {
        // ---- Races: each must be reported.
        {"lambda_on_worker",
         [](Stage& s) {
             s.start_worker();
             QMetaObject::invokeMethod(
                 &s.on_worker, [] { racy_value += 1; }, Qt::QueuedConnection);
             nap();
             racy_value += 1;
         }},
        {"lambda_slot_on_gui",
         [](Stage& s) {
             QObject::connect(&s.sender, &Sender::ping, &s.here, [] {
                 racy_value += 1;
                 received = 1;
             });
             std::thread other([&] {
                 emit s.sender.ping();
                 nap();
                 racy_value += 1;
             });
             run_events_until([] { return received > 0; });
             other.join();
         }},
        {"functor_with_linkage",
         [](Stage& s) {
             s.start_worker();
             const std::function<void()> functor = [] { racy_value += 1; };
             QMetaObject::invokeMethod(&s.on_worker, functor, Qt::QueuedConnection);
             nap();
             racy_value += 1;
         }},
        {"queued_slot_body",
         [](Stage& s) {
             QObject::connect(&s.sender, &Sender::ping, &s.on_worker, &Receiver::bump);
             s.start_worker();
             emit s.sender.ping();
             nap();
             racy_value += 1;
         }},
        {"payload_copy",
         [](Stage& s) {
             QObject::connect(&s.sender, &Sender::carry, &s.here, [](const Payload& p) { received = p.value; });
             std::thread other([&] {
                 nap();
                 emit s.sender.carry(Payload{});  // copied for the queue on this thread
             });
             racy_value = 5;
             run_events_until([] { return received > 0; });
             other.join();
         }},
        {"payload_destructor",
         [](Stage& s) {
             QObject::connect(&s.sender, &Sender::carry, &s.here, [](const Payload&) { received = 1; });
             std::thread other([&] {
                 emit s.sender.carry(Payload{});  // the copy dies on the main thread
                 nap();
                 racy_value += 1;
             });
             run_events_until([] { return received > 0; });
             other.join();
         }},
        // The helper orders only what came before the post: a write after it
        // races the receiver, through the helper's own frames, so that a
        // suppression naming one of ours hides it.
        {"write_after_post",
         [](Stage& s) {
             std::thread other([&] {
                 post_to(&s.here, [] {
                     racy_value += 1;
                     received = 1;
                 });
                 nap();
                 racy_value += 1;
             });
             run_events_until([] { return received > 0; });
             other.join();
         }},
        // The vector_by_value hand-over without the helper: reported, so that
        // the hand-overs below pass by their annotation, not by chance.
        {"unannotated_handover",
         [](Stage& s) {
             from_other_thread(s, [&] {
                 QMetaObject::invokeMethod(
                     &s.here, [v = numbers()] { received = std::accumulate(v.begin(), v.end(), 0L); },
                     Qt::QueuedConnection);
             });
         }},
        // ---- Hand-overs: none may be reported.
        {"vector_by_value",
         [](Stage& s) {
             from_other_thread(
                 s, [&] { post_to(&s.here, [v = numbers()] { received = std::accumulate(v.begin(), v.end(), 0L); }); });
         }},
        // What a thread wrote, read by the receiver of its finished() and
        // destroyed with its object, as the job helper and the retired
        // workers do.
        {"data_after_thread_end",
         [](Stage& s) {
             auto data = std::make_shared<std::vector<long>>();
             auto writer = std::make_unique<Writer>(data);
             Writer* w = writer.get();
             QObject::connect(w, &QThread::finished, &s.here, [w, data] {
                 acquire_thread_end(w);
                 received = std::accumulate(data->begin(), data->end(), 0L);
             });
             writer->start();
             retire_thread(std::move(writer));
             // Heard only once the thread is gone entirely: no wait of the
             // main thread meets its end, which would order the two by chance.
             QThread::msleep(1000);
             run_events_until([] { return received > 0 && retired_threads_running() == 0; });
             QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
         }},
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto& all = cases();
    const auto it = argc == 2 ? all.find(argv[1]) : all.end();
    if (it == all.end()) {
        std::fprintf(stderr, "usage: tsan_canary <case>; cases:");
        for (const auto& c : all) std::fprintf(stderr, " %s", c.first.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    {
        Stage stage;
        it->second(stage);
    }
    std::printf("%s: racy %d, received %ld\n", it->first.c_str(), racy_value, received);
    return 0;
}

#include "tsan_canary.moc"
