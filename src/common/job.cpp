#include "common/job.h"

#include "common/thread_retire.h"

#include <QCoreApplication>
#include <QThread>

namespace tarn {

namespace detail {

void start_job_thread(const char* name, QObject* guard, std::function<void()> body, std::function<void()> ended) {
    std::unique_ptr<QThread> thread(QThread::create([name, body = std::move(body)] {
        run_guarded(name, body);
        handover_release(QThread::currentThread());
    }));
    QThread* raw = thread.get();
    // Connected before the thread is retired, so this call is queued ahead
    // of the thread's deletion.
    QObject::connect(raw, &QThread::finished, guard, [raw, ended = std::move(ended)] {
        handover_acquire(raw);
        ended();
    });
    thread->start();
    retire_thread(std::move(thread));
}

}  // namespace detail

void post_to_app(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    auto box = std::make_shared<std::function<void()>>(std::move(fn));
    handover_release(box.get());
    QMetaObject::invokeMethod(
        app,
        [box] {
            handover_acquire(box.get());
            (*box)();
        },
        Qt::QueuedConnection);
}

}  // namespace tarn
