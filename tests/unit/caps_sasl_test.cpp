// Capability negotiation and SASL against a scripted server.
#include <gtest/gtest.h>

#include <future>

#include "support/fake_irc_server.hpp"

using namespace std::chrono_literals;

namespace irc {

// Free functions tested directly by the first two tests; plainResponse below also uses
// base64Encode to build the lines the scripts expect.
bool listContains(std::string_view list, std::string_view item);
std::string base64Encode(std::string_view data);

namespace {

// One exchange of a script, played in order by the loop in NegotiationScripts; a '.' step passes
// only if no line arrives within 150ms.
struct Step {
    char dir;  // '<' the client must send this line, '>' the server sends it, '.' client sends nothing more for a while
    std::string line;
};

// A scripted negotiation and what must hold after it; acknowledged is the exact value
// AcknowledgedCaps must have, empty when the server never sent an ACK.
struct Case {
    const char* name;
    std::string mech;
    std::string login, password;
    std::vector<Step> script;
    std::optional<std::string> error;  // Connect's error; nothing: success
    std::vector<std::string> acknowledged;
};

// Builds the PLAIN reply: the login twice and then the password, separated by NUL bytes,
// base64-encoded behind "AUTHENTICATE ". For login "L" and an empty password the raw bytes are
// "L\0L\0", four bytes, whose encoding the Base64 test checks and the "plain empty password" case
// expects.
std::string plainResponse(std::string login, std::string password) {
    std::string m = login;
    m.push_back('\0');
    m += login;
    m.push_back('\0');
    m += password;
    return "AUTHENTICATE " + base64Encode(m);
}

// Only whole space-separated tokens match, with case kept: "SASL" and "sasl=PLAIN" fail, while
// runs of spaces before or between tokens are skipped.
TEST(Caps, ListContains) {
    EXPECT_TRUE(listContains(" sasl ", "sasl"));
    EXPECT_TRUE(listContains("multi-prefix sasl", "sasl"));
    EXPECT_FALSE(listContains("SASL", "sasl"));
    EXPECT_FALSE(listContains("sasl=PLAIN", "sasl"));
    EXPECT_FALSE(listContains("", "sasl"));
    EXPECT_TRUE(listContains("a  sasl", "sasl"));
}

TEST(Caps, Base64) {
    // The explicit length keeps the embedded NUL bytes, which a plain C-string constructor would
    // cut off at the first one.
    EXPECT_EQ(base64Encode(std::string("jilles\0jilles\0sesame", 20)), "amlsbGVzAGppbGxlcwBzZXNhbWU=");
    EXPECT_EQ(base64Encode(std::string("L\0L\0", 4)), "TABMAA==");
    EXPECT_EQ(base64Encode(""), "");
    // Long credentials stay one line: no wrapping inside the encoding.
    EXPECT_EQ(base64Encode(std::string(600, 'a')).find('\n'), std::string::npos);
}

// Each case runs Connect on its own thread while this thread plays the server from the script.
// Afterwards it checks Connect's error, the acknowledged caps, that every negotiation handler was
// removed, and that the password never reached the log.
TEST(Caps, NegotiationScripts) {
    // The usual LS reply, offering sasl among other capabilities.
    const std::string ok = "CAP * LS :multi-prefix sasl";
    const std::vector<Case> cases = {
        {"plain success",
         "PLAIN", "jilles", "sesame",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', ":srv CAP * ACK :sasl "},
          {'<', "AUTHENTICATE PLAIN"}, {'>', "AUTHENTICATE +"}, {'<', plainResponse("jilles", "sesame")},
          {'>', ":srv 900 * * jilles :You are now logged in"}, {'>', ":srv 903 * :SASL authentication successful"},
          {'<', "CAP END"}, {'<', "NICK bot"}, {'<', "USER bot 0.0.0.0 0.0.0.0 :bot"}},
         std::nullopt, {"sasl"}},
        {"plain empty password",
         "PLAIN", "L", "",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', "CAP * ACK :sasl"},
          {'<', "AUTHENTICATE PLAIN"}, {'>', "AUTHENTICATE +"}, {'<', "AUTHENTICATE TABMAA=="},
          {'>', ":srv 903 * :ok"}, {'<', "CAP END"}, {'<', "NICK bot"}},
         std::nullopt, {"sasl"}},
        {"external",
         "EXTERNAL", "", "",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', "CAP * ACK :sasl"},
          {'<', "AUTHENTICATE EXTERNAL"}, {'>', "AUTHENTICATE +"}, {'<', "AUTHENTICATE +"},
          {'>', ":srv 903 * :ok"}, {'<', "CAP END"}, {'<', "NICK bot"}},
         std::nullopt, {"sasl"}},
        {"lower-case mechanism refused",
         "plain", "u", "p",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', "CAP * ACK :sasl"}, {'.', ""}},
         "only PLAIN and EXTERNAL supported", {"sasl"}},
        {"sasl with a value does not match",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'>', "CAP * LS :sasl=PLAIN"}, {'.', ""}},
         "no SASL capability sasl=PLAIN", {}},
        {"no sasl offered",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'>', "CAP * LS :multi-prefix"}, {'.', ""}},
         "no SASL capability multi-prefix", {}},
        {"nak times out",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', "CAP * NAK :sasl"}, {'.', ""}},
         "SASL setup timed out. Does the server support SASL?", {}},
        {"silence times out",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'.', ""}},
         "SASL setup timed out. Does the server support SASL?", {}},
        {"lower-case subcommand ignored",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'>', "CAP * ls :sasl"}, {'.', ""}},
         "SASL setup timed out. Does the server support SASL?", {}},
        {"multi-line LS ignored",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'>', "CAP * LS * :sasl"}, {'.', ""}},
         "SASL setup timed out. Does the server support SASL?", {}},
        {"904 sends CAP END then QUIT",
         "PLAIN", "u", "wrong",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', "CAP * ACK :sasl"},
          {'<', "AUTHENTICATE PLAIN"}, {'>', "AUTHENTICATE +"}, {'<', plainResponse("u", "wrong")},
          {'>', ":srv 904 bot :SASL authentication failed"}, {'<', "CAP END"}, {'<', "QUIT"}},
         "SASL authentication failed", {"sasl"}},
        {"904 without text",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', "CAP * ACK :sasl"},
          {'<', "AUTHENTICATE PLAIN"}, {'>', ":srv 904"}, {'<', "CAP END"}, {'<', "QUIT"}},
         "SASL authentication failed (904)", {"sasl"}},
        {"901 with an empty text",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', "CAP * ACK :sasl"},
          {'<', "AUTHENTICATE PLAIN"}, {'>', ":srv 901 bot :"}, {'<', "CAP END"}, {'<', "QUIT"}},
         "SASL authentication failed (901)", {"sasl"}},
        {"902 nick locked",
         "PLAIN", "u", "p",
         {{'<', "CAP LS"}, {'>', ok}, {'<', "CAP REQ :sasl"}, {'>', "CAP * ACK :sasl"},
          {'<', "AUTHENTICATE PLAIN"}, {'>', ":srv 902 bot :You must use a nick assigned to you"},
          {'<', "CAP END"}, {'<', "QUIT"}},
         "You must use a nick assigned to you", {"sasl"}},
    };
    // Each case gets a fresh server, client and logger, so nothing carries over between cases.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        test::FakeIrcServer srv;
        auto c = IRC("bot", "bot");
        auto log = std::make_shared<test::CaptureLogger>();
        c->Log = log;
        c->UseSASL = true;
        c->SASLMech = tc.mech;
        c->SASLLogin = tc.login;
        c->SASLPassword = tc.password;
        // Shortens the wait for capability replies to 300ms, so the time-out cases end quickly;
        // the 150ms silence checks fit inside it.
        ConnectionTestPeer::setCapWait(*c, 300ms);
        // Connect blocks for the whole negotiation, so it runs asynchronously. The reference
        // capture is sound because result.get() below is reached before c and srv go out of scope.
        auto result = std::async(std::launch::async, [&] { return c->Connect(srv.address()); });
        ASSERT_TRUE(srv.accept());
        for (const auto& step : tc.script) {
            // When no line arrives, the placeholder text can match no scripted line, so the
            // expectation fails and shows what was missing.
            if (step.dir == '<') EXPECT_EQ(srv.readLine().value_or("<nothing>"), step.line);
            else if (step.dir == '>') srv.sendLine(step.line);
            else EXPECT_EQ(srv.readLine(150ms), std::nullopt);  // no further line
        }
        // Waits for Connect to finish, either by completing the script or by running into the
        // 300ms capability wait.
        auto err = result.get();
        if (tc.error) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message, *tc.error);
            // A failed attempt leaves no thread behind and closes its link.
            EXPECT_EQ(ConnectionTestPeer::runningTasks(*c), 0);
            EXPECT_TRUE(srv.clientClosed(2s));
        } else {
            EXPECT_FALSE(err) << err->message;
        }
        EXPECT_EQ(c->AcknowledgedCaps, tc.acknowledged);
        // In every case, successful or not, the requested list holds exactly "sasl".
        EXPECT_EQ(c->RequestCaps, std::vector<std::string>{"sasl"});
        // Every handler of the negotiation is gone again.
        for (const char* code : {"CAP", "AUTHENTICATE", "901", "902", "903", "904"})
            EXPECT_EQ(ConnectionTestPeer::callbackCount(*c, code), 0u) << code;
        // An empty password cannot be searched for in a useful way, so a two-byte sequence that no
        // log line contains is searched for instead.
        EXPECT_FALSE(log->contains(tc.password.empty() ? "\x01\x02" : tc.password)) << log->joined();
    }
}

