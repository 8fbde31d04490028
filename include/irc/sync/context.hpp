// A cancellation context with an optional deadline, handed to callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace irc::sync {

// Done when cancel() is called or its deadline passes, whichever is first.
// A callback that wants to give up in time polls done() or waits on it.
// Thread-safe; shared by the dispatcher and every callback of one event.
class Context {
public:
    using Clock = std::chrono::steady_clock;

    Context() = default;
    explicit Context(Clock::time_point deadline) : deadline_(deadline) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The deadline given at construction, if any.
    std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }

    // Makes the context done now and wakes every waiter; idempotent.
    void cancel() noexcept {
        {
            std::lock_guard lk(m_);  // a waiter between its check and its sleep sees it
            cancelled_.store(true, std::memory_order_release);
        }
        cv_.notify_all();
    }

    // True once cancelled or past the deadline; never waits, takes no lock
    // (the dispatcher asks for every event).
    bool done() const { return cancelled() || (deadline_ && Clock::now() >= *deadline_); }

    // Waits until done; with no deadline and no cancel this waits for ever.
    void wait() const {
        std::unique_lock lk(m_);
        if (deadline_) cv_.wait_until(lk, *deadline_, [&] { return cancelled(); });
        else cv_.wait(lk, [&] { return cancelled(); });
    }

    // Waits at most `d`; true when the context is done.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lk(m_);
        auto until = Clock::now() + d;
        if (deadline_ && *deadline_ < until) until = *deadline_;
        cv_.wait_until(lk, until, [&] { return cancelled(); });
        return done();
    }

private:
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    std::optional<Clock::time_point> deadline_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace irc::sync
