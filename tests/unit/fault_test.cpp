// Fault injection: a server that cuts the link at every phase, stalls, drips,
// floods, sends overlong or malformed lines. Each case checks what the user
// sees and that threads, descriptors and memory are released afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "integration/subprocess.hpp"
#include "support/fake_irc_server.hpp"
#include "support/fault_proc.hpp"
#include "support/fault_server.hpp"
#include "support/tls_test_certs.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace irc {
namespace {

using test::CaptureLogger;
using test::FaultServer;
using test::ProcSample;
using test::sampleProc;
using Clock = std::chrono::steady_clock;

using test::expectReleased;

using test::waitUntil;

bool matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

// Lines of the log that match `pattern` as a whole (less the line feed).
std::vector<std::string> logLines(const CaptureLogger& log, const std::string& pattern) {
    std::vector<std::string> out;
    std::regex re(pattern);
    for (auto line : log.lines()) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (std::regex_match(line, re)) out.push_back(line);
    }
    return out;
}

std::unique_ptr<Connection> makeClient(const std::shared_ptr<CaptureLogger>& log, const test::TlsTestCerts* certs) {
    auto c = IRC("bot", "bot");
    c->Log = log;
    c->Timeout = 2s;
    c->ReconnectDelay = 100ms;
    if (certs) {
        c->UseTLS = true;
        c->TLSConfig = std::make_shared<TLSConfig>();
        c->TLSConfig->CAFile = certs->caFile();
        c->TLSConfig->ServerName = "127.0.0.1";
    }
    return c;
}

// Credentials a faulty session carries, with Debug on: no log line and no
// error text may show them, however the session ends.
constexpr const char* kFaultPass = "pass-F4ULT-secret";
constexpr const char* kFaultWebirc = "webirc-F4ULT-secret";

void withSecrets(Connection& c) {
    c.Debug = true;
    c.Password = kFaultPass;
    c.WebIRC = std::string("gw ") + kFaultWebirc + " host 1.2.3.4";
}

void expectNoSecrets(const std::string& text) {
    for (const char* secret : {kFaultPass, kFaultWebirc, "F4ULT"})
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret \"" << secret << "\" shown in:\n" << text;
}

// Runs a function on a thread and joins it with a bound: a script that
// misbehaves fails the test instead of hanging it (the caller unblocks it).
class Script {
public:
    explicit Script(std::function<void()> fn)
        : t_([this, fn = std::move(fn)] {
              fn();
              done_ = true;
          }) {}
    ~Script() {
        if (t_.joinable()) t_.join();
    }
    bool finish(std::chrono::milliseconds timeout) {
        bool ok = waitUntil([&] { return done_.load(); }, timeout);
        if (ok) t_.join();
        return ok;
    }

private:
    std::atomic<bool> done_{false};
    std::thread t_;
};

// Sessions a scripted server serves the standard way.
void registerSession(FaultServer& srv) {
    auto lines = srv.readUntilPrefix("USER");
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
        EXPECT_EQ(lines.back(), "USER bot 0.0.0.0 0.0.0.0 :bot");
    }
    // A client with secrets sends them first, on the wire only.
    if (lines.size() == 4) {
        EXPECT_EQ(lines[0], std::string("WEBIRC gw ") + kFaultWebirc + " host 1.2.3.4");
        EXPECT_EQ(lines[1], std::string("PASS ") + kFaultPass);
    }
}

// ---------------------------------------------------------------------------
// The link is cut (or stalls) at each phase; Loop must report it, reconnect,
// and end cleanly after QUIT on a healthy session.

struct PhaseFault {
    const char* name;
    // Connection settings for the case (short time-outs for stalls).
    std::function<void(Connection&)> setup;
    // Serves the first session up to the fault and any failed reconnects;
    // returns with the listener ready to accept the healthy session.
    std::function<void(FaultServer&)> inject;
    // What the user sees in the log, as whole-line patterns, in order.
    std::vector<std::string> logPatterns;
    int sessions;           // TCP connections accepted in all
    int welcomes;           // welcomes the client received
    int privmsgs;           // PRIVMSG events dispatched (partial lines must not count)
    bool pauseBeforeRetry;  // a session that failed before the welcome: ReconnectDelay first
};

const std::string kAddr = R"(127\.0\.0\.1:\d+)";
const std::string kReadPrefix = "read tcp " + kAddr + "->" + kAddr + ": ";
// The thread that runs the handshake meets its own deadline in a read; one
// that waits for it meets the deadline while waiting. Either ends it.
const std::string kHandshakeTimeout = "tls: handshake(: | failed: " + kReadPrefix + ")i/o timeout";

void welcomeSession(FaultServer& srv) {
    ASSERT_TRUE(srv.accept());
    registerSession(srv);
    srv.welcome();
}

