// The callback table and dispatch: CTCP recognition, concurrency, time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <latch>
#include <mutex>

#include "irc/protocol/parse.hpp"
#include "support/fake_irc_server.hpp"

using namespace std::chrono_literals;

namespace irc {
namespace {

// Each test gets a client with a capturing logger and a 100-line queue, so built-in handlers that
// reply, such as PING's, can queue their lines without a network session.
struct Fixture {
    std::unique_ptr<Connection> c = IRC("bot", "bot");
    std::shared_ptr<test::CaptureLogger> log = std::make_shared<test::CaptureLogger>();
    std::shared_ptr<LineQueue> q;
    Fixture() {
        c->Log = log;
        q = ConnectionTestPeer::attachQueue(*c, 100);
    }
};

// A parse failure fails the test but returns an empty Event, so the test can continue.
Event parse(std::string_view line) {
    auto e = parseToEvent(line);
    EXPECT_TRUE(e.ok()) << line;
    return e.ok() ? std::move(e).value() : Event{};
}

// The table sets out the CTCP rules. PRIVMSG text enclosed in \x01 bytes becomes CTCP, with the
// message taken up to the last \x01. Exact upper-case names get their own code, and so do PING and
// ACTION with arguments. ACTION is matched as a prefix and the message is the text after those six
// letters, so "ACTIONS x" gives " x". Any other name, or a lower-case one, becomes plain CTCP.
// NOTICE and the two-byte text are never rewritten.
TEST(Dispatch, CTCPRecognition) {
    struct Case {
        const char* name;
        std::string line;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"version", ":a!u@h PRIVMSG bot :\x01VERSION\x01", "CTCP_VERSION", "VERSION"},
        {"ping", ":a!u@h PRIVMSG bot :\x01PING 1234\x01", "CTCP_PING", "PING 1234"},
        {"action", ":a!u@h PRIVMSG #c :\x01" "ACTION waves\x01", "CTCP_ACTION", "waves"},
        {"bare action", ":a!u@h PRIVMSG #c :\x01" "ACTION\x01", "CTCP_ACTION", ""},
        {"actions", ":a!u@h PRIVMSG #c :\x01" "ACTIONS x\x01", "CTCP_ACTION", " x"},
        {"lower case", ":a!u@h PRIVMSG bot :\x01version\x01", "CTCP", "version"},
        {"version arg", ":a!u@h PRIVMSG bot :\x01VERSION x\x01", "CTCP", "VERSION x"},
        {"trailing text", ":a!u@h PRIVMSG bot :\x01" "DCC SEND f 1 2 3\x01 trailing", "CTCP", "DCC SEND f 1 2 3"},
        {"time", ":a!u@h PRIVMSG bot :\x01TIME\x01", "CTCP_TIME", "TIME"},
        {"userinfo", ":a!u@h PRIVMSG bot :\x01USERINFO\x01", "CTCP_USERINFO", "USERINFO"},
        {"clientinfo", ":a!u@h PRIVMSG bot :\x01" "CLIENTINFO\x01", "CTCP_CLIENTINFO", "CLIENTINFO"},
        {"one letter", ":a!u@h PRIVMSG bot :\x01" "A\x01", "CTCP", "A"},
        {"two bytes", ":a!u@h PRIVMSG bot :\x01\x01", "PRIVMSG", "\x01\x01"},
        {"inner marker", ":a!u@h PRIVMSG bot :\x01X\x01Y\x01", "CTCP", "X\x01Y"},
        {"notice", ":a!u@h NOTICE bot :\x01VERSION\x01", "NOTICE", "\x01VERSION\x01"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        std::atomic<int> seen{0};
        std::string seenCode, seenMsg;
        // A "*" callback sees every event once, under the code it was rewritten to.
        f.c->AddCallback("*", [&](Event* e) {
            seenCode = e->Code;
            seenMsg = e->Message();
            ++seen;
        });
        Event e = parse(tc.line);
        f.c->RunCallbacks(&e);
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(seenCode, tc.code);
        EXPECT_EQ(seenMsg, tc.message);
        EXPECT_EQ(e.Code, tc.code);  // the reader sees the rewrite too
    }
}

// An opening \x01 without a closing one still rewrites the code, but no callback runs, not even
// the "*" ones; the log shows the text quoted with escapes.
TEST(Dispatch, UnterminatedCTCPIsLoggedAndDropped) {
    Fixture f;
    std::atomic<int> seen{0};
    f.c->AddCallback("*", [&](Event*) { ++seen; });
    f.c->AddCallback("PRIVMSG", [&](Event*) { ++seen; });
    Event e = parse(":a!u@h PRIVMSG bot :\x01VERSION \"q\\");
    f.c->RunCallbacks(&e);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(e.Code, "CTCP");
    EXPECT_TRUE(f.log->contains("Invalid CTCP Message: \"\\x01VERSION \\\"q\\\\\"\n")) << f.log->joined();
}

// A CTCP is dispatched only under its CTCP code, so the PRIVMSG callback counts only "hello".
// Registration ignores case, as the lower-case names show.
TEST(Dispatch, PrivmsgCallbacksDoNotRunForCTCP) {
    Fixture f;
    std::atomic<int> privmsg{0}, version{0};
    f.c->AddCallback("privmsg", [&](Event*) { ++privmsg; });  // registered upper-cased
    f.c->AddCallback("ctcp_version", [&](Event*) { ++version; });
    Event a = parse(":a!u@h PRIVMSG bot :hello");
    f.c->RunCallbacks(&a);
    Event b = parse(":a!u@h PRIVMSG bot :\x01VERSION\x01");
    f.c->RunCallbacks(&b);
    EXPECT_EQ(privmsg, 1);
    EXPECT_EQ(version, 1);
}

TEST(Dispatch, AllCallbacksOfAnEventRunAtTheSameTime) {
    Fixture f;
    // Each callback waits for all three to have started: this only finishes
    // when they really run concurrently.
    std::latch started(3);
    std::atomic<int> done{0};
    auto cb = [&](Event*) {
        started.arrive_and_wait();
        ++done;
    };
    f.c->AddCallback("PRIVMSG", cb);
    f.c->AddCallback("PRIVMSG", cb);
    f.c->AddCallback("*", cb);
    // The verbose line gives the code, then the callback count (two PRIVMSG callbacks plus one
    // "*"), then the event.
    f.c->VerboseCallbackHandler = true;
    Event e = parse(":a!u@h PRIVMSG #c :hi");
    f.c->RunCallbacks(&e);
    EXPECT_EQ(done, 3);  // RunCallbacks returned only after all of them
    ASSERT_FALSE(f.log->lines().empty());
    EXPECT_TRUE(f.log->lines().front().starts_with("PRIVMSG (3) >> &irc.Event{Code:\"PRIVMSG\""))
        << f.log->lines().front();
}

// The verbose line is written even when no callback exists, and the event still gets a context.
TEST(Dispatch, VerboseLineForAnEventWithoutCallbacks) {
    Fixture f;
    f.c->VerboseCallbackHandler = true;
    Event e = parse(":srv 372 bot :motd");
    f.c->RunCallbacks(&e);
    ASSERT_EQ(f.log->lines().size(), 1u);
    EXPECT_TRUE(f.log->lines()[0].starts_with("372 (0) >> ")) << f.log->lines()[0];
    EXPECT_TRUE(e.Ctx);
}

// An event whose code is "*" runs the "*" callbacks once, not once for its code and again as the
// wildcard.
TEST(Dispatch, WildcardEventRunsWildcardCallbacksOnce) {
    Fixture f;
    std::atomic<int> n{0};
    f.c->AddCallback("*", [&](Event*) { ++n; });
    Event e = parse("* a b");
    f.c->RunCallbacks(&e);
    EXPECT_EQ(n, 1);
}

// Every code finds exactly its own callbacks (then "*"), whatever its length
// and however many codes share the table; unknown codes get only "*".
TEST(Dispatch, EachCodeFindsItsOwnCallbacks) {
    Fixture f;
    // The built-in handlers of PING and 001 run too; they record nothing here.
    std::vector<std::string> codes = {"A", "AB", "ABC", "001", "PING", "NOTICE", "PRIVMSG", "PRIVMSGX",
                                      "AUTHENTICATE", "PRIVMS", "RIVMSG", "BAC", "CBA", std::string("A\0B", 3),
                                      std::string("A\0C", 3)};
    // For i from 0 to 39 this adds 100, 107, and so on up to 373.
    for (int i = 0; i < 40; ++i) codes.push_back(std::to_string(100 + i * 7));  // enough to share hash buckets
    std::mutex m;
    std::vector<std::string> ran;
    for (const auto& code : codes)
        f.c->AddCallback(code, [&, code](Event*) { std::lock_guard lk(m); ran.push_back(code); });
    f.c->AddCallback("*", [&](Event*) { std::lock_guard lk(m); ran.push_back("*"); });

    // Builds a bare Event with only Code set, skipping the parser. The result is sorted because
    // callbacks run concurrently in any order, and it is read under m because pool threads append
    // under it.
    auto dispatch = [&](const std::string& code) {
        ran.clear();
        Event e;
        e.Code = code;
        f.c->RunCallbacks(&e);
        std::lock_guard lk(m);
        std::sort(ran.begin(), ran.end());
        return ran;
    };
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        std::vector<std::string> want = {code, "*"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(dispatch(code), want);
    }
    // Near misses: a different last byte, one byte more or less, and other numbers.
    for (std::string unknown : {"B", "PRIVMSH", "PRIVMSGY", "NOTICES", "99", "1000000", "AUTHENTICATF"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(dispatch(unknown), std::vector<std::string>{"*"});
    }
    // Zero bytes count: same leading bytes, other length or last byte.
    for (std::string unknown : {std::string("A\0D", 3), std::string("AB\0", 3), std::string("A\0", 2)}) {
        SCOPED_TRACE(unknown.size());
        EXPECT_EQ(dispatch(unknown), std::vector<std::string>{"*"});
    }
}

// ReplaceCallback keeps the ID and swaps the function; ClearCallback removes every callback of a
// code, whatever its case, and leaves "*" alone.
TEST(Dispatch, ChangesToTheTableTakeEffectOnTheNextDispatch) {
    Fixture f;
    std::string ran;
    std::mutex m;
    auto mark = [&](const char* name) {
        return [&, name](Event*) {
            std::lock_guard lk(m);
            ran += name;
        };
    };
    auto dispatch = [&] {
        ran.clear();
        Event e = parse(":a!u@h PRIVMSG #c :hi");
        f.c->RunCallbacks(&e);
        std::lock_guard lk(m);
        std::string out = ran;
        std::sort(out.begin(), out.end());
        return out;
    };
    auto a = f.c->AddCallback("PRIVMSG", mark("a"));
    EXPECT_EQ(dispatch(), "a");
    EXPECT_TRUE(f.c->ReplaceCallback("PRIVMSG", a, mark("b")));
    EXPECT_EQ(dispatch(), "b");
    auto c = f.c->AddCallback("*", mark("c"));
    EXPECT_EQ(dispatch(), "bc");
    f.c->ClearCallback("privmsg");
    EXPECT_EQ(dispatch(), "c");
    f.c->AddCallback("PrivMsg", mark("d"));
    EXPECT_EQ(dispatch(), "cd");
    EXPECT_TRUE(f.c->RemoveCallback("*", c));
    EXPECT_EQ(dispatch(), "d");
}

TEST(Dispatch, EveryDispatchOfOneRecordGetsAContextNotDone) {
    // The reader dispatches one Event record line after line; the context a
    // callback cancelled or kept must not be the next line's.
    Fixture f;
    std::shared_ptr<sync::Context> kept;
    std::atomic<int> mode{0};
    f.c->AddCallback("PRIVMSG", [&](Event* e) {
        ASSERT_TRUE(e->Ctx);
        EXPECT_FALSE(e->Ctx->done());
        if (mode == 1) e->Ctx->cancel();
        if (mode == 2) kept = e->Ctx;
    });
    Event e = parse(":a!u@h PRIVMSG #c :hi");
    f.c->RunCallbacks(&e);
    auto* first = e.Ctx.get();
    f.c->RunCallbacks(&e);
    // A context that no one else holds and that is not done is reused for the next line.
    EXPECT_EQ(e.Ctx.get(), first);  // nobody else held it: kept for the next line
    mode = 1;
    // The callback cancels the context; the next dispatch must hand out a fresh one.
    f.c->RunCallbacks(&e);
    EXPECT_TRUE(e.Ctx->done());
    mode = 2;
    f.c->RunCallbacks(&e);  // checks inside that the cancelled one was replaced
    mode = 0;
    f.c->RunCallbacks(&e);
    // Because the callback kept the context, the record got a new one; cancelling the kept one
    // leaves the new one untouched.
    EXPECT_NE(e.Ctx, kept);
    kept->cancel();
    EXPECT_FALSE(e.Ctx->done());
    f.c->CallbackTimeout = 1s;
    f.c->RunCallbacks(&e);
    EXPECT_TRUE(e.Ctx->done());  // a timed dispatch cancels its context when it returns
    f.c->CallbackTimeout = 0s;
    f.c->RunCallbacks(&e);
    EXPECT_FALSE(e.Ctx->done());
    // An untimed dispatch leaves its context without a deadline.
    EXPECT_FALSE(e.Ctx->deadline());
}

// RemoveCallback fails in two logged ways: an unknown code, and a known code with no callback at
// that ID.
TEST(Dispatch, RemoveCallback) {
    Fixture f;
    auto id = f.c->AddCallback("366", [](Event*) {});
    EXPECT_FALSE(f.c->RemoveCallback("NOSUCH", 1));
    EXPECT_TRUE(f.log->contains("Event not found"));
    EXPECT_TRUE(f.c->RemoveCallback("366", id));
    EXPECT_FALSE(f.c->RemoveCallback("366", id));
    EXPECT_TRUE(f.log->contains(fmt::format("Event found, but no callback found at id {}\n", id)));
    // IDs are never reused.
    EXPECT_EQ(f.c->AddCallback("366", [](Event*) {}), id + 1);
}

TEST(Dispatch, CallbackMayRemoveItselfAndAddOthers) {
    Fixture f;
    std::atomic<int> runs{0}, added{0};
    std::int64_t self = -1;
    // self is captured by reference and assigned before the first dispatch, so the callback
    // removes itself by its real ID. Changes made during a dispatch take effect only from the next
    // dispatch, so the second PING runs only the added callback.
    self = f.c->AddCallback("PING", [&](Event*) {
        ++runs;
        f.c->RemoveCallback("PING", self);
        f.c->AddCallback("PING", [&](Event*) { ++added; });
    });
    Event a = parse("PING :a"), b = parse("PING :b");
    f.c->RunCallbacks(&a);
    f.c->RunCallbacks(&b);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(added, 1);  // the new one runs from the next dispatch on
}

// RunCallbacks gives up after the 100ms time-out while the callback sleeps 300ms; the bounds allow
// for scheduling slack. When the callback finishes late, it finds its context done and logs its
// name, how long it took, and the event.
TEST(Dispatch, TimeoutLogsAndLateCallbackReports) {
    Fixture f;
    f.c->CallbackTimeout = 100ms;
    std::atomic<bool> finished{false};
    f.c->AddCallback(
        "PRIVMSG",
        [&](Event* e) {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(e->Ctx->done());
            finished = true;
        },
        "slowHandler");
    Event e = parse(":a!u@h PRIVMSG #c :hi");
    auto start = std::chrono::steady_clock::now();
    f.c->RunCallbacks(&e);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 250ms);
    EXPECT_FALSE(finished);
    EXPECT_TRUE(f.log->contains("Timeout while waiting for 1 callback(s) to finish (slowHandler)\n"))
        << f.log->joined();
    ASSERT_TRUE(f.log->waitFor("Canceled callback slowHandler finished in ", 3s)) << f.log->joined();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(f.log->contains("ms >> &irc.Event{Code:\"PRIVMSG\"")) << f.log->joined();
}

// Without a given name, the time-out line names the callback by its demangled type.
TEST(Dispatch, TimeoutNamesCallableTypeWhenUnnamed) {
    Fixture f;
    f.c->CallbackTimeout = 20ms;
    std::latch release(1);
    f.c->AddCallback("PRIVMSG", [&](Event*) { release.wait(); });
    Event e = parse(":a!u@h PRIVMSG #c :hi");
    f.c->RunCallbacks(&e);
    release.count_down();
    // The demangled type of a lambda names its enclosing test.
    EXPECT_TRUE(f.log->contains("TimeoutNamesCallableTypeWhenUnnamed")) << f.log->joined();
    EXPECT_TRUE(f.log->waitFor("Canceled callback", 2s));
}

// With a time-out set but fast callbacks, neither a time-out line nor a late-finish line appears;
// the 20ms sleep gives any late line a chance to arrive.
TEST(Dispatch, FastCallbacksWithTimeoutLogNothing) {
    Fixture f;
    f.c->CallbackTimeout = 1s;
    std::atomic<int> n{0};
    for (int i = 0; i < 3; ++i) f.c->AddCallback("PRIVMSG", [&](Event*) { ++n; });
    Event e = parse(":a!u@h PRIVMSG #c :hi");
    f.c->RunCallbacks(&e);
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(e.Ctx->done());  // cancelled when the dispatch returned
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(f.log->lines().empty()) << f.log->joined();
}

// A negative time-out stops the wait at once, yet the late finish is still logged once the
// callback is released.
TEST(Dispatch, NegativeTimeoutGivesUpAtOnce) {
    Fixture f;
    f.c->CallbackTimeout = -1s;
    std::latch release(1);
    f.c->AddCallback("PRIVMSG", [&](Event*) { release.wait(); }, "blocked");
    Event e = parse(":a!u@h PRIVMSG #c :hi");
    f.c->RunCallbacks(&e);
    EXPECT_TRUE(f.log->contains("Timeout while waiting for 1 callback(s) to finish (blocked)"));
    release.count_down();
    EXPECT_TRUE(f.log->waitFor("Canceled callback blocked", 2s));
}

// Each callback's exception is caught and logged with its name and message; the other callbacks of
// the event still run.
TEST(Dispatch, ThrowingCallbackIsLoggedNotFatal) {
    Fixture f;
    std::atomic<int> other{0};
    f.c->AddCallback("PRIVMSG", [](Event*) { throw std::runtime_error("boom"); }, "thrower");
    f.c->AddCallback("PRIVMSG", [&](Event*) { ++other; });
    Event e = parse(":a!u@h PRIVMSG #c :hi");
    f.c->RunCallbacks(&e);
    EXPECT_EQ(other, 1);
    EXPECT_TRUE(f.log->contains("Callback thrower threw: boom"));
}

// There are 200 dispatches of three callbacks each; starting a thread for every callback would
// make the count grow far past this bound.
TEST(Dispatch, PoolReusesThreads) {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.c->AddCallback("PRIVMSG", [](Event*) {});
    for (int i = 0; i < 200; ++i) {
        Event e = parse(":a!u@h PRIVMSG #c :hi");
        f.c->RunCallbacks(&e);
    }
    // Two run on the pool per event (the last one inline); threads are reused.
    EXPECT_LE(ConnectionTestPeer::poolThreads(*f.c), 4u);
}

}  // namespace
}  // namespace irc
