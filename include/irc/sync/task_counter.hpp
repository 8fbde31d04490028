// The counter of a session's running threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace irc::sync {

// add() before a thread starts, done() when it ends, wait() for zero. Thread-safe.
class TaskCounter {
public:
    void add(int n = 1) {
        std::lock_guard lk(m_);
        n_ += n;
    }
    void done() {
        std::lock_guard lk(m_);
        if (--n_ <= 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return n_ <= 0; });
    }
    // False when the count is still above zero after `d`.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, d, [&] { return n_ <= 0; });
    }
    // The current count (a snapshot, for tests and diagnostics).
    int count() const {
        std::lock_guard lk(m_);
        return n_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace irc::sync
