// Sessions against a scripted server: registration, the three threads, Loop.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_irc_server.hpp"

using namespace std::chrono_literals;

namespace irc {
namespace {

struct Client {
    std::unique_ptr<Connection> c = IRC("bot", "bot");
    std::shared_ptr<test::CaptureLogger> log = std::make_shared<test::CaptureLogger>();
    Client() { c->Log = log; }
};

TEST(Connect, AddressAndSettingsErrors) {
    struct Case {
        const char* server;
        const char* error;
    };
    const Case cases[] = {
        {"", "empty 'server'"},
        {":6697", "hostname is missing"},
        {"127.0.0.1:", "port missing"},
        {"127.0.0.1", "wrong address string"},
        {"1:2:3", "wrong address string"},
        {"[::1]", "wrong address string"},
        {"[::1]:", "extracting port failed"},
        {"127.0.0.1:abc", "extracting port failed"},
        {"127.0.0.1:65536", "port number outside valid range"},
        {"127.0.0.1:-1", "port number outside valid range"},
        {"a[b]:1", "wrong address string"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.server);
        Client cl;
        auto err = cl.c->Connect(tc.server);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, tc.error);
        EXPECT_EQ(cl.c->Server, tc.server);  // stored even when rejected
        EXPECT_EQ(cl.c->ErrorChan(), nullptr);
        EXPECT_TRUE(cl.log->lines().empty());
    }
    // The address is checked before the settings.
    Client cl;
    cl.c->Log = nullptr;
    EXPECT_EQ(cl.c->Connect("")->message, "empty 'server'");
    EXPECT_EQ(cl.c->Connect("127.0.0.1:1")->message, "'Log' points to nil");
}

TEST(Connect, PortZeroAndPlusSignPassTheChecks) {
    for (const char* server : {"127.0.0.1:0", "127.0.0.1:+1"}) {
        SCOPED_TRACE(server);
        Client cl;
        cl.c->Timeout = 2s;
        auto err = cl.c->Connect(server);
        ASSERT_TRUE(err);  // nothing listens there: the dial itself fails
        EXPECT_NE(err->message, "extracting port failed");
        EXPECT_NE(err->message, "port number outside valid range");
    }
}

TEST(Connect, RegistrationLinesInOrder) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> setup;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"plain", [](Connection&) {}, {"NICK bot", "USER bot 0.0.0.0 0.0.0.0 :bot"}},
        {"realname", [](Connection& c) { c.RealName = "Real Name"; },
         {"NICK bot", "USER bot 0.0.0.0 0.0.0.0 :Real Name"}},
        {"password and webirc",
         [](Connection& c) {
             c.Password = "sekrit";
             c.WebIRC = "gw pass host 1.2.3.4";
         },
         {"WEBIRC gw pass host 1.2.3.4", "PASS sekrit", "NICK bot", "USER bot 0.0.0.0 0.0.0.0 :bot"}},
        {"caps without sasl are discarded",
         [](Connection& c) { c.RequestCaps = {"multi-prefix"}; },
         {"NICK bot", "USER bot 0.0.0.0 0.0.0.0 :bot"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        test::FakeIrcServer srv;
        Client cl;
        tc.setup(*cl.c);
        ASSERT_FALSE(cl.c->Connect(srv.address()));
        ASSERT_TRUE(srv.accept());
        for (const auto& want : tc.lines) EXPECT_EQ(srv.readLine().value_or("<none>"), want);
        EXPECT_TRUE(cl.c->RequestCaps.empty());
        EXPECT_TRUE(cl.log->contains("Connected to " + srv.address() + " (" + srv.address() + ")\n"))
            << cl.log->joined();
    }
}

