#pragma once

#include <pthread.h>

namespace vexo::hostd {

// A mutex that spins a little before it sleeps (glibc's adaptive kind), for
// locks held for a few hundred nanoseconds by many threads at once: a waiter
// that went to sleep in the kernel would cost two context switches for what
// the holder ends in less than one. Used through std::lock_guard.
class SpinningMutex {
public:
    SpinningMutex() noexcept
    {
        pthread_mutexattr_t kind;
        pthread_mutexattr_init(&kind);
        pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &kind);
        pthread_mutexattr_destroy(&kind);
    }
    SpinningMutex(const SpinningMutex &) = delete;
    SpinningMutex &operator=(const SpinningMutex &) = delete;
    ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }

    // Named as the standard's Lockable requires.
    // NOLINTNEXTLINE(readability-identifier-naming)
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    // NOLINTNEXTLINE(readability-identifier-naming)
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }
    // NOLINTNEXTLINE(readability-identifier-naming)
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }

private:
    pthread_mutex_t mutex_;
};

}  // namespace vexo::hostd
