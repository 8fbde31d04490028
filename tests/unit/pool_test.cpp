// The callback thread pool: grows while every thread is busy, shrinks when idle.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "irc/dispatch/pool.hpp"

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
    CallbackPool pool(1s);
    for (int i = 0; i < 500; ++i) {
        std::latch done(1);
        pool.submit([&] { done.count_down(); });
        done.wait();
    }
    EXPECT_LE(pool.threadCount(), 2u);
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