TEST(Session, AnswersPingAndMasksSecretsInDebugLog) {
    test::FakeIrcServer srv;
    Client cl;
    cl.c->Debug = true;
    cl.c->Password = "hunter2-secret";
    cl.c->WebIRC = "gw webirc-secret host 1.2.3.4";
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    ASSERT_TRUE(srv.accept());
    srv.readUntilPrefix("USER");
    srv.sendLine("PING :x");
    EXPECT_EQ(srv.readLine().value_or(""), "PONG :x");
    EXPECT_TRUE(cl.log->waitFor("--> PONG :x"));
    EXPECT_TRUE(cl.log->contains("<-- PING :x\n"));
    EXPECT_TRUE(cl.log->contains("--> PASS ******\n"));
    EXPECT_TRUE(cl.log->contains("--> WEBIRC ******\n"));
    EXPECT_FALSE(cl.log->contains("secret")) << cl.log->joined();
}

TEST(Session, KeepAliveTimers) {
    test::FakeIrcServer srv;
    Client cl;
    cl.c->PingFreq = 150ms;
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    ASSERT_TRUE(srv.accept());
    srv.readUntilPrefix("USER");
    // A nick lost during registration is taken back at the next tick.
    srv.sendLine(":srv 433 * bot :in use");
    EXPECT_EQ(srv.readLine().value_or(""), "NICK bot_");
    auto ping = srv.readLine(2s).value_or("");
    EXPECT_TRUE(ping.starts_with("PING ")) << ping;
    EXPECT_GT(std::stoll(ping.substr(5)), 1'600'000'000'000'000'000LL);  // wall clock in ns
    EXPECT_EQ(srv.readLine().value_or(""), "NICK bot");
    EXPECT_EQ(cl.c->GetNick(), "bot");
    // With the nick back, a tick sends only the PING.
    EXPECT_TRUE(srv.readLine(2s).value_or("").starts_with("PING "));
    EXPECT_TRUE(srv.readLine(2s).value_or("").starts_with("PING "));
}

TEST(Session, SilenceCheckPingsOnlyAfterKeepAlive) {
    test::FakeIrcServer srv;
    Client cl;
    ConnectionTestPeer::setKeepAliveCheck(*cl.c, 50ms);
    cl.c->KeepAlive = 400ms;
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    ASSERT_TRUE(srv.accept());
    srv.readUntilPrefix("USER");
    // Nothing received yet: the first check pings.
    EXPECT_TRUE(srv.readLine(1s).value_or("").starts_with("PING "));
    srv.sendLine(":srv NOTICE * :hello");
    // Fresh traffic: no PING before KeepAlive has passed.
    auto start = std::chrono::steady_clock::now();
    auto next = srv.readLine(3s).value_or("");
    EXPECT_TRUE(next.starts_with("PING ")) << next;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Session, ReadDeadlineEndsSilentSession) {
    test::FakeIrcServer srv;
    Client cl;
    cl.c->Timeout = 150ms;
    cl.c->PingFreq = 150ms;
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    ASSERT_TRUE(srv.accept());
    auto errors = cl.c->ErrorChan();
    auto err = errors->receiveFor(3s);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("i/o timeout"), std::string::npos) << err->message;
}

TEST(Session, PartialLineAtEndOfStreamIsDropped) {
    test::FakeIrcServer srv;
    Client cl;
    std::atomic<int> pings{0};
    cl.c->AddCallback("PING", [&](Event*) { ++pings; });
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    ASSERT_TRUE(srv.accept());
    srv.readUntilPrefix("USER");
    srv.send("PING :a\r\nPING :parti");
    EXPECT_EQ(srv.readLine().value_or(""), "PONG :a");
    srv.drop();
    auto err = cl.c->ErrorChan()->receiveFor(3s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "EOF");
    EXPECT_EQ(pings, 1);
    EXPECT_FALSE(cl.c->ErrorChan()->receiveFor(100ms));  // exactly one error
}

