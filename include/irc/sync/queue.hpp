// A bounded first-in-first-out queue between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace irc::sync {

// Many senders, many receivers. Senders wait while it is full, receivers while
// it is empty. close() wakes every waiter: later sends are refused (the value is
// dropped) and receivers drain what is left, then get nothing. Every wait can
// also be cut short by a stop token, so a thread can wait for "a value or the
// end signal" in one call. Thread-safe.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room; false when the queue is closed or the stop was requested
    // first (the value is then dropped).
    bool send(T value, std::stop_token st = {}) {
        std::unique_lock lk(m_);
        if (!notFull_.wait(lk, st, [&] { return closed_ || q_.size() < cap_; })) return false;
        if (closed_) return false;
        q_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    // Never waits: false when full or closed.
    bool trySend(T value) {
        std::lock_guard lk(m_);
        if (closed_ || q_.size() >= cap_) return false;
        q_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    // Waits for a value; nothing when closed and drained, or stopped first.
    std::optional<T> receive(std::stop_token st = {}) {
        std::unique_lock lk(m_);
        if (!notEmpty_.wait(lk, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
        return popLocked();
    }

    // As receive(), giving up after `timeout`.
    template <class Rep, class Period>
    std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
        std::unique_lock lk(m_);
        if (!notEmpty_.wait_for(lk, st, timeout, [&] { return closed_ || !q_.empty(); }))
            return std::nullopt;
        return popLocked();
    }

    // Never waits: nothing when empty.
    std::optional<T> tryReceive() {
        std::lock_guard lk(m_);
        return popLocked();
    }

    // Refuses later sends and wakes every waiter; idempotent.
    void close() {
        {
            std::lock_guard lk(m_);
            closed_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    // Snapshots: true once closed; the number of queued values; the bound.
    bool closed() const {
        std::lock_guard lk(m_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(m_);
        return q_.size();
    }
    std::size_t capacity() const noexcept { return cap_; }

private:
    std::optional<T> popLocked() {
        if (q_.empty()) return std::nullopt;
        std::optional<T> v(std::move(q_.front()));
        q_.pop_front();
        notFull_.notify_one();
        return v;
    }

    const std::size_t cap_;
    mutable std::mutex m_;
    std::condition_variable_any notEmpty_, notFull_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace irc::sync