const std::vector<PhaseFault>& phaseFaults() {
    static const std::vector<PhaseFault> faults = {
        {"right after QUIT (no fault before)", nullptr, [](FaultServer&) {}, {}, 1, 1, 0, false},
        // A FIN, not a reset: a reset this early may already fail the dial,
        // which the "nothing listens" case covers.
        {"before the TLS handshake (closed at accept)", nullptr,
         [](FaultServer& srv) {
             welcomeSession(srv);
             srv.drop();
             ASSERT_TRUE(srv.acceptTcp());
             srv.drop();
         },
         {"Error, disconnected: EOF",
          "Error, disconnected: tls: handshake failed: ((read|write) tcp " + kAddr + "->" + kAddr +
              ": (connection reset by peer|broken pipe)|EOF)"},
         3, 2, 0, true},
        {"during the TLS handshake (half a ServerHello)", nullptr,
         [](FaultServer& srv) {
             welcomeSession(srv);
             srv.drop();
             ASSERT_TRUE(srv.acceptTcp());
             EXPECT_FALSE(srv.readRaw().empty());  // the ClientHello
             srv.send(std::string("\x16\x03\x03\x00\x7a\x02\x00\x00", 8));
             srv.drop();
         },
         {"Error, disconnected: EOF", "Error, disconnected: tls: handshake failed: EOF"}, 3, 2, 0, true},
        {"stall during the TLS handshake", [](Connection& c) { c.Timeout = 300ms; },
         [](FaultServer& srv) {
             welcomeSession(srv);
             srv.drop();
             ASSERT_TRUE(srv.acceptTcp());
             EXPECT_FALSE(srv.readRaw().empty());
             EXPECT_TRUE(srv.clientClosed(3s));  // the handshake deadline gives up
             srv.drop();
         },
         {"Error, disconnected: EOF", "Error, disconnected: " + kHandshakeTimeout}, 3, 2, 0, true},
        {"before the welcome", nullptr,
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.accept());
             registerSession(srv);
             srv.drop();
         },
         {"Error, disconnected: EOF"}, 2, 1, 0, true},
        {"after JOIN", nullptr,
         [](FaultServer& srv) {
             welcomeSession(srv);
             EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
             srv.drop();
         },
         {"Error, disconnected: EOF"}, 2, 2, 0, false},
        {"in the middle of a line", nullptr,
         [](FaultServer& srv) {
             welcomeSession(srv);
             EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
             srv.sendLine(":a!u@h PRIVMSG #c :whole");
             srv.send(":a!u@h PRIVMSG #c :half a li");
             std::this_thread::sleep_for(50ms);
             srv.drop();
         },
         {"Error, disconnected: EOF"}, 2, 2, 1, false},
        {"reset in the middle of a line", nullptr,
         [](FaultServer& srv) {
             welcomeSession(srv);
             EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
             srv.send(":a!u@h PRIVMSG #c :half a li");
             std::this_thread::sleep_for(50ms);
             srv.reset();
         },
         {"Error, disconnected: (tls: .*reset by peer.*|" + kReadPrefix + "connection reset by peer|EOF)"}, 2, 2, 0,
         false},
        {"stall after the welcome (read deadline)",
         [](Connection& c) {
             c.Timeout = 300ms;
             c.PingFreq = 300ms;
         },
         [](FaultServer& srv) {
             welcomeSession(srv);
             // Swallow what the client says (its PINGs) and answer nothing.
             EXPECT_TRUE(srv.clientClosed(5s));
             srv.drop();
         },
         {"Error, disconnected: (tls: )?(" + kReadPrefix + ")?i/o timeout"}, 2, 2, 0, false},
        {"stall in the middle of a line",
         [](Connection& c) {
             c.Timeout = 300ms;
             c.PingFreq = 300ms;
         },
         [](FaultServer& srv) {
             welcomeSession(srv);
             srv.send(":a!u@h PRIVMSG #c :never ends");
             EXPECT_TRUE(srv.clientClosed(5s));
             srv.drop();
         },
         {"Error, disconnected: (tls: )?(" + kReadPrefix + ")?i/o timeout"}, 2, 2, 0, false},
    };
    return faults;
}

