#include "common/thread_retire.h"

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
        forget(raw);
        raw->deleteLater();
    });
    // Ended already (or never started): the finished() above may never come.
    // Deleting also drops a call that finished() may have queued.
    if (!raw->isRunning()) {
        forget(raw);
        delete raw;
    }
}

int retired_threads_running() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    int n = 0;
    for (QThread* thread : registry()) n += thread->isRunning();
    return n;
}

}  // namespace tarn
