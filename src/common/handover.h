#pragma once
// Hand-overs between threads that ThreadSanitizer cannot see by itself: Qt
// orders a thread's end and its queued events with its own futex-based
// locks, which the detector does not know. The sending side releases a
// token before the hand-over, the receiving side acquires it first thing;
// both compile to nothing outside the ThreadSanitizer build.
#if defined(__SANITIZE_THREAD__)
#define TARN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARN_THREAD_SANITIZER 1
#endif
#endif

#ifdef TARN_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tarn {

inline void handover_release(const void* token) {
#ifdef TARN_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(token));
#else
    (void)token;
#endif
}

inline void handover_acquire(const void* token) {
#ifdef TARN_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(token));
#else
    (void)token;
#endif
}

}  // namespace tarn