// The six SASL handlers take consecutive IDs in this order. They start at 15 because construction
// has already used IDs 0 to 14 for the built-in handlers.
TEST(Caps, SASLHandlersRegisteredInOrder) {
    auto c = IRC("bot", "bot");
    auto q = std::make_shared<sync::BoundedQueue<SASLResult>>(1);
    auto ids = ConnectionTestPeer::setupSASLCallbacks(*c, q);
    std::vector<CallbackID> want = {{"CAP", 15}, {"AUTHENTICATE", 16}, {"901", 17},
                                    {"902", 18}, {"903", 19}, {"904", 20}};
    EXPECT_EQ(ids, want);
}

TEST(Caps, LateResultsNeverBlockHandlers) {
    // A 903 after negotiation is over, and a flood of ACKs, must not hold a callback thread.
    test::FakeIrcServer srv;
    auto c = IRC("bot", "bot");
    c->Log = std::make_shared<test::CaptureLogger>();
    c->UseSASL = true;
    c->SASLLogin = "u";
    c->SASLPassword = "p";
    ConnectionTestPeer::setCapWait(*c, 300ms);
    auto result = std::async(std::launch::async, [&] { return c->Connect(srv.address()); });
    ASSERT_TRUE(srv.accept());
    // Discards "CAP LS" unchecked.
    srv.readLine();
    srv.sendLine("CAP * LS :sasl");
    // Discards the capability request unchecked.
    srv.readLine();
    srv.sendLine("CAP * ACK :sasl sasl sasl sasl");
    // Discards "AUTHENTICATE PLAIN". The server then skips the "+" challenge and reports success
    // twice.
    srv.readLine();
    srv.sendLine(":srv 903 * :ok");
    srv.sendLine(":srv 903 * :ok again");
    ASSERT_FALSE(result.get());
    // readUntilPrefix collects lines up to and including USER; registration completes despite the
    // extra 903 and the repeated ACK tokens.
    EXPECT_EQ(srv.readUntilPrefix("USER").back(), "USER bot 0.0.0.0 0.0.0.0 :bot");
    srv.sendLine("PING :still-reading");
    // A reply to this PING shows that the reader is still dispatching after the late results.
    EXPECT_EQ(srv.readLine().value_or(""), "PONG :still-reading");
}

}  // namespace
}  // namespace irc
