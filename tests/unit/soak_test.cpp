// A bounded soak: connect, register, traffic, a fault, reconnect through Loop,
// over and over against a fault server. Threads, descriptors and memory must
// not grow. IRC_SOAK_SECONDS sets the length (20 s by default, 8 s in a
// sanitizer build, where every cycle is several times slower anyway).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/fake_irc_server.hpp"
#include "support/fault_proc.hpp"
#include "support/fault_server.hpp"

using namespace std::chrono_literals;

namespace irc {
namespace {

using test::FaultServer;
using Clock = std::chrono::steady_clock;

std::chrono::seconds soakLength() {
    if (const char* v = std::getenv("IRC_SOAK_SECONDS")) {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && n > 0 && n <= 24 * 3600) return std::chrono::seconds(n);
    }
    return test::kSanitized ? 8s : 20s;
}

using test::waitUntil;

// Reads until `want` arrives; false when it does not (or the link ends).
bool expectLine(FaultServer& srv, const std::string& want, int& skipped) {
    for (int i = 0; i < 100; ++i) {
        auto line = srv.readLine(3s);
        if (!line) return false;
        if (*line == want) return true;
        ++skipped;
    }
    return false;
}

// Counts what the library logs and keeps none of it: a logger that kept
// every line would itself grow by a few hundred bytes a cycle and hide what
// the library does with memory.
class CountingLogger : public Logger {
public:
    void Print(std::string_view text) override {
        lines_.fetch_add(1, std::memory_order_relaxed);
        if (text.starts_with("Error")) errors_.fetch_add(1, std::memory_order_relaxed);
    }
    long lines() const { return lines_.load(); }
    long errors() const { return errors_.load(); }

private:
    std::atomic<long> lines_{0}, errors_{0};
};

struct Figures {
    int iterations = 0;
    int faults[5] = {0, 0, 0, 0, 0};
    int failures = 0;  // an answer missing or wrong
    int minFds = 1 << 30, maxFds = 0;
    int maxThreads = 0;
    test::ProcSample warm, last;
};

TEST(Soak, ReconnectCyclesLeaveNothingBehind) {
    const auto length = soakLength();
    const test::ProcSample baseline = test::sampleProc();
    Figures fig;
    std::mutex figMu;
    constexpr int kWarmup = 30;       // iterations before the reference sample
    constexpr int kMaxIterations = 1'000'000;
    long logLines = 0, logErrors = 0;
    {
        FaultServer srv;
        auto log = std::make_shared<CountingLogger>();
        auto c = IRC("bot", "bot");
        c->Log = log;
        c->Timeout = 2s;
        c->ReconnectDelay = 10ms;
        std::atomic<int> privmsgs{0}, welcomes{0};
        c->AddCallback("PRIVMSG", [&](Event*) { ++privmsgs; });
        c->AddCallback("001", [&](Event* e) {
            ++welcomes;
            e->Connection->Join("#soak");
        });

        std::atomic<bool> stop{false}, finalWelcomed{false};
        const auto deadline = Clock::now() + length;
        std::thread server([&] {
            int skipped = 0;
            for (int i = 0; i < kMaxIterations; ++i) {
                const bool last = stop.load() || Clock::now() >= deadline;
                if (!srv.accept(5s)) {
                    std::lock_guard lk(figMu);
                    ++fig.failures;
                    break;
                }
                if (srv.readUntilPrefix("USER", 3s).empty()) {
                    std::lock_guard lk(figMu);
                    ++fig.failures;
                    continue;
                }
                // Same phase every time: a session registering, the previous one gone.
                {
                    auto s = test::sampleProc();
                    std::lock_guard lk(figMu);
                    fig.minFds = std::min(fig.minFds, s.fds);
                    fig.maxFds = std::max(fig.maxFds, s.fds);
                    fig.maxThreads = std::max(fig.maxThreads, s.threads);
                    if (i == kWarmup) fig.warm = s;
                    fig.last = s;
                }
                if (last) {
                    srv.welcome();
                    finalWelcomed = true;
                    srv.readUntilPrefix("QUIT", 5s);
                    srv.drop();
                    break;
                }
                const int kind = i % 5;
                bool ok = true;
                if (kind != 2) {
                    srv.welcome();
                    ok = ok && expectLine(srv, "JOIN #soak", skipped);
                    const std::string tok = "s" + std::to_string(i);
                    ok = ok && srv.send(":a!u@h PRIVMSG #soak :one\r\n:a!u@h PRIVMSG #soak :two\r\nPING :" + tok +
                                        "\r\n:n!u@h PRIVMSG bot :\x01VERSION\x01\r\n");
                    ok = ok && expectLine(srv, "PONG :" + tok, skipped);
                    ok = ok && expectLine(srv, "NOTICE n :\x01VERSION vantelo v2.1+myip\x01", skipped);
                }
                switch (kind) {
                    case 0: srv.drop(); break;                                 // after traffic
                    case 1: srv.send(":a!u@h PRIVMSG #soak :cut off"); srv.drop(); break;  // mid-line
                    case 2: srv.drop(); break;                                 // before the welcome
                    case 3: srv.reset(); break;                                // reset
                    case 4:                                                    // overlong line, then more
                        ok = ok && srv.send(":a!u@h PRIVMSG #soak :" + std::string(100 * 1024, 'o') + "\r\nPING :o" +
                                            std::to_string(i) + "\r\n");
                        ok = ok && expectLine(srv, "PONG :o" + std::to_string(i), skipped);
                        srv.drop();
                        break;
                }
                std::lock_guard lk(figMu);
                ++fig.iterations;
                ++fig.faults[kind];
                if (!ok) ++fig.failures;
            }
        });

        if (auto err = c->Connect(srv.address())) {
            ADD_FAILURE() << "first Connect: " << err->message;
            stop = true;
            server.join();  // its accept gives up within five seconds
            return;
        }
        std::atomic<bool> loopDone{false};
        std::thread loop([&] {
            c->Loop();
            loopDone = true;
        });
        // Wait out the soak (bounded), then end through QUIT on a healthy session.
        bool welcomedAtEnd = waitUntil([&] { return finalWelcomed.load() && c->Connected(); }, length + 30s);
        EXPECT_TRUE(welcomedAtEnd);
        stop = true;
        c->Quit();
        bool ended = waitUntil([&] { return loopDone.load(); }, 10s);
        EXPECT_TRUE(ended) << "Loop did not return";
        if (!ended) {
            srv.drop();
            c->Quit();
        }
        loop.join();
        server.join();
        EXPECT_EQ(ConnectionTestPeer::runningTasks(*c), 0);
        // Two whole PRIVMSGs per welcomed iteration; cut and overlong lines never count.
        EXPECT_EQ(privmsgs.load(), 2 * (fig.iterations - fig.faults[2]));
        EXPECT_EQ(welcomes.load(), fig.iterations - fig.faults[2] + 1);
        c.reset();
        logLines = log->lines();
        logErrors = log->errors();
    }
    const int threadsAfter = test::waitThreadsAtMost(baseline.threads);
    const int fdsAfter = test::waitFdsAtMost(baseline.fds);
    const test::ProcSample end = test::sampleProc();

    std::printf("[soak] %lds: %d iterations (after traffic %d, mid-line %d, before welcome %d, reset %d, "
                "overlong %d), %d failures\n",
                static_cast<long>(length.count()), fig.iterations, fig.faults[0], fig.faults[1], fig.faults[2],
                fig.faults[3], fig.faults[4], fig.failures);
    std::printf("[soak] during: fds %d..%d, threads max %d; warm (iteration %d) %s; last %s\n", fig.minFds,
                fig.maxFds, fig.maxThreads, kWarmup, fig.warm.text().c_str(), fig.last.text().c_str());
    std::printf("[soak] baseline %s; after %s; %ld lines logged, %ld of them errors\n", baseline.text().c_str(),
                end.text().c_str(), logLines, logErrors);
    std::fflush(stdout);

    EXPECT_EQ(fig.failures, 0);
    ASSERT_GT(fig.iterations, kWarmup + 10) << "too few iterations to judge growth";
    EXPECT_EQ(fig.minFds, fig.maxFds) << "descriptors changed from one iteration to the next";
    EXPECT_LE(fig.last.fds, fig.warm.fds);
    // Threads: the session's three, the test's server and Loop threads, and
    // the callback pool, which is bounded.
    EXPECT_LE(fig.maxThreads, baseline.threads + 3 + 2 + 4);
    EXPECT_LE(fig.last.threads, fig.warm.threads + 2);
    const long rssGrowth = fig.last.rssKb - fig.warm.rssKb;
    if (test::kRssMeaningful) {
        EXPECT_LT(rssGrowth, test::kSanitized ? 64 * 1024 : 2 * 1024) << "RSS grew by " << rssGrowth << " kB";
    }
    EXPECT_EQ(threadsAfter, baseline.threads);
    EXPECT_EQ(fdsAfter, baseline.fds);
}

}  // namespace
}  // namespace irc
