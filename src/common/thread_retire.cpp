#include "common/thread_retire.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <mutex>
#include <set>
#include <vector>

namespace tarn {

namespace {

std::mutex registry_mutex;
std::set<QThread*>& registry() {
    static std::set<QThread*> threads;
    return threads;
}

void forget(QThread* thread) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry().erase(thread);
}

// When the application object goes: a thread that was asked to stop
// usually ends within moments (a cancelled transfer), and then never sees
// the program's statics torn down under it. One that hangs is not waited
// out. Runs on the GUI thread, where retired threads are deleted, so none
// goes away meanwhile.
constexpr int END_WAIT_MS = 2000;

void wait_for_retired() {
    std::vector<QThread*> running;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        running.assign(registry().begin(), registry().end());
    }
    const QDeadlineTimer deadline(END_WAIT_MS);
    for (QThread* thread : running) thread->wait(deadline);
}

}  // namespace

void retire_thread(std::unique_ptr<QThread> thread) {
    if (!thread) return;
    QThread* raw = thread.release();
    static const bool waited_for_at_end = [] {
        qAddPostRoutine(wait_for_retired);
        return true;
    }();
    (void)waited_for_at_end;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        registry().insert(raw);
    }
    QObject::connect(raw, &QThread::finished, raw, [raw] {
        acquire_thread_end(raw);
        forget(raw);
        raw->deleteLater();
    });
    // Ended already (or never started): the finished() above may never come.
    // Deleting also drops a call that finished() may have queued.
    if (!raw->isRunning()) {
        acquire_thread_end(raw);
        forget(raw);
        delete raw;
    }
}

void release_at_thread_end(QThread* thread) {
    // finished() is emitted on the thread itself once its body has returned;
    // a direct connection made before the start runs there, after every
    // write of the body and its locals.
    QObject::connect(
        thread, &QThread::finished, thread, [thread] { handover_release(thread); }, Qt::DirectConnection);
}

int retired_threads_running() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    int n = 0;
    for (QThread* thread : registry()) n += thread->isRunning();
    return n;
}

}  // namespace tarn
