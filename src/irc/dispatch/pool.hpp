// Reusable threads for callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace irc::detail {

// Runs each submitted job at once on a thread of its own: an idle thread when
// one waits, else a new one, so a job that blocks never holds up another.
// Threads idle for `idleLimit` end, so the pool shrinks back after a burst.
// A thread that finishes a job watches for the next one for a few
// microseconds before it sleeps: a busy server hands events over without
// a futex wake-up each.
// The destructor waits for every job still running. Thread-safe.
class CallbackPool {
public:
    explicit CallbackPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(10));
    ~CallbackPool();
    CallbackPool(const CallbackPool&) = delete;
    CallbackPool& operator=(const CallbackPool&) = delete;

    void submit(std::function<void()> job);

    std::size_t threadCount() const;  // threads alive, busy or idle
    std::size_t idleCount() const;

private:
    void worker(std::size_t slot);
    void reapLocked();

    const std::chrono::milliseconds idleLimit_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;      // asleep on cv_
    std::size_t spinning_ = 0;  // just finished a job, watching for the next one
    std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the lock
    std::size_t alive_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;        // slots; ended ones are joined and reused
    std::vector<std::size_t> finished_;       // slots whose thread has ended
};

}  // namespace irc::detail