TEST(FaultTable, LinkCutOrStalledAtEveryPhaseThroughLoop) {
    test::TlsTestCerts certs;
    for (const auto& f : phaseFaults()) {
        SCOPED_TRACE(f.name);
        const ProcSample before = sampleProc();
        {
            // Every phase runs over TLS; a sanitizer build, many times slower
            // at handshakes, keeps TLS for the phases that are about it.
            const bool tls = !test::kSanitized || std::string_view(f.name).find("TLS") != std::string_view::npos;
            auto srvHolder = tls ? std::make_unique<FaultServer>(certs.server) : std::make_unique<FaultServer>();
            FaultServer& srv = *srvHolder;
            auto log = std::make_shared<CaptureLogger>();
            auto c = makeClient(log, tls ? &certs : nullptr);
            withSecrets(*c);
            if (f.setup) f.setup(*c);
            std::atomic<int> welcomes{0}, privmsgs{0}, accepted{0};
            c->AddCallback("001", [&](Event* e) {
                ++welcomes;
                e->Connection->Join("#c");
            });
            c->AddCallback("PRIVMSG", [&](Event*) { ++privmsgs; });

            std::atomic<bool> healthyServed{false};
            Clock::time_point faultEnd{};
            Script server([&] {
                f.inject(srv);
                faultEnd = Clock::now();
                // The healthy session that Loop reconnects to (or the first one).
                if (!srv.accept(5s)) {
                    ADD_FAILURE() << "no healthy session";
                    return;
                }
                registerSession(srv);
                srv.welcome();
                healthyServed = true;
                auto lines = srv.readUntilPrefix("QUIT");
                EXPECT_FALSE(lines.empty());
                if (!lines.empty()) {
                    EXPECT_EQ(lines.back(), "QUIT");
                }
                srv.drop();
            });
            // Counts sessions by watching the log's "Connected to" lines.
            // The first Connect must succeed: every fault here comes later.
            auto err = c->Connect(srv.address());
            ASSERT_FALSE(err) << err->message;
            std::atomic<bool> loopDone{false};
            std::thread loop([&] {
                c->Loop();
                loopDone = true;
            });
            // No ASSERT while the Loop thread runs: it must be joined first.
            EXPECT_TRUE(waitUntil([&] { return healthyServed.load() && welcomes.load() >= f.welcomes; }, 15s))
                << log->joined();
            auto healthyAt = Clock::now();
            c->Quit();
            bool ended = waitUntil([&] { return loopDone.load(); }, 10s);
            EXPECT_TRUE(ended) << "Loop did not return after QUIT";
            if (!ended) {
                srv.drop();
                c->Quit();
            }
            loop.join();
            EXPECT_TRUE(server.finish(10s));
            // A Loop that starts after Quit returns at once, leaving the
            // session to end when the server closes: that must follow soon.
            EXPECT_TRUE(waitUntil([&] { return ConnectionTestPeer::runningTasks(*c) == 0; }, 5s))
                << ConnectionTestPeer::runningTasks(*c) << " session task(s) still running";

            // What the user sees: the log lines, the counts, no stray error.
            auto connected = logLines(*log, "Connected to " + kAddr + " \\(" + kAddr + "\\)");
            accepted = static_cast<int>(connected.size());
            auto errors = logLines(*log, "Error.*");
            ASSERT_EQ(errors.size(), f.logPatterns.size()) << log->joined();
            for (std::size_t i = 0; i < errors.size(); ++i)
                EXPECT_TRUE(matches(errors[i], f.logPatterns[i])) << errors[i] << "\n  want: " << f.logPatterns[i];
            EXPECT_EQ(welcomes.load(), f.welcomes);
            EXPECT_EQ(privmsgs.load(), f.privmsgs);
            // Every session dialled logs "Connected to", a failed handshake's too.
            EXPECT_EQ(accepted.load(), f.sessions) << log->joined();
            if (f.pauseBeforeRetry) {
                EXPECT_GE(healthyAt - faultEnd, 90ms);
            }
            std::string errorText;
            if (auto last = c->LastError()) errorText = last->message;
            c.reset();  // joins everything the Connection started
            EXPECT_NE(log->joined().find("--> PASS ******"), std::string::npos) << "Debug saw the registration";
            expectNoSecrets(log->joined() + errorText);
        }
        expectReleased(f.name, before);
    }
}

// ---------------------------------------------------------------------------
// The first session meets a fault. A refused dial is Connect's own error and
// starts nothing. The TLS handshake runs on the session's first read or write,
// so its failures reach the error queue instead, within the time-out, and the
// session's threads and descriptors go with the Connection.

struct ConnectFault {
    const char* name;
    bool tls;
    std::function<void(FaultServer&)> serve;  // null: nothing listens
    std::string error;                        // whole-message pattern
    std::chrono::milliseconds atMost;         // from Connect to the error
};