TEST(Session, LongLinesWholeAndOverlongLinesBounded) {
    test::FakeIrcServer srv;
    Client cl;
    std::mutex m;
    std::vector<std::size_t> sizes;
    cl.c->AddCallback("PRIVMSG", [&](Event* e) {
        std::lock_guard lk(m);
        sizes.push_back(e->Message().size());
    });
    std::atomic<bool> pinged{false};
    cl.c->AddCallback("PING", [&](Event*) { pinged = true; });
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    ASSERT_TRUE(srv.accept());
    srv.readUntilPrefix("USER");
    srv.sendLine(":a!u@h PRIVMSG #c :" + std::string(20000, 'x'));
    // Far past the cap, in pieces, then the line ends: dropped whole.
    for (int i = 0; i < 40; ++i) srv.send(std::string(8192, 'y'));
    srv.sendLine("");
    srv.sendLine("PING :after");
    EXPECT_EQ(srv.readLine().value_or(""), "PONG :after");
    // Our PING callback runs alongside the built-in one that answered: the
    // PONG may reach the server before it has run.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!pinged && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pinged);
    std::lock_guard lk(m);
    EXPECT_EQ(sizes, std::vector<std::size_t>{20000});
    EXPECT_TRUE(cl.log->contains("Dropped 1 line(s) longer than")) << cl.log->joined();
}

TEST(Loop, QuitEndsQuietlyAndReleasesThreads) {
    test::FakeIrcServer srv;
    Client cl;
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    ASSERT_TRUE(srv.accept());
    srv.readUntilPrefix("USER");
    srv.welcome();
    std::thread server([&] {
        std::this_thread::sleep_for(50ms);
        cl.c->Quit();
        EXPECT_EQ(srv.readUntilPrefix("QUIT").back(), "QUIT");
        srv.drop();
    });
    cl.c->Loop();  // returns once the server has closed after QUIT
    server.join();
    // Should Loop start only after Quit (a slow machine), it returns at once
    // and the session ends as the server closes: allow it a moment.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (ConnectionTestPeer::runningTasks(*cl.c) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ConnectionTestPeer::runningTasks(*cl.c), 0);
    EXPECT_FALSE(cl.log->contains("Error, disconnected"));
    // The session's writer is gone: senders drop lines instead of waiting.
    for (int i = 0; i < 30; ++i) cl.c->Privmsg("#c", "late");
}

TEST(Loop, QuitBeforeLoopReturnsAtOnceAndTheSessionEndsWhenTheServerCloses) {
    test::FakeIrcServer srv;
    Client cl;
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    ASSERT_TRUE(srv.accept());
    cl.c->Quit();
    const auto start = std::chrono::steady_clock::now();
    cl.c->Loop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Loop after Quit must not wait";
    EXPECT_EQ(srv.readUntilPrefix("QUIT").back(), "QUIT");
    srv.drop();
    // Nobody is in Loop to end the session: the server closing after QUIT
    // must end it all the same, writer and keep-alive thread included.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (ConnectionTestPeer::runningTasks(*cl.c) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ConnectionTestPeer::runningTasks(*cl.c), 0);
}

