#include "common/job.h"

#include "common/thread_retire.h"

#include <QCoreApplication>
#include <QThread>

namespace tarn {

namespace detail {

void start_job_thread(QObject* guard, std::function<void()> body, std::function<void()> ended) {
    std::unique_ptr<QThread> thread(QThread::create(std::move(body)));
    QThread* raw = thread.get();
    release_at_thread_end(raw);
    // Connected before the thread is retired, so this call is queued ahead
    // of the thread's deletion.
    QObject::connect(raw, &QThread::finished, guard, [raw, ended = std::move(ended)] {
        acquire_thread_end(raw);
        ended();
    });
    thread->start();
    retire_thread(std::move(thread));
}

}  // namespace detail

namespace {

// The call that post_to hands to Qt's event queue. Qt orders the post, the
// call and the end of the slot object with locks and a reference count the
// detector cannot see, so the hand-over is said for it, with the call's own
// address in the slot object as the token. Either side may drop the last
// reference: the sending thread when the call has run (or was dropped)
// before invokeMethod returned, the receiving one otherwise. So every side
// acquires before it touches the call and releases after: the sender once
// the call is in the slot object (after Qt's last write to it there), the
// receiver once it has taken the function out, and the destructor acquires
// wherever it runs. Reading nothing of the slot object before the acquire
// keeps the suppression file free of Qt's slot objects.
class HandedCall {
public:
    explicit HandedCall(std::function<void()> fn) : fn_(std::move(fn)) {}
    HandedCall(HandedCall&& other) noexcept : fn_(std::move(other.fn_)) { handover_release(this); }
    HandedCall(const HandedCall&) = delete;
    HandedCall& operator=(const HandedCall&) = delete;
    HandedCall& operator=(HandedCall&&) = delete;
    ~HandedCall() { handover_acquire(this); }

    void operator()() {
        handover_acquire(this);
        // Run and destroyed here, where the detector sees its destructors.
        std::function<void()> fn = std::move(fn_);
        handover_release(this);
        if (fn) fn();
    }

private:
    std::function<void()> fn_;
};

}  // namespace

void post_to(QObject* context, std::function<void()> fn) {
    if (!context) return;
    QMetaObject::invokeMethod(context, HandedCall(std::move(fn)), Qt::QueuedConnection);
}

void post_to_app(std::function<void()> fn) { post_to(QCoreApplication::instance(), std::move(fn)); }

}  // namespace tarn