TEST(FaultTable, FirstConnectFaultsAreReportedAndLeaveNothingRunning) {
    test::TlsTestCerts certs;
    const std::vector<ConnectFault> faults = {
        {"nothing listens", false, nullptr,
         "dial tcp 127\\.0\\.0\\.1:\\d+: connect: connection refused", 2000ms},
        {"closed before the TLS handshake", true,
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.acceptTcp());
             srv.drop();
         },
         "tls: handshake failed: ((read|write) tcp " + kAddr + "->" + kAddr +
             ": (connection reset by peer|broken pipe)|EOF)",
         2000ms},
        {"close after the ClientHello", true,
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.acceptTcp());
             EXPECT_FALSE(srv.readRaw().empty());
             srv.drop();
         },
         "tls: handshake failed: EOF", 2000ms},
        {"plain-text answer to the ClientHello", true,
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.acceptTcp());
             EXPECT_FALSE(srv.readRaw().empty());
             srv.send(":srv NOTICE * :this is not TLS\r\n");
             std::this_thread::sleep_for(100ms);
             srv.drop();
         },
         "tls: handshake failed: .*", 2000ms},
        // The client's socket stays open until the Connection goes (no Loop
        // runs here): the server just keeps silent.
        {"stall during the handshake", true,
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.acceptTcp());
             EXPECT_FALSE(srv.readRaw().empty());
         },
         kHandshakeTimeout, 1500ms},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        const ProcSample before = sampleProc();
        {
            auto srv = f.tls ? std::make_unique<FaultServer>(certs.server) : std::make_unique<FaultServer>();
            std::string address = srv->address();
            if (!f.serve) srv.reset();  // nobody listens on that port any more
            auto log = std::make_shared<CaptureLogger>();
            auto c = makeClient(log, f.tls ? &certs : nullptr);
            withSecrets(*c);
            c->Timeout = 500ms;
            const ProcSample ready = sampleProc();
            std::unique_ptr<Script> server;
            if (f.serve) server = std::make_unique<Script>([&] { f.serve(*srv); });
            auto start = Clock::now();
            auto err = c->Connect(address);
            if (f.serve) {
                // The session started; its first write runs the handshake.
                ASSERT_FALSE(err) << err->message;
                auto e = c->ErrorChan()->receiveFor(5s);
                ASSERT_TRUE(e);
                err = *e;
                EXPECT_EQ(logLines(*log, "Connected to.*").size(), 1u);
            } else {
                ASSERT_TRUE(err);
                // Nothing of the attempt lives on, yet the Connection does.
                EXPECT_EQ(test::waitThreadsAtMost(ready.threads), ready.threads);
                EXPECT_EQ(test::waitFdsAtMost(ready.fds), ready.fds);
                EXPECT_EQ(ConnectionTestPeer::runningTasks(*c), 0);
                EXPECT_EQ(c->ErrorChan(), nullptr);
                EXPECT_TRUE(logLines(*log, "Connected to.*").empty());
            }
            auto took = Clock::now() - start;
            EXPECT_TRUE(matches(err->message, f.error)) << err->message << "\n  want: " << f.error;
            EXPECT_LT(took, test::timeBound(f.atMost));
            if (server) {
                EXPECT_TRUE(server->finish(5s));
            }
            EXPECT_FALSE(c->Connected());
            c.reset();
            EXPECT_TRUE(logLines(*log, "Error.*").empty()) << "no Loop ran: nothing may log an error";
            expectNoSecrets(log->joined() + err->message);
        }
        expectReleased(f.name, before);
    }
}

// ---------------------------------------------------------------------------
// A server that stops reading: the writer's deadline ends the session and
// senders never wait for ever; the queue is closed so later lines are dropped.

TEST(FaultStall, ServerThatNeverReadsEndsTheSessionAndSendersReturn) {
    const ProcSample before = sampleProc();
    {
        FaultServer srv(4096);
        auto log = std::make_shared<CaptureLogger>();
        auto c = makeClient(log, nullptr);
        c->Timeout = 300ms;
        ASSERT_FALSE(c->Connect(srv.address()));
        ASSERT_TRUE(srv.acceptTcp());
        // Never read: the client's lines pile up in the kernel, then the writer blocks.
        const std::string big(1000, 'z');
        auto start = Clock::now();
        int sent = 0;
        for (; sent < 20000 && Clock::now() - start < 10s; ++sent) c->Privmsg("#c", big);
        auto took = Clock::now() - start;
        EXPECT_EQ(sent, 20000);
        EXPECT_LT(took, 5s) << "senders waited too long after the writer gave up";
        auto err = c->ErrorChan()->receiveFor(3s);
        ASSERT_TRUE(err);
        EXPECT_TRUE(matches(err->message, "write tcp " + kAddr + "->" + kAddr + ": i/o timeout")) << err->message;
        // After the writer ended, a send returns at once.
        auto t0 = Clock::now();
        for (int i = 0; i < 100; ++i) c->Privmsg("#c", "late");
        EXPECT_LT(Clock::now() - t0, 500ms);
        c.reset();
    }
    expectReleased("server never reads (write deadline)", before);
}

// ---------------------------------------------------------------------------
// A line dripped one byte per write (one TLS record per byte over TLS)
// arrives whole, exactly once.

TEST(FaultTable, DrippedLinesArriveWhole) {
    test::TlsTestCerts certs;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        const ProcSample before = sampleProc();
        {
            auto srv = tls ? std::make_unique<FaultServer>(certs.server) : std::make_unique<FaultServer>();
            auto log = std::make_shared<CaptureLogger>();
            auto c = makeClient(log, tls ? &certs : nullptr);
            std::mutex m;
            std::vector<std::string> got;
            c->AddCallback("PRIVMSG", [&](Event* e) {
                std::lock_guard lk(m);
                got.push_back(e->Nick + "|" + e->Arguments.front() + "|" + e->Message());
            });
            Script server([&] {
                ASSERT_TRUE(srv->accept());
                registerSession(*srv);
                EXPECT_TRUE(srv->drip(":srv 001 bot :Welcome\r\n:a!u@h PRIVMSG #c :hello drip \xE2\x9C\x93\r\n", 300us));
                EXPECT_TRUE(srv->drip("PING :dripped\r\n", 300us));
                EXPECT_EQ(srv->readLine().value_or(""), "PONG :dripped");
            });
            ASSERT_FALSE(c->Connect(srv->address()));
            EXPECT_TRUE(server.finish(15s));
            EXPECT_TRUE(waitUntil([&] { return c->Connected(); }, 2s));
            {
                std::lock_guard lk(m);
                EXPECT_EQ(got, std::vector<std::string>{"a|#c|hello drip \xE2\x9C\x93"});
            }
            EXPECT_FALSE(c->ErrorChan()->receiveFor(50ms));
            c.reset();
        }
        expectReleased(tls ? "drip over TLS" : "drip over plain TCP", before);
    }
}