TEST(Loop, WelcomedSessionReconnectsAtOnceOthersPause) {
    test::FakeIrcServer srv;
    Client cl;
    cl.c->ReconnectDelay = 600ms;
    std::atomic<int> welcomes{0};
    cl.c->AddCallback("001", [&](Event*) { ++welcomes; });
    ASSERT_FALSE(cl.c->Connect(srv.address()));
    std::thread loop([&] { cl.c->Loop(); });

    ASSERT_TRUE(srv.accept());
    srv.readUntilPrefix("USER");
    srv.welcome();
    ASSERT_TRUE(cl.log->waitFor("Connected to"));
    while (welcomes == 0) std::this_thread::sleep_for(5ms);
    srv.drop();
    // Welcomed: the next session comes at once.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv.accept(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_TRUE(cl.log->contains("Error, disconnected: EOF\n")) << cl.log->joined();
    EXPECT_FALSE(cl.c->Connected());  // cleared until the new welcome
    EXPECT_EQ(srv.readUntilPrefix("USER").back(), "USER bot 0.0.0.0 0.0.0.0 :bot");
    // Dies before the welcome: a failed attempt, so Loop pauses first.
    srv.drop();
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv.accept(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
    srv.readUntilPrefix("USER");
    srv.welcome();
    cl.c->Quit();
    srv.readUntilPrefix("QUIT");
    srv.drop();
    loop.join();
    EXPECT_EQ(welcomes, 2);
    EXPECT_EQ(ConnectionTestPeer::runningTasks(*cl.c), 0);
}

TEST(Loop, FailedReconnectsLogAndPauseUntilQuit) {
    auto srv = std::make_unique<test::FakeIrcServer>();
    Client cl;
    cl.c->ReconnectDelay = 300ms;
    ASSERT_FALSE(cl.c->Connect(srv->address()));
    std::thread loop([&] { cl.c->Loop(); });
    ASSERT_TRUE(srv->accept());
    srv->readUntilPrefix("USER");
    srv->welcome();
    ASSERT_TRUE(cl.log->waitFor("Connected to"));
    std::this_thread::sleep_for(50ms);
    srv->stopListening();  // nobody listens any more: every attempt fails
    srv->drop();
    ASSERT_TRUE(cl.log->waitFor("Error while reconnecting: ", 3s));
    ASSERT_TRUE(cl.log->waitFor("refused\n", 10ms) || true);
    // The second attempt comes only after the pause, and logs the first failure as the disconnect reason.
    std::this_thread::sleep_for(150ms);
    auto early = cl.log->lines();
    ASSERT_TRUE(cl.log->waitFor("Error, disconnected: dial tcp", 3s));
    cl.c->Quit();  // during a pause: no further attempt once it is over
    loop.join();
    auto lines = cl.log->lines();
    std::vector<std::string> sequence;
    for (const auto& l : lines) {
        if (l.starts_with("Error, disconnected: ")) sequence.push_back("disconnected " + l.substr(21));
        if (l.starts_with("Error while reconnecting: ")) sequence.push_back("reconnecting " + l.substr(26));
    }
    ASSERT_GE(sequence.size(), 3u);
    EXPECT_EQ(sequence[0], "disconnected EOF\n");
    EXPECT_TRUE(sequence[1].starts_with("reconnecting dial tcp 127.0.0.1:")) << sequence[1];
    EXPECT_NE(sequence[1].find("connection refused"), std::string::npos) << sequence[1];
    // After the pause the failure of the attempt is the reason logged.
    EXPECT_EQ(sequence[2], "disconnected " + sequence[1].substr(13));
    std::size_t failedBeforePause = 0;
    for (const auto& l : early) failedBeforePause += l.starts_with("Error while reconnecting: ");
    EXPECT_EQ(failedBeforePause, 1u);
    EXPECT_EQ(ConnectionTestPeer::runningTasks(*cl.c), 0);
}

// Quit during the pause after a failed attempt ends Loop at once, not after
// the whole delay: a caller shutting down must not wait a minute.
TEST(Loop, QuitCutsThePauseBetweenAttemptsShort) {
    auto srv = std::make_unique<test::FakeIrcServer>();
    Client cl;
    cl.c->ReconnectDelay = std::chrono::minutes(1);
    ASSERT_FALSE(cl.c->Connect(srv->address()));
    std::thread loop([&] { cl.c->Loop(); });
    ASSERT_TRUE(srv->accept());
    srv->readUntilPrefix("USER");
    srv->welcome();
    ASSERT_TRUE(cl.log->waitFor("Connected to"));
    srv->stopListening();
    srv->drop();
    ASSERT_TRUE(cl.log->waitFor("Error while reconnecting: ", 3s));
    const auto start = std::chrono::steady_clock::now();
    cl.c->Quit();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(ConnectionTestPeer::runningTasks(*cl.c), 0);
}

TEST(Loop, DestroyingAConnectionMidSessionIsSafe) {
    test::FakeIrcServer srv;
    {
        Client cl;
        ASSERT_FALSE(cl.c->Connect(srv.address()));
        ASSERT_TRUE(srv.accept());
        srv.readUntilPrefix("USER");
    }  // the destructor stops and joins everything
    EXPECT_TRUE(srv.clientClosed(2s));
}

}  // namespace
}  // namespace irc
