#include "thread_retire.h"

#include <mutex>
#include <set>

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

}  // namespace

void retire_thread(std::unique_ptr<QThread> thread) {
    if (!thread) return;
    QThread* raw = thread.release();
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