// ---------------------------------------------------------------------------
// Lines far past the 64 KiB cap, or no line feed at all: memory stays
// bounded and the next line still works.

struct FloodLine {
    const char* name;
    std::size_t bytes;  // text bytes after the PRIVMSG prefix, without CR LF
    bool endWithLF;     // then the line ends, and a PING follows
    std::string error;  // when the server drops instead: the error the session ends with
    bool kept = false;  // within the cap: dispatched like any line
};

// The reader's cap: a line (less its LF) longer than this is dropped whole.
constexpr std::size_t kLineCap = 64 * 1024;
const std::string kLinePrefix = ":a!u@h PRIVMSG #c :";

TEST(FaultTable, OverlongLinesKeepMemoryBounded) {
    // The CR counts: it is part of the line until the parser strips it.
    const std::size_t atCap = kLineCap - kLinePrefix.size() - 1;
    const std::vector<FloodLine> cases = {
        {"a line at the cap exactly", atCap, true, "", true},
        {"a line one byte past the cap", atCap + 1, true, ""},
        {"100 KiB line", 100 * 1024, true, ""},
        {"2 MiB line", 2u << 20, true, ""},
        {"32 MiB without a line feed, then one", 32u << 20, true, ""},
        {"32 MiB without a line feed, then the server drops", 32u << 20, false, "EOF"},
    };
    const std::string chunk(64 * 1024, 'y');
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const ProcSample before = sampleProc();
        long peakGrowth = 0;
        {
            FaultServer srv;
            auto log = std::make_shared<CaptureLogger>();
            auto c = makeClient(log, nullptr);
            c->Timeout = 10s;
            std::atomic<int> privmsgs{0};
            c->AddCallback("PRIVMSG", [&](Event*) { ++privmsgs; });
            ASSERT_FALSE(c->Connect(srv.address()));
            ASSERT_TRUE(srv.acceptTcp());
            registerSession(srv);
            srv.sendLine("PING :warm");
            EXPECT_EQ(srv.readLine().value_or(""), "PONG :warm");
            const long base = test::statusKb("VmRSS");
            test::RssPeak peak;
            ASSERT_TRUE(srv.send(kLinePrefix, 5s));
            for (std::size_t sent = 0; sent < tc.bytes; sent += chunk.size())
                ASSERT_TRUE(srv.send(std::string_view(chunk).substr(0, std::min(chunk.size(), tc.bytes - sent)), 20s));
            if (tc.endWithLF) {
                srv.send("\r\n:a!u@h PRIVMSG #c :short\r\nPING :after\r\n");
                EXPECT_EQ(srv.readLine(10s).value_or(""), "PONG :after");
                const int want = tc.kept ? 2 : 1;  // the long one only when within the cap
                EXPECT_TRUE(waitUntil([&] { return privmsgs.load() == want; }, 2s));
                EXPECT_EQ(privmsgs.load(), want);
                if (tc.kept) {
                    EXPECT_FALSE(log->contains("Dropped")) << log->joined();
                } else {
                    EXPECT_TRUE(log->waitFor("Dropped 1 line(s) longer than 65536 bytes from the server"))
                        << log->joined();
                }
                EXPECT_FALSE(c->ErrorChan()->receiveFor(20ms));
            } else {
                srv.drop();
                auto err = c->ErrorChan()->receiveFor(10s);
                ASSERT_TRUE(err);
                EXPECT_EQ(err->message, tc.error);
                EXPECT_EQ(privmsgs.load(), 0);
            }
            peak.stop();
            peakGrowth = peak.peakKb() - base;
            std::printf("[fault] %-44s rss peak growth %ldkB while %zu bytes arrived\n", tc.name, peakGrowth,
                        tc.bytes);
            c.reset();
        }
        if (test::kRssMeaningful) {
            EXPECT_LT(peakGrowth, test::kSanitized ? 16 * 1024 : 4 * 1024);
        }
        expectReleased(tc.name, before);
    }
}

// ---------------------------------------------------------------------------
// Invalid UTF-8 and NUL bytes: parsed and dispatched as bytes, nothing breaks.

