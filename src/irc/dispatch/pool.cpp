#include "irc/dispatch/pool.hpp"

namespace irc::detail {

CallbackPool::CallbackPool(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}

CallbackPool::~CallbackPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

namespace {
constexpr auto kSpin = std::chrono::microseconds(50);
}

void CallbackPool::submit(std::function<void()> job) {
    std::unique_lock lk(m_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // A spinning thread takes it without being woken.
    if (spinning_ >= jobs_.size()) return;
    // Only reuse an idle thread that is not already claimed by an earlier job.
    if (idle_ + spinning_ >= jobs_.size()) {
        lk.unlock();
        cv_.notify_one();
        return;
    }
    reapLocked();
    std::size_t slot;
    if (!finished_.empty()) {
        slot = finished_.back();
        finished_.pop_back();
    } else {
        slot = threads_.size();
        threads_.emplace_back();
    }
    ++alive_;
    threads_[slot] = std::thread([this, slot] { worker(slot); });
}

void CallbackPool::reapLocked() {
    // Threads that ended parked their slot in finished_; join them so the slot can be reused.
    for (std::size_t slot : finished_)
        if (threads_[slot].joinable()) threads_[slot].join();
}

void CallbackPool::worker(std::size_t slot) {
    std::unique_lock lk(m_);
    bool justWorked = false;
    for (;;) {
        if (jobs_.empty() && justWorked && !stopping_) {
            justWorked = false;
            ++spinning_;
            lk.unlock();
            auto until = std::chrono::steady_clock::now() + kSpin;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
            }
            lk.lock();
            --spinning_;
            continue;
        }
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = cv_.wait_for(lk, idleLimit_, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (!woke) break;  // idle for too long: shrink
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size(), std::memory_order_release);
        lk.unlock();
        job();
        job = nullptr;  // drop captured state before taking the lock again
        justWorked = true;
        lk.lock();
    }
    --alive_;
    if (!stopping_) finished_.push_back(slot);
}

std::size_t CallbackPool::threadCount() const {
    std::lock_guard lk(m_);
    return alive_;
}

std::size_t CallbackPool::idleCount() const {
    std::lock_guard lk(m_);
    return idle_;
}

}  // namespace irc::detail
