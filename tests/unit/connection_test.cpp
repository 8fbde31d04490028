// Construction, defaults and the line-queuing operations.
#include <gtest/gtest.h>

#include "support/fake_irc_server.hpp"

using namespace std::chrono_literals;

namespace irc {
namespace {

// Takes every line queued so far without blocking; the loop stops when tryReceive finds the queue
// empty.
std::vector<std::string> drain(LineQueue& q) {
    std::vector<std::string> out;
    while (auto l = q.tryReceive()) out.push_back(*l);
    return out;
}

// IRC returns null instead of a Connection when the nick or the user is empty.
TEST(Connection, RefusesEmptyNickOrUser) {
    EXPECT_EQ(IRC("", "bot"), nullptr);
    EXPECT_EQ(IRC("bot", ""), nullptr);
    EXPECT_NE(IRC("bot", "bot"), nullptr);
}

TEST(Connection, DefaultsAfterConstruction) {
    auto c = IRC("bot", "bot");
    ASSERT_TRUE(c);
    EXPECT_EQ(ConnectionTestPeer::nickcurrent(*c), "bot");
    EXPECT_EQ(c->GetNick(), "bot");
    EXPECT_EQ(c->Version, "vantelo v2.1+myip");
    EXPECT_EQ(c->SASLMech, "PLAIN");
    EXPECT_EQ(c->Timeout, 1min);
    EXPECT_EQ(c->PingFreq, 15min);
    EXPECT_EQ(c->KeepAlive, 4min);
    EXPECT_EQ(c->CallbackTimeout, 0ns);
    EXPECT_TRUE(c->QuitMessage.empty());
    EXPECT_FALSE(c->UseTLS);
    EXPECT_FALSE(c->UseSASL);
    EXPECT_FALSE(c->Debug);
    EXPECT_TRUE(c->Log);
    EXPECT_EQ(c->ErrorChan(), nullptr);  // no session yet
    EXPECT_FALSE(ConnectionTestPeer::endGiven(*c));
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(ConnectionTestPeer::idCounter(*c), 15);
    // The fifteen built-in handlers hold IDs 0 to 14, so ours start at 15.
    EXPECT_EQ(c->AddCallback("PRIVMSG", [](Event*) {}), 15);
    EXPECT_EQ(c->AddCallback("366", [](Event*) {}), 16);
}

// Each case must queue exactly one line, with CR LF appended. CR, LF and NUL inside arguments each
// become a space, so "a\r\nb" yields two spaces and a target or channel cannot carry a second
// command.
TEST(Connection, QueuedLines) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> call;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"SendRaw", [](Connection& c) { c.SendRaw("PING x"); }, "PING x\r\n"},
        {"SendRawf %s", [](Connection& c) { c.SendRawf("NICK %s", "bot_"); }, "NICK bot_\r\n"},
        {"SendRawf %d", [](Connection& c) { c.SendRawf("PING %d", 42); }, "PING 42\r\n"},
        {"Privmsg", [](Connection& c) { c.Privmsg("#c", "hi"); }, "PRIVMSG #c :hi\r\n"},
        {"Privmsg empty", [](Connection& c) { c.Privmsg("#c", ""); }, "PRIVMSG #c :\r\n"},
        {"Privmsg CR LF", [](Connection& c) { c.Privmsg("#c", "a\r\nb"); }, "PRIVMSG #c :a  b\r\n"},
        {"Privmsg NUL", [](Connection& c) { c.Privmsg("#c", std::string("a\0b", 3)); }, "PRIVMSG #c :a b\r\n"},
        {"Privmsg target", [](Connection& c) { c.Privmsg("#c\r\nQUIT", "x"); }, "PRIVMSG #c  QUIT :x\r\n"},
        {"Join", [](Connection& c) { c.Join("#c"); }, "JOIN #c\r\n"},
        {"Join injection", [](Connection& c) { c.Join("#c\nPRIVMSG x :y"); }, "JOIN #c PRIVMSG x :y\r\n"},
        {"Notice", [](Connection& c) { c.Notice("#c", "n"); }, "NOTICE #c :n\r\n"},
        {"Action", [](Connection& c) { c.Action("#c", "waves"); }, "PRIVMSG #c :\x01" "ACTION waves\x01\r\n"},
        {"Part", [](Connection& c) { c.Part("#c"); }, "PART #c\r\n"},
        {"Kick", [](Connection& c) { c.Kick("#c", "n", "bye"); }, "KICK #c n :bye\r\n"},
        {"Quit", [](Connection& c) { c.Quit(); }, "QUIT\r\n"},
        {"Quit message",
         [](Connection& c) {
             c.QuitMessage = "bye";
             c.Quit();
         },
         "QUIT :bye\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = IRC("bot", "bot");
        // Gives the Connection a send queue without any network session, so the queued lines can
        // be read back directly.
        auto q = ConnectionTestPeer::attachQueue(*c);
        tc.call(*c);
        EXPECT_EQ(drain(*q), std::vector<std::string>{tc.line});
    }
}

// Without a session, a queued line is dropped instead of waiting, yet Quit still marks the
// Connection as quitting.
TEST(Connection, QueuingWithoutSessionDropsTheLine) {
    auto c = IRC("bot", "bot");
    c->Privmsg("#c", "hi");  // must neither block nor crash
    c->Quit();
    EXPECT_TRUE(ConnectionTestPeer::quitting(*c));
}

// Quit does not check whether QUIT was already queued: each call queues its own line.
TEST(Connection, QuitTwiceQueuesTwoLines) {
    auto c = IRC("bot", "bot");
    auto q = ConnectionTestPeer::attachQueue(*c);
    c->Quit();
    c->Quit();
    EXPECT_EQ(drain(*q), (std::vector<std::string>{"QUIT\r\n", "QUIT\r\n"}));
    EXPECT_TRUE(ConnectionTestPeer::quitting(*c));
}

// With capacity 2, "a" and "b" fill the queue, so the third SendRaw blocks. Closing the queue
// releases it and drops "c", which is why drain finds only two lines.
TEST(Connection, SenderWaitsOnFullQueueAndDropsWhenClosed) {
    auto c = IRC("bot", "bot");
    auto q = ConnectionTestPeer::attachQueue(*c, 2);
    c->SendRaw("a");
    c->SendRaw("b");
    std::atomic<bool> sent{false};
    std::thread t([&] {
        c->SendRaw("c");
        sent = true;
    });
    // Gives the thread time to reach its blocked send before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent);  // full: the sender waits
    q->close();          // what the writer does when it ends
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(drain(*q), (std::vector<std::string>{"a\r\n", "b\r\n"}));
}

}  // namespace
}  // namespace irc