TEST(FaultTable, InvalidUtf8AndNulBytesAreDispatched) {
    struct Case {
        const char* name;
        std::string raw;   // without CR LF
        std::string want;  // "CODE|nick|args joined by '/'"; empty: not dispatched to PRIVMSG/NOTICE/PING
    };
    const std::vector<Case> cases = {
        {"invalid UTF-8 in the text", ":a!u@h PRIVMSG #c :\xFF\xFE\xC3\x28 bad", "PRIVMSG|a|#c/\xFF\xFE\xC3\x28 bad"},
        {"overlong encoding and lone continuation", ":a!u@h NOTICE #c :\xC0\xAF \x80\x80",
         "NOTICE|a|#c/\xC0\xAF \x80\x80"},
        {"invalid UTF-8 in the source and target", ":\xFF!u@h PRIVMSG #\xFE :x", "PRIVMSG|\xFF|#\xFE/x"},
        {"NUL inside the text", ":a!u@h PRIVMSG #c :a\0b"s, "PRIVMSG|a|#c/a\0b"s},
        {"truncated UTF-8 at the end", ":a!u@h PRIVMSG #c :\xE2\x9C", "PRIVMSG|a|#c/\xE2\x9C"},
    };
    const ProcSample before = sampleProc();
    {
        FaultServer srv;
        auto log = std::make_shared<CaptureLogger>();
        auto c = makeClient(log, nullptr);
        c->Debug = true;  // the log also sees the raw bytes
        std::mutex m;
        std::vector<std::string> got;
        auto record = [&](Event* e) {
            std::string s = e->Code + "|" + e->Nick + "|";
            for (std::size_t i = 0; i < e->Arguments.size(); ++i) s += (i ? "/" : "") + e->Arguments[i];
            std::lock_guard lk(m);
            got.push_back(s);
        };
        c->AddCallback("PRIVMSG", record);
        c->AddCallback("NOTICE", record);
        ASSERT_FALSE(c->Connect(srv.address()));
        ASSERT_TRUE(srv.acceptTcp());
        registerSession(srv);
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.name);
            {
                std::lock_guard lk(m);
                got.clear();
            }
            ASSERT_TRUE(srv.send(tc.raw + "\r\nPING :next\r\n"));
            EXPECT_EQ(srv.readLine().value_or(""), "PONG :next");
            std::lock_guard lk(m);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], tc.want);
        }
        // Lines that are nothing but garbage: dropped or dispatched, never fatal.
        const std::vector<std::string> junks = {"\0\0\0"s, "\xFF\xFF"s, ":"s, "@"s, " \0 "s, "\x01\x01"s};
        for (const auto& junk : junks) {
            ASSERT_TRUE(srv.send(junk + "\r\n"));
        }
        // A PING whose token holds a NUL is still answered with exactly one line.
        ASSERT_TRUE(srv.send("PING :a\0b\r\n"s));
        auto pong = srv.readLine().value_or("");
        EXPECT_TRUE(pong == "PONG :a\0b"s || pong == "PONG :a b") << pong;
        ASSERT_TRUE(srv.send("PING :end\r\n"));
        EXPECT_EQ(srv.readLine().value_or(""), "PONG :end");
        EXPECT_FALSE(c->ErrorChan()->receiveFor(20ms));
        c.reset();
    }
    expectReleased("invalid UTF-8 and NUL bytes", before);
}

// ---------------------------------------------------------------------------
// A burst of 5,000 PINGs and CTCP queries while the server does not read:
// back-pressure holds (the client stops taking lines), then everything is
// answered in order once the server reads again.

