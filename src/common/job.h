#pragma once
// One background job: its work runs on a thread of its own, and its one
// result reaches the thread of a context object (the GUI thread), unless the
// owner let go of the job first. Every one-shot worker of the program goes
// through here, so that the hand-over, the drop of superseded results, the
// top-level catch and the retirement of threads that cannot be interrupted
// are written once.
#include "common/error_report.h"
#include "common/handover.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarn {

// What a job's work may ask while it runs.
class JobControl {
public:
    explicit JobControl(std::shared_ptr<const std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    // The owner let go of the job: its result will not be heard.
    bool cancelled() const { return cancelled_->load(); }
    // For transfers that poll a flag (HttpRequest::cancelled).
    std::function<bool()> cancel_flag() const {
        return [flag = cancelled_] { return flag->load(); };
    }

private:
    std::shared_ptr<const std::atomic<bool>> cancelled_;
};

// The owner's hold on a job. A job's result is delivered to a guard object
// of its own, a child of the context. Letting go (dropping the handle,
// replacing it with another job, cancel()) or the context's end drops the
// result, also one already on its way, and tells the work through
// JobControl. GUI thread only.
class JobHandle {
public:
    JobHandle() = default;
    JobHandle(QObject* guard, std::shared_ptr<std::atomic<bool>> cancelled)
        : guard_(guard), cancelled_(std::move(cancelled)) {}
    JobHandle(const JobHandle&) = delete;
    JobHandle& operator=(const JobHandle&) = delete;
    JobHandle(JobHandle&& other) noexcept
        : guard_(std::exchange(other.guard_, nullptr)), cancelled_(std::move(other.cancelled_)) {}
    JobHandle& operator=(JobHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            guard_ = std::exchange(other.guard_, nullptr);
            cancelled_ = std::move(other.cancelled_);
        }
        return *this;
    }
    ~JobHandle() { cancel(); }

    void cancel() {
        if (cancelled_) cancelled_->store(true);
        cancelled_.reset();
        // Later: a job may be let go of from inside its own delivery.
        if (guard_) guard_->deleteLater();
        guard_ = nullptr;
    }
    // Lets the job run to its end and deliver without an owner.
    void detach() {
        cancelled_.reset();
        guard_ = nullptr;
    }
    // Started, and its result neither delivered nor dropped.
    bool pending() const { return guard_ && !guard_->property("delivered").toBool(); }

private:
    QPointer<QObject> guard_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

namespace detail {

// Starts `body` (which lets nothing escape) on a thread of its own; `ended`
// runs on the guard's thread
// once the thread has finished, unless the guard was deleted first. The
// thread is retired at once: deleted once it has ended, and known to the
// process's end while it runs.
void start_job_thread(QObject* guard, std::function<void()> body, std::function<void()> ended);

}  // namespace detail

// Runs work(control) on a thread of its own and hands its result to done()
// on the context's thread. An exception that escapes the work is reported
// (with its trace) and handed to failed() as its message, or as "unbekannter
// Fehler" when it carries none. Called on the context's thread.
template <typename R>
JobHandle start_job(QObject* context, const char* name, std::function<R(const JobControl&)> work,
                    std::function<void(R)> done, std::function<void(const QString&)> failed = {}) {
    struct State {
        std::mutex mutex;  // the outcome, written by the job's thread
        std::optional<R> result;
        std::optional<QString> error;
    };
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<State>();
    auto* guard = new QObject(context);
    auto body = [state, cancelled, name, work = std::move(work)] {
        const JobControl control(cancelled);
        std::optional<R> result;
        const Result<void> ran = run_guarded(name, [&] { result.emplace(work(control)); });
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result = std::move(result);
        if (!ran) state->error = QString::fromStdString(ran.error());
    };
    auto ended = [state, guard, cancelled, done = std::move(done), failed = std::move(failed)] {
        guard->setProperty("delivered", true);
        guard->deleteLater();
        if (cancelled->load()) return;
        std::optional<R> result;
        std::optional<QString> error;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            result = std::move(state->result);
            error = std::move(state->error);
        }
        if (result) {
            if (done) done(std::move(*result));
        } else if (failed) {
            failed(error.value_or(QString()));
        }
    };
    detail::start_job_thread(guard, std::move(body), std::move(ended));
    return JobHandle(guard, std::move(cancelled));
}

// Runs fn on the context's thread soon, after what is already queued there;
// callable from any thread. Nothing runs once the context is gone (fn is
// then destroyed unrun, on the context's thread or the caller's). Whatever the caller wrote
// before the call is seen by fn, also by ThreadSanitizer: this is how a
// result with a payload of our own types crosses threads.
void post_to(QObject* context, std::function<void()> fn);

// post_to the application object. fn must check itself whether what it
// reaches is still there.
void post_to_app(std::function<void()> fn);

}  // namespace tarn
