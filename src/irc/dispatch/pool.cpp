#include "irc/dispatch/pool.hpp"

#include <algorithm>
#include <system_error>

namespace irc::detail {

CallbackPool::CallbackPool(std::chrono::milliseconds idleLimit, ThreadStarter start)
    : idleLimit_(idleLimit), start_(start) {}

CallbackPool::~CallbackPool() {
    {
        std::lock_guard lk(watchMu_);
        watchStopping_ = true;
    }
    watchCv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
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
// How long a worker watches for the next job, and a dispatcher for its jobs
// to finish, before sleeping. A worker's watch is short: on a busy server
// events come tens of microseconds apart, and a longer watch would keep a
// core spinning that the reader and everything else need.
constexpr auto kWorkerWatch = std::chrono::microseconds(2);
constexpr auto kWaiterWatch = std::chrono::microseconds(50);
constexpr std::uint64_t kCount = ~(std::uint64_t{1} << 63);
// How often the watcher of runAll looks in, and after how many looks without
// any dispatch it goes to sleep until the next one. A job that waits for a
// later job of its dispatch is thus held up for one or two ticks at most.
constexpr auto kWatchTick = std::chrono::milliseconds(1);
constexpr int kQuietTicks = 50;

// Watches `ready` for up to `watch`. The clock is read only every few dozen
// turns: reading it costs more than a turn.
template <class Ready>
bool spinUntil(std::chrono::microseconds watch, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + watch;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}
}  // namespace

void CallbackPool::runAll(std::size_t n, void (*run)(void*, std::size_t), void* ctx) {
    Sequence seq;
    seq.n = n;
    seq.run = run;
    seq.ctx = ctx;
    bool wake = false;
    bool watched = true;
    {
        std::lock_guard lk(watchMu_);
        seq.after = active_;
        if (active_) active_->prev = &seq;
        active_ = &seq;
        ++dispatches_;
        if (!watcherAlive_) {
            if (watcher_.joinable()) watcher_.join();  // ended after idling
            try {
                // It waits for watchMu_ before it looks at anything.
                watcher_ = start_([this] { watch(); });
                watcherAlive_ = watcherTicking_ = true;
            } catch (const std::system_error&) {
                watched = false;
            }
        } else {
            wake = !watcherTicking_;
        }
    }
    if (wake) watchCv_.notify_one();
    // Also when a job throws: the jobs handed out refer to `seq`.
    struct Finish {
        CallbackPool* pool;
        Sequence* seq;
        ~Finish() {
            {
                // After this the watcher no longer touches the sequence.
                std::lock_guard lk(pool->watchMu_);
                if (seq->prev) seq->prev->after = seq->after;
                else pool->active_ = seq->after;
                if (seq->after) seq->after->prev = seq->prev;
            }
            pool->wait(seq->group);
        }
    } finish{this, &seq};
    if (!watched) {
        // No watcher to be had: the first job runs here and the others get
        // threads at once, as jobs that wait for each other need.
        const std::size_t first = seq.next.fetch_add(1, std::memory_order_relaxed);
        handOut(seq);
        if (first < n) run(ctx, first);
        return;
    }
    for (;;) {
        const std::size_t i = seq.next.fetch_add(1, std::memory_order_acq_rel);
        if (i >= n) break;
        run(ctx, i);
    }
}

void CallbackPool::watch() {
    std::unique_lock lk(watchMu_);
    std::uint64_t seen = dispatches_;
    int quiet = 0;
    while (!watchStopping_) {
        if (quiet >= kQuietTicks) {
            watcherTicking_ = false;
            const bool woke = watchCv_.wait_for(lk, idleLimit_, [&] { return watchStopping_ || dispatches_ != seen; });
            watcherTicking_ = true;
            if (!woke) break;  // idle for too long: end; the next runAll starts another
            quiet = 0;
        } else {
            watchCv_.wait_for(lk, kWatchTick);
        }
        if (watchStopping_) break;
        bool unclaimed = false;  // a dispatch still has jobs to hand out
        for (Sequence* seq = active_; seq; seq = seq->after) {
            const std::size_t next = seq->next.load(std::memory_order_acquire);
            if (next >= seq->n) continue;
            if (next != seq->seenNext) {
                seq->seenNext = next;
                unclaimed = true;
                continue;
            }
            // No job of it started for a whole tick.
            handOut(*seq);
        }
        // A dispatch whose jobs have all started needs no watching, however long they run.
        quiet = (dispatches_ == seen && !unclaimed) ? quiet + 1 : 0;
        seen = dispatches_;
    }
    watcherAlive_ = watcherTicking_ = false;
}

void CallbackPool::handOut(Sequence& seq) {
    // Every job of the sequence not started yet gets a thread of its own.
    for (;;) {
        const std::size_t i = seq.next.fetch_add(1, std::memory_order_acq_rel);
        if (i >= seq.n) return;
        submit(seq.group, [s = &seq, i] { s->run(s->ctx, i); });
    }
}

void CallbackPool::submit(std::function<void()> job) { enqueue(Job{std::move(job), nullptr}); }

void CallbackPool::submit(Group& group, std::function<void()> job) {
    group.state_.fetch_add(1, std::memory_order_relaxed);
    enqueue(Job{std::move(job), &group});
}

void CallbackPool::enqueue(Job job) {
    std::unique_lock lk(m_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // A spinning thread takes it without being woken.
    if (spinning_ >= jobs_.size()) return;
    // Only reuse an idle thread that is not already claimed by an earlier job.
    if (idle_ + spinning_ + starting_ >= jobs_.size()) {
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
    ++starting_;
    try {
        threads_[slot] = start_([this, slot] { worker(slot); });
        return;
    } catch (const std::system_error&) {
        // The system has no thread to give: never a reason to take the
        // process down. The job waits for a busy thread to come free, or for
        // its group's waiter, who runs queued jobs itself.
        --alive_;
        --starting_;
        finished_.push_back(slot);
    }
    if (alive_ > 0 || jobs_.back().group != nullptr) return;
    // Nobody at all could ever take it: run it here.
    Job own = std::move(jobs_.back());
    jobs_.pop_back();
    queued_.store(jobs_.size(), std::memory_order_release);
    lk.unlock();
    own.fn();
}

void CallbackPool::finish(Group& group) {
    // After this fetch_sub the group may be gone: only the pool's own members are touched.
    if (group.state_.fetch_sub(1, std::memory_order_acq_rel) == (Group::kSleeper | 1)) {
        { std::lock_guard lk(doneMu_); }
        doneCv_.notify_all();
    }
}

void CallbackPool::wait(Group& group) {
    // A job of the group that no thread has started yet runs here rather than
    // have the caller sit idle until a thread gets to it. Its thread was
    // already claimed when it was submitted, so every job could still start
    // on a thread of its own: a callback that waits for another one of its
    // group is never stuck behind it.
    for (;;) {
        Job job;
        {
            std::lock_guard lk(m_);
            auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.group == &group; });
            if (it == jobs_.end()) break;
            job = std::move(*it);
            jobs_.erase(it);
            queued_.store(jobs_.size(), std::memory_order_release);
        }
        job.fn();
        job.fn = nullptr;
        group.state_.fetch_sub(1, std::memory_order_acq_rel);  // the waiter is us: nobody to wake
    }

    auto left = [&] { return group.state_.load(std::memory_order_acquire) & kCount; };
    // Short callbacks finish within microseconds: watch before sleeping.
    if (spinUntil(kWaiterWatch, [&] { return left() == 0; })) return;
    std::unique_lock lk(doneMu_);
    // Set under doneMu_: a finisher that sees the flag locks doneMu_, so it
    // cannot notify before we sleep.
    if ((group.state_.fetch_or(Group::kSleeper, std::memory_order_acq_rel) & kCount) == 0) return;
    doneCv_.wait(lk, [&] { return left() == 0; });
}

void CallbackPool::reapLocked() {
    // Threads that ended parked their slot in finished_; join them so the slot can be reused.
    for (std::size_t slot : finished_)
        if (threads_[slot].joinable()) threads_[slot].join();
}

void CallbackPool::worker(std::size_t slot) {
    std::unique_lock lk(m_);
    --starting_;
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = cv_.wait_for(lk, idleLimit_, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (!woke) break;  // idle for too long: shrink
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size(), std::memory_order_release);
        lk.unlock();
        job.fn();
        job.fn = nullptr;  // drop captured state before taking the lock again
        lk.lock();
        if (!jobs_.empty() || stopping_) {
            if (job.group) {
                lk.unlock();
                finish(*job.group);
                lk.lock();
            }
            continue;
        }
        // Counted as watching before the group hears of the end, so that the
        // dispatcher's next job finds this thread instead of starting another.
        ++spinning_;
        lk.unlock();
        if (job.group) finish(*job.group);
        spinUntil(kWorkerWatch, [&] { return queued_.load(std::memory_order_acquire) != 0; });
        lk.lock();
        --spinning_;
    }
    --alive_;
    if (!stopping_) finished_.push_back(slot);
}

std::size_t CallbackPool::threadCount() const {
    std::lock_guard lk(m_);
    return alive_;
}

bool CallbackPool::watcherAlive() const {
    std::lock_guard lk(watchMu_);
    return watcherAlive_;
}

std::size_t CallbackPool::idleCount() const {
    std::lock_guard lk(m_);
    return idle_;
}

}  // namespace irc::detail
