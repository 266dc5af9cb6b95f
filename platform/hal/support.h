// Small tools for sharing state between threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace veltra {

inline constexpr size_t CACHE_LINE = 64;
// Processors fetch neighbouring lines along, so what different threads write all the time is kept further apart.
inline constexpr size_t THREAD_DISTANCE = 4 * CACHE_LINE;

// The process's one T. It is never destroyed, because threads may still call the driver while the process exits.
template <typename T>
T& Immortal() {
    static T* const instance = new T;
    return *instance;
}

// The calling thread's T, made at first use and destroyed when the thread ends. Unlike a thread_local object it may be
// asked for from any destructor, that of a static object included.
template <typename T>
class PerThread {
public:
    static T& Get() { return instance_ != nullptr ? *instance_ : Create(); }

private:
    __attribute__((noinline)) static T& Create() {
        static const pthread_key_t key = [] {
            pthread_key_t created{};
            pthread_key_create(&created, Destroy);
            return created;
        }();
        instance_ = new T;
        pthread_setspecific(key, instance_);
        return *instance_;
    }

    static void Destroy(void* instance) {
        delete static_cast<T*>(instance);
        instance_ = nullptr;
    }

    __attribute__((tls_model("initial-exec"))) static inline thread_local T* instance_ = nullptr;
};

inline void RelaxCpu() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Starts to fetch a cache line that the caller is going to change. Any address will do.
inline void PrefetchToWrite(const void* address) {
#if defined(__x86_64__)
    asm volatile("prefetchw (%0)" : : "r"(address));  // the builtin gives a plain prefetch without -mprfchw
#else
    __builtin_prefetch(address, 1);
#endif
}

// For sections so short that going to sleep on them costs far more than trying again.
class BriefMutex {
public:
    void lock() {
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            if (mutex_.try_lock()) return;
            RelaxCpu();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int ATTEMPTS = 64;
    std::mutex mutex_;
};

// Counts without a locked instruction. Exact with one writer; with several, a count may be lost.
inline void Tally(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

}  // namespace veltra
