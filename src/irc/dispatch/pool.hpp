// Reusable threads for callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace irc::detail {

// Runs each submitted job at once on a thread of its own: an idle thread when
// one waits, else a new one, so a job that blocks never holds up another.
// Threads idle for `idleLimit` end, so the pool shrinks back after a burst.
// A thread that finishes a job watches for the next one for a moment before
// it sleeps, so the jobs of one dispatch handed out back to back need no
// futex wake-up each.
// The destructor waits for every job still running. Thread-safe.
class CallbackPool {
public:
    // The jobs of one dispatch, counted so that the dispatcher can wait for
    // them. Lives on the dispatcher's stack; wait() must return before it goes.
    class Group {
    public:
        Group() = default;
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;

    private:
        friend class CallbackPool;
        static constexpr std::uint64_t kSleeper = std::uint64_t{1} << 63;  // the waiter sleeps
        std::atomic<std::uint64_t> state_{0};  // jobs not finished, plus kSleeper
    };

    // Starts a thread running `body`; throws std::system_error when the
    // system has no thread to give (tests pass one that fails on demand).
    using ThreadStarter = std::thread (*)(std::function<void()> body);
    static std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

    explicit CallbackPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(10),
                          ThreadStarter start = &startThread);
    ~CallbackPool();
    CallbackPool(const CallbackPool&) = delete;
    CallbackPool& operator=(const CallbackPool&) = delete;

    // When no thread can be started, the job waits for a busy thread to come
    // free (a group's waiter runs it itself); with no thread at all it runs
    // here, before submit() returns.
    void submit(std::function<void()> job);
    // Like submit(), counted in `group`. The group hears of the job's end
    // only once its thread is ready for another job, so jobs handed out right
    // after a wait() reuse that thread instead of starting a new one.
    void submit(Group& group, std::function<void()> job);
    // Returns when every job submitted with `group` has finished; runs those
    // that no thread has taken yet itself.
    void wait(Group& group);

    // Runs job(0) .. job(n - 1) and returns when all have finished. They run
    // here, one after another, while a watcher thread looks in every tick:
    // when the dispatch made no progress for a whole tick (a job runs long or
    // waits, maybe for a later one), every job not started yet is handed to a
    // thread of its own. Jobs that wait for each other thus still all run at
    // once, and a dispatch of short jobs wakes no thread at all.
    template <class Job>
    void runAll(std::size_t n, Job& job) {
        runAll(n, [](void* ctx, std::size_t i) { (*static_cast<Job*>(ctx))(i); }, &job);
    }

    std::size_t threadCount() const;  // threads alive, busy or idle (the watcher aside)
    bool watcherAlive() const;        // the watcher of runAll is running
    std::size_t idleCount() const;

private:
    struct Job {
        std::function<void()> fn;
        Group* group = nullptr;
    };

    // One runAll in progress; lives on the caller's stack, linked into the
    // watcher's list while its jobs are being claimed.
    struct Sequence {
        std::atomic<std::size_t> next{0};  // the next job to claim
        std::size_t n = 0;
        void (*run)(void*, std::size_t) = nullptr;
        void* ctx = nullptr;
        Group group;  // the jobs handed out
        // The watcher's: `next` when it last looked (none yet), and the links.
        std::size_t seenNext = static_cast<std::size_t>(-1);
        Sequence* prev = nullptr;
        Sequence* after = nullptr;
    };

    void runAll(std::size_t n, void (*run)(void*, std::size_t), void* ctx);
    void watch();
    void handOut(Sequence& seq);
    void enqueue(Job job);
    void finish(Group& group);
    void worker(std::size_t slot);
    void reapLocked();

    const std::chrono::milliseconds idleLimit_;
    const ThreadStarter start_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;      // asleep on cv_
    std::size_t spinning_ = 0;  // just finished a job, watching for the next one
    // Made for a job and not yet looking for one. Counted as free: wait() may
    // have run that job itself, and a dispatcher faster than thread start-up
    // must not make a new thread per job.
    std::size_t starting_ = 0;
    std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the lock
    std::size_t alive_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;        // slots; ended ones are joined and reused
    std::vector<std::size_t> finished_;       // slots whose thread has ended

    // The watcher of runAll. It ticks while dispatches keep coming and sleeps
    // once they stop, so an idle session costs no wake-ups.
    mutable std::mutex watchMu_;
    std::condition_variable watchCv_;
    Sequence* active_ = nullptr;     // the dispatches in progress (a list: any thread may dispatch)
    std::uint64_t dispatches_ = 0;   // runAll calls so far
    bool watcherAlive_ = false;
    bool watcherTicking_ = false;    // wakes up by itself: no need to notify it
    bool watchStopping_ = false;
    std::thread watcher_;

    // Where waiters of groups sleep; a finishing job touches only these, never
    // its group after the count reached zero, as the group may be gone by then.
    std::mutex doneMu_;
    std::condition_variable doneCv_;
};

}  // namespace irc::detail