TEST(FaultFlood, PingAndCtcpBurstAnsweredInOrderUnderBackPressure) {
    constexpr int kLines = 5000;
    const std::string pad(2000, 'p');  // big lines make the pile-up quick
    std::string flood;
    std::vector<std::string> want;
    for (int i = 0; i < kLines; ++i) {
        char tok[16];
        std::snprintf(tok, sizeof tok, "%05d", i);
        if (i % 2 == 0) {
            flood += std::string("PING :") + tok + pad + "\r\n";
            want.push_back(std::string("PONG :") + tok + pad);
        } else {
            flood += std::string(":n!u@h PRIVMSG bot :\x01PING ") + tok + pad + "\x01\r\n";
            want.push_back(std::string("NOTICE n :\x01PING ") + tok + pad + "\x01");
        }
    }
    const ProcSample before = sampleProc();
    {
        FaultServer srv(8192, 65536);
        auto log = std::make_shared<CaptureLogger>();
        auto c = makeClient(log, nullptr);
        c->Timeout = 20s;  // the pause below must not hit the write deadline
        std::atomic<int> pings{0}, ctcps{0}, all{0};
        c->AddCallback("PING", [&](Event*) { ++pings; });
        c->AddCallback("CTCP_PING", [&](Event*) { ++ctcps; });
        c->AddCallback("*", [&](Event*) { ++all; });  // two callbacks per event: the pool runs too
        ASSERT_FALSE(c->Connect(srv.address()));
        ASSERT_TRUE(srv.acceptTcp());
        registerSession(srv);
        const int threadsBefore = test::countThreads();
        const long rssBefore = test::statusKb("VmRSS");

        // Pause: write what the kernel takes, read nothing. Once the kernel
        // buffers hold what they can, the client's writer blocks, its write
        // queue fills, the PING handler waits, and the reader must stop taking
        // lines: the dispatched count stalls instead of piling answers up.
        std::size_t offered = 0;
        int lastDispatched = -1;
        long lastDispatchAtMs = 0;
        std::size_t poolPeak = 0;
        int threadsPeak = 0;
        // The reader must have stopped well before the pause ends (a sanitizer
        // build takes longer to fill the buffers).
        const auto pause = test::kSanitized ? 3000ms : 1500ms;
        const long stoppedBeforeMs = (pause - 500ms) / 1ms;
        const auto pauseStart = Clock::now();
        while (Clock::now() - pauseStart < pause && offered < flood.size()) {
            offered += srv.sendSome(std::string_view(flood).substr(offered));
            const int dispatched = all.load();
            if (dispatched != lastDispatched) {
                lastDispatched = dispatched;
                lastDispatchAtMs = static_cast<long>((Clock::now() - pauseStart) / 1ms);
            }
            poolPeak = std::max(poolPeak, ConnectionTestPeer::poolThreads(*c));
            threadsPeak = std::max(threadsPeak, test::countThreads());
            std::this_thread::sleep_for(5ms);
        }
        const long rssPaused = test::statusKb("VmRSS");
        std::printf("[fault] flood: %zu of %zu bytes taken and %d of %d lines dispatched while the server did not "
                    "read (last dispatch at %ldms); threads %d->%d at most (pool %zu); rss +%ldkB\n",
                    offered, flood.size(), lastDispatched, kLines, lastDispatchAtMs, threadsBefore, threadsPeak,
                    poolPeak, rssPaused - rssBefore);
        std::fflush(stdout);
        EXPECT_LT(offered, flood.size()) << "the client kept reading although its answers could not go out";
        EXPECT_LT(lastDispatched, kLines);
        EXPECT_LT(lastDispatchAtMs, stoppedBeforeMs) << "the reader had not stopped half a second before the pause ended";
        if (test::kRssMeaningful) {
            EXPECT_LT(rssPaused - rssBefore, test::kSanitized ? 32 * 1024 : 4 * 1024) << "answers piled up in memory";
        }
        // A callback waiting on the full queue holds its pool thread; the
        // others reuse the idle ones.
        EXPECT_LE(poolPeak, 8u) << "the burst made pool threads pile up";
        EXPECT_EQ(c->ErrorChan()->size(), 0u);

        // Resume: read everything while the rest of the flood goes out.
        std::atomic<bool> writerDone{false};
        std::thread writer([&] {
            auto end = Clock::now() + 60s;
            while (offered < flood.size() && Clock::now() < end) {
                std::size_t n = srv.sendSome(std::string_view(flood).substr(offered));
                offered += n;
                if (!n) std::this_thread::sleep_for(1ms);
            }
            writerDone = true;
        });
        // Compared as they come, so the test itself holds no copy of them.
        std::size_t answered = 0;
        int firstBad = -1;
        auto readEnd = Clock::now() + 60s;
        while (answered < want.size() && Clock::now() < readEnd) {
            auto line = srv.readLine(5s);
            if (!line) break;
            if (firstBad < 0 && *line != want[answered]) firstBad = static_cast<int>(answered);
            ++answered;
        }
        writer.join();
        EXPECT_TRUE(writerDone.load());
        EXPECT_EQ(answered, want.size());
        EXPECT_EQ(firstBad, -1) << "answer " << firstBad << " out of order or wrong";
        // The last answer can reach us while the user callbacks of its event
        // are still running beside the built-in one; give them a moment.
        waitUntil([&] { return all.load() == kLines; }, 2s);
        EXPECT_EQ(pings.load(), kLines / 2);
        EXPECT_EQ(ctcps.load(), kLines / 2);
        EXPECT_EQ(all.load(), kLines);
        EXPECT_FALSE(srv.readLine(100ms)) << "more answers than queries";
        EXPECT_EQ(c->ErrorChan()->size(), 0u);
        c.reset();
    }
    expectReleased("5,000-line PING/CTCP burst", before);
}

// ---------------------------------------------------------------------------
// The notifier against faulty servers: it ends within its bound, with the
// right exit status and message; the process and its descriptors are gone.

struct NotifyFault {
    const char* name;
    std::function<void(FaultServer&)> serve;
    int exitCode;
    std::string outPattern;  // whole stdout
    std::chrono::milliseconds atMost;
};

void notifyRegister(FaultServer& srv) {
    EXPECT_EQ(srv.readLine().value_or(""), "NICK n");
    EXPECT_EQ(srv.readLine().value_or(""), "USER n 0.0.0.0 0.0.0.0 :n");
}

