// The callback thread pool: grows while every thread is busy, shrinks when idle.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <system_error>
#include <stdexcept>
#include <latch>
#include <thread>
#include <vector>

#include "irc/dispatch/pool.hpp"
#include "support/fault_proc.hpp"

using namespace std::chrono_literals;

namespace irc::detail {
namespace {

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 3000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(CallbackPool, BlockedJobsNeverHoldUpOthersAndThreadsShrink) {
    CallbackPool pool(100ms);
    std::latch release(1);
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) pool.submit([&] {
        ++started;
        release.wait();
    });
    // Every job got a thread of its own although all of them block.
    ASSERT_TRUE(eventually([&] { return started == 4; }));
    EXPECT_EQ(pool.threadCount(), 4u);
    std::atomic<bool> quick{false};
    pool.submit([&] { quick = true; });
    EXPECT_TRUE(eventually([&] { return quick.load(); }));
    release.count_down();
    // Idle threads end after the idle limit.
    EXPECT_TRUE(eventually([&] { return pool.threadCount() == 0; }));
}

TEST(CallbackPool, ReusesThreadsForSequentialJobs) {
    // A group hears of a job's end only once the job's thread is free again,
    // so jobs handed out one after another always find that thread.
    CallbackPool pool(1s);
    for (int i = 0; i < 300; ++i) {
        CallbackPool::Group group;
        std::atomic<bool> started{false};
        pool.submit(group, [&] { started = true; });
        // Started by the pool, not run by wait() itself.
        while (!started) std::this_thread::yield();
        pool.wait(group);
    }
    EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(CallbackPool, WaitReturnsOnlyWhenEveryJobOfTheGroupFinished) {
    CallbackPool pool(1s);
    for (auto pause : {0ms, 1ms, 5ms}) {  // finished while the waiter watches, or after it slept
        SCOPED_TRACE(pause.count());
        CallbackPool::Group group;
        std::atomic<int> done{0};
        for (int i = 0; i < 4; ++i) pool.submit(group, [&, pause] {
            std::this_thread::sleep_for(pause);
            ++done;
        });
        pool.wait(group);
        EXPECT_EQ(done, 4);
    }
}

TEST(CallbackPool, JobsOfAGroupThatWaitForEachOtherNeverDeadlock) {
    // wait() runs jobs that no thread took yet; each still has a thread
    // claimed, so jobs that meet each other always all get to run.
    CallbackPool pool(1s);
    for (int round = 0; round < 200; ++round) {
        CallbackPool::Group group;
        std::latch met(3);
        for (int i = 0; i < 3; ++i) pool.submit(group, [&] { met.arrive_and_wait(); });
        pool.wait(group);
    }
    EXPECT_LE(pool.threadCount(), 3u);
}

TEST(CallbackPool, GroupsOfConcurrentWaitersStayApart) {
    CallbackPool pool(1s);
    std::atomic<int> wrong{0};
    auto dispatcher = [&] {
        for (int round = 0; round < 200; ++round) {
            CallbackPool::Group group;
            std::atomic<int> done{0};
            for (int i = 0; i < 2; ++i) pool.submit(group, [&] {
                std::this_thread::yield();
                ++done;
            });
            pool.wait(group);
            if (done != 2) ++wrong;
        }
    };
    std::thread a(dispatcher), b(dispatcher);
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0);
}

TEST(CallbackPool, RunAllOfShortJobsRunsThemInOrderHereWithoutAWorker) {
    CallbackPool pool(1s);
    const auto self = std::this_thread::get_id();
    int wrong = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<int> order;
        auto job = [&](std::size_t i) {
            if (std::this_thread::get_id() != self) ++wrong;
            order.push_back(static_cast<int>(i));
        };
        pool.runAll(3, job);
        if (order != std::vector<int>{0, 1, 2}) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(pool.threadCount(), 0u) << "short jobs must not wake or start a worker";
}

TEST(CallbackPool, RunAllJobsThatWaitForEachOtherAllRunAtOnce) {
    // Each job waits until every job of its dispatch has started: this only
    // ends when the pool hands the rest out while the first one waits.
    CallbackPool pool(1s);
    for (std::size_t n : {2u, 3u, 5u}) {
        SCOPED_TRACE(n);
        for (int round = 0; round < 20; ++round) {
            std::latch met(static_cast<std::ptrdiff_t>(n));
            auto job = [&](std::size_t) { met.arrive_and_wait(); };
            const auto start = std::chrono::steady_clock::now();
            pool.runAll(n, job);
            // A tick or two per dispatch, far from any time-out.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        }
    }
    // Every job after the first had a thread of its own; they are reused.
    EXPECT_LE(pool.threadCount(), 4u);
}

TEST(CallbackPool, ConcurrentRunAllsAreEachWatched) {
    // Two dispatchers at once, each with jobs that meet: neither may lose the
    // watcher to the other.
    CallbackPool pool(1s);
    auto dispatcher = [&] {
        for (int round = 0; round < 20; ++round) {
            std::latch met(2);
            auto job = [&](std::size_t) { met.arrive_and_wait(); };
            pool.runAll(2, job);
        }
    };
    std::thread a(dispatcher), b(dispatcher);
    a.join();
    b.join();
    SUCCEED();  // a lost dispatch would hang here (ctest's time-out)
}

TEST(CallbackPool, RunAllWaitsForHandedOutJobsEvenWhenOneThrows) {
    CallbackPool pool(1s);
    std::atomic<bool> secondStarted{false}, secondFinished{false};
    auto job = [&](std::size_t i) {
        if (i == 0) {
            while (!secondStarted) std::this_thread::sleep_for(1ms);  // makes the pool hand job 1 out
            throw std::runtime_error("boom");
        }
        secondStarted = true;
        std::this_thread::sleep_for(20ms);
        secondFinished = true;
    };
    EXPECT_THROW(pool.runAll(2, job), std::runtime_error);
    EXPECT_TRUE(secondFinished) << "runAll returned while a job it handed out still ran";
}

TEST(CallbackPool, RunAllWatcherEndsAfterIdling) {
    // ThreadSanitizer starts a thread of its own along with the first one.
    std::thread([] {}).join();
    const int before = test::countThreads();
    {
        CallbackPool pool(100ms);
        std::latch met(2);
        auto job = [&](std::size_t) { met.arrive_and_wait(); };
        pool.runAll(2, job);  // starts the watcher and one worker
        EXPECT_GE(test::countThreads(), before + 1);
        EXPECT_TRUE(eventually([&] { return test::countThreads() == before; }))
            << test::countThreads() - before << " thread(s) left after idling";
        // And a later dispatch starts a new watcher that still does its job.
        std::latch again(2);
        auto job2 = [&](std::size_t) { again.arrive_and_wait(); };
        pool.runAll(2, job2);
    }
    EXPECT_EQ(test::countThreads(), before);
}

// Thread starts fail while `failing` is above zero (each failure counts it down).
std::atomic<int> failing{0};
std::thread startUnlessFailing(std::function<void()> body) {
    if (failing.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    failing = 0;
    return std::thread(std::move(body));
}

// When the system has no thread to give, every job still runs exactly once and
// nothing escapes: before, the exception ended the dispatching thread (the
// reader) and with it the process.
TEST(CallbackPool, JobsStillRunWhenNoThreadCanBeStarted) {
    struct Case {
        const char* name;
        int failures;  // thread starts that fail, from the first
    };
    for (const Case& c : {Case{"no thread at all", 1000}, Case{"no watcher, then threads", 1}}) {
        SCOPED_TRACE(c.name);
        failing = c.failures;
        {
            CallbackPool pool(1s, &startUnlessFailing);
            // Jobs of a group: the waiter runs what no thread took.
            std::atomic<int> ran{0};
            CallbackPool::Group group;
            for (int i = 0; i < 3; ++i) pool.submit(group, [&] { ++ran; });
            pool.wait(group);
            EXPECT_EQ(ran, 3);
            // A job of no group with no thread alive runs before submit returns.
            if (c.failures > 1) {
                std::atomic<bool> done{false};
                pool.submit([&] { done = true; });
                EXPECT_TRUE(done);
            }
            // runAll without a watcher: every job runs, once.
            std::vector<std::atomic<int>> counts(4);
            auto job = [&](std::size_t i) { ++counts[i]; };
            failing = c.failures;
            pool.runAll(4, job);
            for (auto& n : counts) EXPECT_EQ(n, 1);
        }
        failing = 0;
    }
}

// Without a watcher but with threads, jobs that wait for each other still
// all run at once: they are handed out straight away.
TEST(CallbackPool, RunAllWithoutAWatcherStillRunsWaitingJobsAtOnce) {
    failing = 1;  // the watcher's start fails, the workers' succeed
    {
        CallbackPool pool(1s, &startUnlessFailing);
        std::latch met(3);
        auto job = [&](std::size_t) { met.arrive_and_wait(); };
        pool.runAll(3, job);
        EXPECT_FALSE(pool.watcherAlive());
    }
    failing = 0;
}

TEST(CallbackPool, DestructorRunsQueuedJobsAndJoins) {
    std::atomic<int> ran{0};
    {
        CallbackPool pool(1s);
        for (int i = 0; i < 50; ++i) pool.submit([&] {
            std::this_thread::sleep_for(1ms);
            ++ran;
        });
    }
    EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace irc::detail
