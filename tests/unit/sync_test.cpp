/*
 * Tests for the four sync primitives: BoundedQueue, EndSignal, TaskCounter and Context. Most tests
 * start a blocking call on a Worker thread, sleep kSettle to check that it is still blocked, then
 * release it from the test thread and expect it to finish within kSoon. Each Worker carries a
 * release action, such as closing the queue or giving the signal. Its destructor runs that action
 * when the body has not finished, so a test that fails early still joins its threads. A call that
 * stays blocked even after the release aborts the run instead of hanging.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "irc/sync/context.hpp"
#include "irc/sync/end_signal.hpp"
#include "irc/sync/queue.hpp"
#include "irc/sync/task_counter.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using irc::sync::BoundedQueue;
using irc::sync::Context;
using irc::sync::EndSignal;
using irc::sync::TaskCounter;

// Upper bound for anything that should happen "soon": generous for TSan on a busy box.
constexpr auto kSoon = 5s;
// How long something that should not happen is given to happen anyway.
constexpr auto kSettle = 60ms;

// Polls `pred` until true or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kSoon) {
    // The end time is computed once, and pred is checked before the clock. A pred that is already
    // true therefore returns true even with a zero limit, and a false one returns false as soon as
    // the limit has passed.
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A thread that, when the test ends early, is released by `unblock` before the join.
class Worker {
public:
    // The lambda captures this and sets finished_ after the body. t_ is declared last, so unblock_
    // and finished_ are already built when the thread starts.
    Worker(std::function<void()> body, std::function<void()> unblock)
        : unblock_(std::move(unblock)), t_([this, b = std::move(body)] {
              b();
              finished_ = true;
          }) {}
    ~Worker() {
        // The release runs only for a body that never got to finish, for example after an ASSERT
        // ended the test early.
        if (!finished_ && unblock_) unblock_();
        // A broken primitive could leave the thread blocked for ever: end the
        // run loudly instead of hanging in join().
        if (!eventually([this] { return finished_.load(); }, 10s)) {
            std::fprintf(stderr, "worker thread still blocked after its release; aborting\n");
            std::abort();
        }
        // By now finished_ is true, so the thread only has to return from its lambda and join
        // cannot hang.
        t_.join();
    }
    // A snapshot that does not wait, used right after kSettle to show that a call is still
    // blocked.
    bool finished() const { return finished_; }
    // Waits up to kSoon: long enough for a woken thread on a loaded sanitizer run.
    bool finishesSoon() const {
        return eventually([this] { return finished_.load(); });
    }

private:
    std::function<void()> unblock_;
    std::atomic<bool> finished_{false};
    std::thread t_;
};

// Fractional seconds, so the time bounds below can be written as 0.039 or 5.0.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---------------- BoundedQueue ----------------

TEST(BoundedQueue, FifoOrderAndCapacity) {
    // With capacity 4, the four trySend calls fill the queue and the fifth must return false
    // without blocking.
    BoundedQueue<int> q(4);
    EXPECT_EQ(q.capacity(), 4u);
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(q.trySend(i));
    EXPECT_EQ(q.size(), 4u);
    EXPECT_FALSE(q.trySend(5)) << "full queue accepted a value";
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(q.receive(), i);
    EXPECT_EQ(q.tryReceive(), std::nullopt);
    // Interleaved sends and receives keep order too.
    EXPECT_TRUE(q.send(10));
    EXPECT_TRUE(q.send(11));
    EXPECT_EQ(q.tryReceive(), 10);
    EXPECT_TRUE(q.send(12));
    EXPECT_EQ(q.receive(), 11);
    EXPECT_EQ(q.receive(), 12);
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, ZeroCapacityMeansOne) {
    // A requested capacity of 0 is expected to come back as 1, so exactly one value fits.
    BoundedQueue<int> q(0);
    EXPECT_EQ(q.capacity(), 1u);
    EXPECT_TRUE(q.trySend(1));
    EXPECT_FALSE(q.trySend(2));
}

TEST(BoundedQueue, MoveOnlyValues) {
    // unique_ptr cannot be copied, so this only compiles if send and receive move values through
    // the queue.
    BoundedQueue<std::unique_ptr<int>> q(2);
    EXPECT_TRUE(q.send(std::make_unique<int>(7)));
    auto v = q.receive();
    ASSERT_TRUE(v.has_value());
    ASSERT_NE(*v, nullptr);
    EXPECT_EQ(**v, 7);
}

TEST(BoundedQueue, FullQueueBlocksTheSenderUntilAReceive) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.send(1));
    std::atomic<bool> sent{false};
    // The release closes the queue, so a send that is still stuck returns instead of leaving the
    // destructor waiting.
    Worker w([&] { sent = q.send(2); }, [&] { q.close(); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.finished()) << "send returned while the queue was full";
    // Taking the 1 frees the single slot, which is what lets the blocked send of 2 go through.
    EXPECT_EQ(q.receive(), 1);
    ASSERT_TRUE(w.finishesSoon());
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(q.receive(), 2);
}

TEST(BoundedQueue, EmptyQueueBlocksTheReceiverUntilASend) {
    BoundedQueue<int> q(2);
    std::optional<int> got;
    Worker w([&] { got = q.receive(); }, [&] { q.close(); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.finished());
    EXPECT_TRUE(q.send(42));
    ASSERT_TRUE(w.finishesSoon());
    EXPECT_EQ(got, 42);
}

TEST(BoundedQueue, CloseWakesBlockedSenders) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.send(1));
    std::atomic<int> refused{0};
    {
        // Both senders block on the full capacity-1 queue; close must make each of them return
        // false, so refused ends at 2.
        Worker a([&] { refused += q.send(2) ? 0 : 1; }, [&] { q.close(); });
        Worker b([&] { refused += q.send(3) ? 0 : 1; }, [&] { q.close(); });
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(a.finished());
        EXPECT_FALSE(b.finished());
        q.close();
        EXPECT_TRUE(a.finishesSoon());
        EXPECT_TRUE(b.finishesSoon());
    }
    EXPECT_EQ(refused.load(), 2);
    EXPECT_TRUE(q.closed());
    // The value sent before the close is still delivered, then nothing.
    EXPECT_EQ(q.receive(), 1);
    EXPECT_EQ(q.receive(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedReceivers) {
    BoundedQueue<int> q(1);
    std::atomic<int> empty{0};
    {
        Worker a([&] { empty += q.receive() ? 0 : 1; }, [&] { q.close(); });
        // The timed receive must also wake on close, well before its 60 s, and return nullopt like
        // the untimed one.
        Worker b([&] { empty += q.receiveFor(60s) ? 0 : 1; }, [&] { q.close(); });
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(a.finished());
        EXPECT_FALSE(b.finished());
        q.close();
        EXPECT_TRUE(a.finishesSoon());
        EXPECT_TRUE(b.finishesSoon());
    }
    EXPECT_EQ(empty.load(), 2);
}

TEST(BoundedQueue, AfterCloseReceiversDrainThenGetNothing) {
    BoundedQueue<std::string> q(3);
    ASSERT_TRUE(q.send("a"));
    ASSERT_TRUE(q.send("b"));
    q.close();
    // After close, send and trySend both refuse, while the values queued before the close are
    // still handed out in order.
    EXPECT_FALSE(q.send("c"));
    EXPECT_FALSE(q.trySend("d"));
    EXPECT_EQ(q.receive(), "a");
    EXPECT_EQ(q.receiveFor(10ms), "b");
    EXPECT_EQ(q.receive(), std::nullopt);
    EXPECT_EQ(q.tryReceive(), std::nullopt);
    const auto start = Clock::now();
    // Closed and empty: the 10 s timeout must not be waited out.
    EXPECT_EQ(q.receiveFor(10s), std::nullopt);
    EXPECT_LT(secondsSince(start), 1.0) << "receiveFor on a closed empty queue waited";
}

TEST(BoundedQueue, ReceiveForTimesOut) {
    BoundedQueue<int> q(1);
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
    };
    // The zero case checks that a timeout of 0 returns nullopt at once rather than blocking.
    const Case cases[] = {{"zero", 0ms}, {"short", 30ms}, {"longer", 120ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        EXPECT_EQ(q.receiveFor(c.timeout), std::nullopt);
        const auto took = Clock::now() - start;
        // The lower bound catches a receiveFor that returns before its timeout.
        EXPECT_GE(took, c.timeout);
        EXPECT_LT(took, c.timeout + kSoon);
    }
}

TEST(BoundedQueue, ReceiveForGetsAValueSentMeanwhile) {
    BoundedQueue<int> q(1);
    Worker w(
        [&] {
            std::this_thread::sleep_for(30ms);
            // If the worker's release had closed the queue first, receiveFor would get nullopt and
            // the expectation below would fail.
            q.send(5);
        },
        [&] { q.close(); });
    const auto start = Clock::now();
    EXPECT_EQ(q.receiveFor(30s), 5);
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST(BoundedQueue, StopTokenCutsABlockedReceive) {
    BoundedQueue<int> q(1);
    std::stop_source stop;
    // Starting at -1, not nullopt, means that a nullopt result proves receive really returned and
    // assigned.
    std::optional<int> got = -1;
    Worker w([&] { got = q.receive(stop.get_token()); }, [&] { stop.request_stop(); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.finished());
    stop.request_stop();
    ASSERT_TRUE(w.finishesSoon());
    EXPECT_EQ(got, std::nullopt);
    EXPECT_FALSE(q.closed()) << "a stop must not close the queue";
    // The stop only ended that one receive; the queue still accepts values.
    EXPECT_TRUE(q.trySend(1));
}

TEST(BoundedQueue, StopTokenCutsABlockedSendAndTheValueIsDropped) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.send(1));
    std::stop_source stop;
    std::atomic<bool> sent{true};
    // sent starts true, so a false result is known to come from the cut send.
    Worker w([&] { sent = q.send(2, stop.get_token()); }, [&] { stop.request_stop(); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.finished());
    stop.request_stop();
    ASSERT_TRUE(w.finishesSoon());
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(q.receive(), 1);
    // The queue holds only the 1: the 2 of the cut send was not stored.
    EXPECT_EQ(q.tryReceive(), std::nullopt);
}

TEST(BoundedQueue, StopTokenCutsReceiveFor) {
    BoundedQueue<int> q(1);
    std::stop_source stop;
    // -1 marks that receiveFor has not returned yet.
    std::atomic<double> took{-1};
    Worker w(
        [&] {
            const auto start = Clock::now();
            (void)q.receiveFor(60s, stop.get_token());
            took = secondsSince(start);
        },
        [&] { stop.request_stop(); });
    std::this_thread::sleep_for(kSettle);
    stop.request_stop();
    ASSERT_TRUE(w.finishesSoon());
    EXPECT_LT(took.load(), 10.0);
}

TEST(BoundedQueue, AlreadyStoppedToken) {
    BoundedQueue<int> q(1);
    std::stop_source stop;
    stop.request_stop();
    const auto start = Clock::now();
    EXPECT_EQ(q.receive(stop.get_token()), std::nullopt);
    EXPECT_EQ(q.receiveFor(30s, stop.get_token()), std::nullopt);
    // No wait is needed when a value is there or room is free: the operation goes ahead.
    EXPECT_TRUE(q.send(1, stop.get_token()));
    // The slot is taken and the token is already stopped, so this send returns false at once
    // instead of waiting for room.
    EXPECT_FALSE(q.send(2, stop.get_token()));
    // A stopped token does not prevent taking a value that is already there.
    EXPECT_EQ(q.receive(stop.get_token()), 1);
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST(BoundedQueue, ManyProducersManyConsumersLoseAndDuplicateNothing) {
    // Producer p sends p*3000 to p*3000+2999, so v / kPerProducer gives back the sender; for
    // example 4500 comes from producer 1. Capacity 8 keeps senders and receivers blocking on each
    // other often.
    constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 3000;
    BoundedQueue<int> q(8);
    std::vector<std::vector<int>> got(kConsumers);
    std::atomic<int> refused{0};
    {
        std::vector<std::unique_ptr<Worker>> consumers;
        for (int c = 0; c < kConsumers; ++c) {
            consumers.push_back(std::make_unique<Worker>(
                [&, c] {
                    while (auto v = q.receive()) got[c].push_back(*v);
                },
                [&] { q.close(); }));
        }
        {
            std::vector<std::unique_ptr<Worker>> producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.push_back(std::make_unique<Worker>(
                    [&, p] {
                        for (int i = 0; i < kPerProducer; ++i)
                            if (!q.send(p * kPerProducer + i)) ++refused;
                    },
                    [&] { q.close(); }));
            }
            // Producers must all be done before the close on the next line, or some of their sends
            // would be refused.
            for (auto& p : producers) ASSERT_TRUE(eventually([&] { return p->finished(); }, 60s));
        }
        // Consumers loop until receive returns nullopt, which happens only after the close and
        // once the queue is drained.
        q.close();
        for (auto& c : consumers) ASSERT_TRUE(c->finishesSoon());
    }
    EXPECT_EQ(refused.load(), 0);
    std::vector<int> all;
    for (int c = 0; c < kConsumers; ++c) {
        SCOPED_TRACE("consumer " + std::to_string(c));
        // FIFO: what one consumer saw of one producer is in sending order.
        std::vector<int> last(kProducers, -1);
        for (int v : got[c]) {
            const int p = v / kPerProducer;
            ASSERT_GT(v, last[p]);
            last[p] = v;
        }
        all.insert(all.end(), got[c].begin(), got[c].end());
    }
    // After sorting, the values must be exactly 0 to 8999: a lost value shortens the vector, and a
    // duplicate moves a later value to a wrong index.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

// ---------------- EndSignal ----------------

TEST(EndSignal, GivenOnce) {
    // give returns true only to its first caller; from then on given() and the token's
    // stop_requested() report true.
    EndSignal s;
    EXPECT_FALSE(s.given());
    EXPECT_FALSE(s.token().stop_requested());
    EXPECT_TRUE(s.give());
    EXPECT_FALSE(s.give()) << "second give must report it was not the one";
    EXPECT_TRUE(s.given());
    EXPECT_TRUE(s.token().stop_requested());
}

TEST(EndSignal, OnlyOneOfManyConcurrentGiversWins) {
    EndSignal s;
    std::atomic<int> winners{0};
    {
        std::vector<std::thread> ts;
        // Six threads race to give; exactly one of them must see true.
        for (int i = 0; i < 6; ++i) ts.emplace_back([&] { winners += s.give() ? 1 : 0; });
        for (auto& t : ts) t.join();
    }
    EXPECT_EQ(winners.load(), 1);
}

TEST(EndSignal, WaitForReturnsEarlyWhenGivenElsewhere) {
    EndSignal s;
    Worker w(
        [&] {
            std::this_thread::sleep_for(40ms);
            s.give();
        },
        [&] { s.give(); });
    const auto start = Clock::now();
    EXPECT_TRUE(s.waitFor(60s));
    EXPECT_LT(secondsSince(start), 10.0);
}

TEST(EndSignal, WaitForTimesOutWhenNotGiven) {
    EndSignal s;
    const auto start = Clock::now();
    EXPECT_FALSE(s.waitFor(50ms));
    const double took = secondsSince(start);
    // Allows a millisecond below the 50 ms timeout for clock rounding.
    EXPECT_GE(took, 0.049);
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(s.waitUntil(Clock::now() + 20ms));
    s.give();
    // Once given, even a zero-length wait reports true.
    EXPECT_TRUE(s.waitFor(0ms));
    EXPECT_TRUE(s.waitUntil(Clock::now() + 60s));
}

TEST(EndSignal, EveryWaiterWakes) {
    EndSignal s;
    std::atomic<int> woke{0};
    {
        std::vector<std::unique_ptr<Worker>> ws;
        // The untimed, relative and absolute waits must all wake on a single give.
        ws.push_back(std::make_unique<Worker>([&] { s.wait(); ++woke; }, [&] { s.give(); }));
        ws.push_back(std::make_unique<Worker>([&] { woke += s.waitFor(60s) ? 1 : 0; }, [&] { s.give(); }));
        ws.push_back(std::make_unique<Worker>([&] { woke += s.waitUntil(Clock::now() + 60s) ? 1 : 0; },
                                              [&] { s.give(); }));
        std::this_thread::sleep_for(kSettle);
        EXPECT_EQ(woke.load(), 0);
        s.give();
        for (auto& w : ws) EXPECT_TRUE(w->finishesSoon());
    }
    EXPECT_EQ(woke.load(), 3);
}

TEST(EndSignal, TokenCutsAQueueReceive) {
    EndSignal s;
    BoundedQueue<int> q(1);
    std::optional<int> got = -1;
    // The release closes the queue, since the test thread gives s itself.
    Worker w([&] { got = q.receive(s.token()); }, [&] { q.close(); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(w.finished());
    s.give();
    ASSERT_TRUE(w.finishesSoon());
    EXPECT_EQ(got, std::nullopt);
    // Once given, a receive on an empty queue returns at once.
    EXPECT_EQ(q.receive(s.token()), std::nullopt);
}

// ---------------- TaskCounter ----------------

TEST(TaskCounter, WaitReturnsWhenAllAreDone) {
    TaskCounter tc;
    tc.add(3);
    EXPECT_EQ(tc.count(), 3);
    std::atomic<bool> waited{false};
    // The release calls done until the count falls below zero, so a waiter blocked at any count
    // wakes.
    Worker waiter([&] { tc.wait(); waited = true; }, [&] { while (tc.count() >= 0) tc.done(); });
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&, i] {
            // The dones come after 20, 40 and 60 ms, so the count steps from 3 to 0 and wait may
            // return only after the last one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * (i + 1)));
            tc.done();
        });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(waiter.finishesSoon());
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(tc.count(), 0);
}

TEST(TaskCounter, WaitForIsFalseWhileAboveZero) {
    TaskCounter tc;
    EXPECT_TRUE(tc.waitFor(0ms)) << "nothing added: already zero";
    tc.add();
    tc.add(2);
    const auto start = Clock::now();
    // At a count of 3, waitFor returns false, but only after its full timeout.
    EXPECT_FALSE(tc.waitFor(40ms));
    EXPECT_GE(secondsSince(start), 0.039);
    tc.done();
    tc.done();
    EXPECT_FALSE(tc.waitFor(10ms));
    // Two of three dones leave the count at 1, which is still not enough for waitFor.
    EXPECT_EQ(tc.count(), 1);
    tc.done();
    EXPECT_TRUE(tc.waitFor(0ms));
}

TEST(TaskCounter, WaitForWakesOnTheLastDone) {
    TaskCounter tc;
    tc.add(2);
    Worker w(
        [&] {
            std::this_thread::sleep_for(20ms);
            tc.done();
            std::this_thread::sleep_for(20ms);
            tc.done();
        },
        [] {});
    const auto start = Clock::now();
    EXPECT_TRUE(tc.waitFor(60s));
    EXPECT_LT(secondsSince(start), 10.0);
}

// ---------------- Context ----------------

TEST(Context, WithoutDeadlineOnlyCancelEndsIt) {
    Context ctx;
    // A default Context has no deadline, so only cancel can make it done.
    EXPECT_FALSE(ctx.deadline().has_value());
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.waitFor(40ms));
    EXPECT_FALSE(ctx.done());
    ctx.cancel();
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(ctx.waitFor(0ms));
    ctx.wait();  // returns at once
    ctx.cancel();  // a second cancel is harmless
    EXPECT_TRUE(ctx.done());
}

TEST(Context, DeadlinePasses) {
    // The deadline is kept so the exact time_point returned by deadline() can be compared.
    const auto deadline = Clock::now() + 60ms;
    Context ctx(deadline);
    ASSERT_TRUE(ctx.deadline().has_value());
    EXPECT_EQ(*ctx.deadline(), deadline);
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.waitFor(1ms));
    // The wait ends at the 60 ms deadline, long before its own 60 s.
    EXPECT_TRUE(ctx.waitFor(60s)) << "waitFor must stop at the deadline";
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_LT(Clock::now(), deadline + kSoon);
    EXPECT_TRUE(ctx.done());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
    // A deadline already in the past makes the context done at once, with no cancel.
    Context ctx(Clock::now() - 1s);
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(ctx.waitFor(0ms));
    const auto start = Clock::now();
    ctx.wait();
    EXPECT_LT(secondsSince(start), 1.0);
}

TEST(Context, WaitReturnsAtTheDeadline) {
    const auto deadline = Clock::now() + 50ms;
    Context ctx(deadline);
    ctx.wait();
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_TRUE(ctx.done());
}

TEST(Context, CancelFromAnotherThreadWakesWaiters) {
    // Cancel has to wake both waiters long before the 60 s deadline.
    Context ctx(Clock::now() + 60s);
    std::atomic<int> woke{0};
    {
        Worker a([&] { ctx.wait(); ++woke; }, [&] { ctx.cancel(); });
        Worker b([&] { woke += ctx.waitFor(60s) ? 1 : 0; }, [&] { ctx.cancel(); });
        std::this_thread::sleep_for(kSettle);
        EXPECT_EQ(woke.load(), 0);
        EXPECT_FALSE(ctx.done());
        ctx.cancel();
        EXPECT_TRUE(a.finishesSoon());
        EXPECT_TRUE(b.finishesSoon());
    }
    EXPECT_EQ(woke.load(), 2);
    EXPECT_TRUE(ctx.done());
}

TEST(Context, SharedByManyPollers) {
    auto ctx = std::make_shared<Context>(Clock::now() + 60s);
    std::atomic<int> stopped{0};
    {
        std::vector<std::unique_ptr<Worker>> ws;
        for (int i = 0; i < 4; ++i)
            ws.push_back(std::make_unique<Worker>(
                [ctx, &stopped] {
                    const auto end = Clock::now() + 30s;
                    while (!ctx->done() && Clock::now() < end) std::this_thread::sleep_for(1ms);
                    // Only a poller that saw the cancel is counted, not one that gave up after its
                    // 30 s.
                    if (ctx->done()) ++stopped;
                },
                [ctx] { ctx->cancel(); }));
        std::this_thread::sleep_for(20ms);
        ctx->cancel();
        for (auto& w : ws) EXPECT_TRUE(w->finishesSoon());
    }
    EXPECT_EQ(stopped.load(), 4);
}

}  // namespace
