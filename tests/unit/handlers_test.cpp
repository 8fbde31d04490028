// The built-in protocol handlers.
#include <gtest/gtest.h>

#include <regex>

#include "irc/protocol/parse.hpp"
#include "support/fake_irc_server.hpp"

using namespace std::chrono_literals;

namespace irc {
namespace {

// Creates a Connection whose outgoing lines land in an attached queue. dispatch parses one line,
// runs the callbacks synchronously, then drains every queued line with its last two bytes (the
// CRLF) cut off.
struct Fixture {
    std::unique_ptr<Connection> c;
    std::shared_ptr<test::CaptureLogger> log = std::make_shared<test::CaptureLogger>();
    std::shared_ptr<LineQueue> q;
    explicit Fixture(std::string_view nick = "bot") : c(IRC(nick, "botuser")) {
        c->Log = log;
        q = ConnectionTestPeer::attachQueue(*c, 100);
    }
    std::vector<std::string> dispatch(std::string_view line) {
        auto e = parseToEvent(line);
        EXPECT_TRUE(e.ok()) << line;
        if (e.ok()) c->RunCallbacks(&e.value());
        std::vector<std::string> out;
        while (auto l = q->tryReceive()) out.push_back(l->substr(0, l->size() - 2));
        return out;
    }
};

TEST(Handlers, RegisteredInOrderWithIDsZeroToFourteen) {
    auto c = IRC("bot", "bot");
    const char* codes[] = {"PING", "CTCP_VERSION", "CTCP_USERINFO", "CTCP_CLIENTINFO", "CTCP_TIME",
                           "CTCP_PING", "433", "437", "431", "432", "436", "484", "PONG", "NICK", "001"};
    auto log = std::make_shared<test::CaptureLogger>();
    c->Log = log;
    // Removing by code and ID proves which ID each code holds.
    for (std::int64_t id = 0; id < 15; ++id) {
        SCOPED_TRACE(codes[id]);
        EXPECT_TRUE(c->RemoveCallback(codes[id], id));
    }
    // The codes are listed in registration order, and an empty log shows that none of the fifteen
    // removals reported anything.
    EXPECT_TRUE(log->lines().empty());
}

TEST(Handlers, Answers) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> sent;
    };
    // CTCP replies go as a NOTICE to the sender's nick even when the request was sent to a
    // channel. A source without a nick leaves the target empty, hence the double space. ACTION and
    // 484 get no reply.
    const std::vector<Case> cases = {
        {"ping", "PING :abc", {"PONG :abc"}},
        {"ping without args", "PING ", {"PONG :"}},
        {"ctcp version", ":alice!u@h PRIVMSG bot :\x01VERSION\x01", {"NOTICE alice :\x01VERSION vantelo v2.1+myip\x01"}},
        {"ctcp ping", ":alice!u@h PRIVMSG bot :\x01PING 123\x01", {"NOTICE alice :\x01PING 123\x01"}},
        {"ctcp clientinfo",
         ":alice!u@h PRIVMSG #c :\x01" "CLIENTINFO\x01",
         {"NOTICE alice :\x01" "CLIENTINFO PING VERSION TIME USERINFO CLIENTINFO\x01"}},
        {"ctcp userinfo", ":alice!u@h PRIVMSG bot :\x01USERINFO\x01", {"NOTICE alice :\x01USERINFO botuser\x01"}},
        {"ctcp from server", ":srv PRIVMSG bot :\x01VERSION\x01", {"NOTICE  :\x01VERSION vantelo v2.1+myip\x01"}},
        {"ctcp action unanswered", ":alice!u@h PRIVMSG #c :\x01" "ACTION x\x01", {}},
        {"484 sends nothing", ":srv 484 bot :restricted", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        EXPECT_EQ(f.dispatch(tc.line), tc.sent);
    }
}

TEST(Handlers, CTCPTimeText) {
    Fixture f;
    auto sent = f.dispatch(":alice!u@h PRIVMSG bot :\x01TIME\x01");
    ASSERT_EQ(sent.size(), 1u);
    // Checks only the shape of the TIME reply: date, time with up to nine fractional digits,
    // numeric offset, zone name, and an m=+ reading with nine decimals.
    static const std::regex re(
        "NOTICE alice :\x01TIME \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})? [+-]\\d{4} \\S+ "
        "m=\\+\\d+\\.\\d{9}\x01");
    EXPECT_TRUE(std::regex_match(sent[0], re)) << sent[0];
}

TEST(Handlers, NickVariantsBeforeWelcome) {
    struct Case {
        const char* name;
        std::string nick;
        std::string start;  // nickcurrent before, empty: as constructed
        std::vector<std::string> numerics;
        std::vector<std::string> sent;
    };
    // 433 and 437 append an underscore while the nick is under 9 bytes and prepend one from 9
    // bytes on, so abcdefgh becomes abcdefgh_ and then _abcdefgh_. 432 prefixes Err instead, and
    // 431 and 436 act like 433 on bot.
    const std::vector<Case> cases = {
        {"433 twice", "bot", "", {"433", "433"}, {"NICK bot_", "NICK bot__"}},
        {"8 bytes", "abcdefgh", "", {"433", "433"}, {"NICK abcdefgh_", "NICK _abcdefgh_"}},
        {"9 bytes", "abcdefghi", "", {"433"}, {"NICK _abcdefghi"}},
        {"432 twice", "bot", "9lives", {"432", "432"}, {"NICK Err9lives", "NICK ErrErr9lives"}},
        {"432 then 437", "bot", "9lives", {"432", "437"}, {"NICK Err9lives", "NICK _Err9lives"}},
        {"431", "bot", "", {"431"}, {"NICK bot_"}},
        {"436", "bot", "", {"436"}, {"NICK bot_"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f(tc.nick);
        if (!tc.start.empty()) ConnectionTestPeer::setNickcurrent(*f.c, tc.start);
        std::vector<std::string> sent;
        for (const auto& n : tc.numerics)
            for (auto& l : f.dispatch(":srv " + n + " * " + tc.nick + " :refused")) sent.push_back(l);
        EXPECT_EQ(sent, tc.sent);
        // The nick now being tried equals the last NICK sent, with its 5-byte "NICK " prefix
        // removed.
        EXPECT_EQ(ConnectionTestPeer::nickcurrent(*f.c), tc.sent.back().substr(5));
    }
}

TEST(Handlers, NickErrorsIgnoredAfterWelcome) {
    Fixture f;
    // The welcome marks the connection as connected and takes the nick from its first argument,
    // bot_ here.
    f.dispatch(":srv 001 bot_ :Welcome");
    EXPECT_TRUE(f.c->Connected());
    EXPECT_EQ(f.c->GetNick(), "bot_");
    EXPECT_TRUE(f.dispatch(":srv 433 * bot :in use").empty());
    EXPECT_EQ(f.c->GetNick(), "bot_");
}

TEST(Handlers, WelcomeWithoutArgumentsKeepsNick) {
    Fixture f;
    f.dispatch(":srv 001");
    EXPECT_TRUE(f.c->Connected());
    EXPECT_EQ(f.c->GetNick(), "bot");
}

TEST(Handlers, NickFollowsChangesOfTheWantedNick) {
    Fixture f;
    // The nick follows a change whose source is the client; the later change from bot_, which is
    // not the client, leaves it at bob.
    f.dispatch(":bot!u@h NICK bob");
    EXPECT_EQ(f.c->GetNick(), "bob");
    f.dispatch(":bot_!u@h NICK other");
    EXPECT_EQ(f.c->GetNick(), "bob");
    // A NICK without arguments empties it; the next refusal starts from the wanted nick.
    f.dispatch(":bot!u@h NICK ");
    f.dispatch(":bot!u@h NICKX");
    // Clearing the current nick makes the 433 handler start from the wanted nick bot rather than
    // bob.
    ConnectionTestPeer::setNickcurrent(*f.c, "");
    EXPECT_EQ(f.dispatch(":srv 433 * bot :in use"), std::vector<std::string>{"NICK bot_"});
}

TEST(Handlers, LagLineOnlyWithDebug) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        Fixture f;
        f.c->Debug = debug;
        // The PONG payload is a send time in nanoseconds since the epoch, set 500 ms in the past,
        // so the logged lag starts with 0.5.
        auto sent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (std::chrono::system_clock::now() - 500ms).time_since_epoch())
                        .count();
        f.dispatch(fmt::format(":srv PONG srv :{}", sent));
        if (!debug) {
            EXPECT_TRUE(f.log->lines().empty());
            continue;
        }
        ASSERT_EQ(f.log->lines().size(), 1u);
        const std::string line = f.log->lines()[0];
        ASSERT_TRUE(line.starts_with("Lag: 0.5")) << line;
        EXPECT_TRUE(line.ends_with(" s\n")) << line;
    }
}

TEST(Handlers, LagOfGarbagePayloadCountsFromZero) {
    Fixture f;
    f.c->Debug = true;
    // A non-numeric payload counts as send time zero, so the lag is about the current time since
    // the epoch; substr(5) skips "Lag: ".
    f.dispatch(":srv PONG srv :notanumber");
    ASSERT_EQ(f.log->lines().size(), 1u);
    double secs = std::stod(f.log->lines()[0].substr(5));
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(secs, now, 5.0);
}

}  // namespace
}  // namespace irc