TEST(FaultTable, NotifierEndsWithinItsBound) {
    test::TlsTestCerts certs;
    const std::string ts = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    const std::string connected = ts + R"(Connected to localhost:\d+ \(127\.0\.0\.1:\d+\)\n)";
    const std::vector<NotifyFault> faults = {
        {"server never closes after QUIT",
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.accept());
             notifyRegister(srv);
             srv.welcome("n");
             EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
             srv.sendLine(":srv 366 n #c :End of /NAMES list.");
             auto lines = srv.serveUntilPrefix("QUIT");
             EXPECT_EQ(lines, (std::vector<std::string>{"PRIVMSG #c :fault run", "QUIT"}));
             EXPECT_TRUE(srv.clientClosed(5s));  // the process ends; the kernel closes its socket
         },
         1,
         connected + "Joining IRC channel: #c\nPosting on the IRC channel...\n"
                     "Error: no success within 1500ms while waiting for the server to close the connection after QUIT\n",
         4000ms},
        {"closed before the TLS handshake",
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.acceptTcp());
             srv.drop();
         },
         // The handshake runs after "Connected to"; the last word names its failure.
         1, connected + "(.|\n)*Error: [^\n]*tls: handshake failed: [^\n]*\n", 4000ms},
        {"stall during the TLS handshake",
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.acceptTcp());
             EXPECT_FALSE(srv.readRaw().empty());
             EXPECT_TRUE(srv.clientClosed(5s));
         },
         1, connected + "Error: no success within 1500ms while [^\n]*\n", 4000ms},
        {"dripped conversation succeeds",
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.accept());
             notifyRegister(srv);
             EXPECT_TRUE(srv.drip(":srv 001 n :Welcome\r\n", 200us));
             EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
             EXPECT_TRUE(srv.drip(":srv 366 n #c :End of /NAMES list.\r\n", 200us));
             auto lines = srv.serveUntilPrefix("QUIT");
             EXPECT_EQ(lines, (std::vector<std::string>{"PRIVMSG #c :fault run", "QUIT"}));
             srv.drop();
         },
         0, connected + "Joining IRC channel: #c\nPosting on the IRC channel...\n", 8000ms},
        {"cut mid-line after JOIN, then served",
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.accept());
             notifyRegister(srv);
             srv.welcome("n");
             EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
             srv.send(":srv 366 n #c :End of /NA");
             std::this_thread::sleep_for(50ms);
             srv.drop();
             ASSERT_TRUE(srv.accept(5s));
             notifyRegister(srv);
             srv.welcome("n");
             EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
             srv.sendLine(":srv 366 n #c :End of /NAMES list.");
             auto lines = srv.serveUntilPrefix("QUIT");
             EXPECT_EQ(lines, (std::vector<std::string>{"PRIVMSG #c :fault run", "QUIT"}));
             srv.drop();
         },
         0,
         connected + "Joining IRC channel: #c\n" + ts + "Error, disconnected: EOF\n" + connected +
             "Joining IRC channel: #c\nPosting on the IRC channel...\n",
         8000ms},
        {"dropped before the welcome every time",
         [](FaultServer& srv) {
             ASSERT_TRUE(srv.accept());
             notifyRegister(srv);
             srv.drop();
         },
         1, connected + ts + "Error, disconnected: EOF\n(.|\n)*Error: no success within 1500ms while .*\n", 4000ms},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        const ProcSample before = sampleProc();
        {
            FaultServer srv(certs.server);
            const std::string bound = f.exitCode == 0 ? "10s" : "1500ms";
            std::vector<std::string> env = {"PLUGIN_IRC_SERVER=localhost:" + std::to_string(srv.port()),
                                            "PLUGIN_IRC_CHANNEL=#c",
                                            "PLUGIN_IRC_NICK=n",
                                            "PLUGIN_IRC_MSG=fault run",
                                            "PLUGIN_IRC_TIMEOUT=" + bound,
                                            "SSL_CERT_FILE=" + certs.caFile(),
                                            "SSL_CERT_DIR=/nonexistent"};
            auto start = Clock::now();
            irc_test::Subprocess p({IRC_NOTIFY_BIN}, env);
            Script server([&] { f.serve(srv); });
            auto r = p.wait(15s);
            auto took = Clock::now() - start;
            EXPECT_TRUE(server.finish(10s));
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, f.exitCode) << r.out << r.err;
            EXPECT_LT(took, test::timeBound(f.atMost));
            EXPECT_TRUE(matches(r.out, f.outPattern)) << r.out << "\n  want: " << f.outPattern;
            if (f.exitCode == 0) {
                EXPECT_TRUE(r.err.ends_with("Message sent successfully\n")) << r.err;
            } else {
                EXPECT_EQ(r.err, "");
            }
            // The child is reaped: no zombie of it remains.
            EXPECT_EQ(::waitpid(p.pid(), nullptr, WNOHANG), -1);
            // Whatever the server still held sees the client gone.
            if (srv.connected()) {
                EXPECT_TRUE(srv.clientClosed(2s));
            }
        }
        expectReleased(std::string("notifier: ") + f.name, before);
    }
}

}  // namespace
}  // namespace irc
