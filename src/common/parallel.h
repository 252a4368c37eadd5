#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {

// Runs task(0) ... task(count - 1) on at most max_threads threads (the
// calling thread is one of them) and returns when all have finished. A task
// that throws ends the handing out of indices; the first exception is
// rethrown here once every thread has ended.
inline void parallel_for(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    const std::size_t threads = std::clamp<std::size_t>(max_threads, 1, count);
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (std::size_t i; (i = next++) < count;) task(i);
        } catch (...) {
            next = count;
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tarn
