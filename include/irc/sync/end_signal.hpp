// A one-shot signal that every thread of a session can wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace irc::sync {

// Given once; from then on every look sees it given. Its token combines with
// the waits of BoundedQueue and with waitFor() below, so a thread can wait for
// "a timer or the end". Thread-safe.
class EndSignal {
public:
    EndSignal() = default;
    EndSignal(const EndSignal&) = delete;
    EndSignal& operator=(const EndSignal&) = delete;

    // Gives the signal; true for the call that gave it.
    bool give() noexcept { return src_.request_stop(); }
    // True once given; never waits.
    bool given() const noexcept { return src_.stop_requested(); }
    // A token that reports the signal, for the waits of BoundedQueue.
    std::stop_token token() const noexcept { return src_.get_token(); }

    // Sleeps for `d` or until the signal is given; true when it was given.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, token(), d, [] { return false; }), given();
    }
    // Sleeps until `t` or until the signal is given; true when it was given.
    template <class Clock, class Dur>
    bool waitUntil(std::chrono::time_point<Clock, Dur> t) const {
        std::unique_lock lk(m_);
        return cv_.wait_until(lk, token(), t, [] { return false; }), given();
    }
    // Waits until the signal is given, however long that takes.
    void wait() const {
        std::unique_lock lk(m_);
        cv_.wait(lk, token(), [] { return false; });
    }

private:
    std::stop_source src_;
    mutable std::mutex m_;
    mutable std::condition_variable_any cv_;
};

}  // namespace irc::sync
