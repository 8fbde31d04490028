// The notifier's optional settings: parsing and validation tables, message
// splitting and pacing, and whole runs against the scripted server for
// several channels, keys, NOTICE, plain TCP and the refusals a server reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "integration/subprocess.hpp"
#include "notify/notify.hpp"
#include "support/fake_irc_server.hpp"

using namespace std::chrono_literals;

namespace {

using irc_test::Subprocess;
using irc_test::TempDir;

// ---------------------------------------------------------------- parsing

using Env = std::map<std::string, std::string>;

// Adapts the map to the lookup readSettings expects: a name not in the map yields nullopt, while a
// name mapped to "" yields an empty string, which leaves readSettings to decide whether empty
// means unset.
std::variant<irc_notify::Settings, irc_notify::SettingsError> parse(const Env& env) {
    return irc_notify::readSettings([&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Starts from the three variables these cases need and lets extra add or overwrite entries, so
// base({{"PLUGIN_IRC_CHANNEL", "#a,#b"}}) keeps the nick and message but replaces "#c".
Env base(Env extra = {}) {
    Env env{{"PLUGIN_IRC_CHANNEL", "#c"}, {"PLUGIN_IRC_NICK", "n"}, {"PLUGIN_IRC_MSG", "m"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

TEST(NotifySettings, BooleansAcceptSixSpellingsInAnyCase) {
    // Accepted spellings are true/1/yes and false/0/no in any letter case; anything else,
    // including an empty string, a leading blank, "on" or "y", gives nullopt rather than false.
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"true", true},   {"TRUE", true},   {"True", true},   {"1", true},       {"yes", true},
        {"YeS", true},    {"false", false}, {"FALSE", false}, {"0", false},      {"no", false},
        {"NO", false},    {"", std::nullopt}, {"on", std::nullopt}, {"2", std::nullopt}, {"truee", std::nullopt},
        {" true", std::nullopt}, {"y", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(irc_notify::parseBool(text), want);
    }
}

// With only the three needed variables set, every optional setting must take its default.
TEST(NotifySettings, DefaultsKeepTheOriginalBehaviour) {
    auto r = parse(base());
    ASSERT_TRUE(std::holds_alternative<irc_notify::Settings>(r));
    const auto& s = std::get<irc_notify::Settings>(r);
    EXPECT_EQ(s.server, "irc.libera.chat:6697");
    EXPECT_TRUE(s.tls);
    EXPECT_FALSE(s.notice);
    EXPECT_FALSE(s.multiline);
    EXPECT_FALSE(s.debug);
    EXPECT_EQ(s.saslMechanism, "");
    EXPECT_EQ(s.caFile, "");
    EXPECT_EQ(s.channels, std::vector<std::string>{"#c"});
    // One empty key per channel, so keys stays as long as channels.
    EXPECT_EQ(s.keys, std::vector<std::string>{""});
    EXPECT_EQ(s.timeout, std::chrono::minutes(5));
}

TEST(NotifySettings, ValidValues) {
    TempDir tmp;
    const std::string pem = tmp.file("x.pem");
    // These cases only need the file to exist and be readable.
    std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
    struct Case {
        const char* name;
        Env env;
        // Runs only when parsing succeeds; each lambda checks just the fields its case sets.
        std::function<void(const irc_notify::Settings&)> check;
    };
    const std::vector<Case> cases = {
        {"plain TCP", base({{"PLUGIN_IRC_TLS", "No"}}), [](auto& s) { EXPECT_FALSE(s.tls); }},
        {"empty variable is unset", base({{"PLUGIN_IRC_TLS", ""}, {"PLUGIN_IRC_NOTICE", ""}}),
         [](auto& s) {
             EXPECT_TRUE(s.tls);
             EXPECT_FALSE(s.notice);
         }},
        {"notice, multiline, debug", base({{"PLUGIN_IRC_NOTICE", "1"}, {"PLUGIN_IRC_MULTILINE", "yes"}, {"PLUGIN_IRC_DEBUG", "TRUE"}}),
         [](auto& s) {
             EXPECT_TRUE(s.notice);
             EXPECT_TRUE(s.multiline);
             EXPECT_TRUE(s.debug);
         }},
        {"CA file", base({{"PLUGIN_IRC_CA_FILE", pem}}), [&](auto& s) { EXPECT_EQ(s.caFile, pem); }},
        {"SASL PLAIN by default", base({{"PLUGIN_IRC_SASL_LOGIN", "acc"}, {"PLUGIN_IRC_SASL_PASSWORD", "pw"}}),
         [](auto& s) {
             EXPECT_EQ(s.saslMechanism, "PLAIN");
             EXPECT_EQ(s.saslLogin, "acc");
             EXPECT_EQ(s.saslPassword, "pw");
         }},
        {"SASL EXTERNAL, key defaults to the certificate file",
         base({{"PLUGIN_IRC_SASL_MECHANISM", "external"}, {"PLUGIN_IRC_TLS_CERT", pem}}),
         [&](auto& s) {
             EXPECT_EQ(s.saslMechanism, "EXTERNAL");
             EXPECT_EQ(s.certFile, pem);
             EXPECT_EQ(s.keyFile, "");
         }},
        {"several channels", base({{"PLUGIN_IRC_CHANNEL", "#a,#b,&c"}}),
         [](auto& s) {
             EXPECT_EQ(s.channels, (std::vector<std::string>{"#a", "#b", "&c"}));
             EXPECT_EQ(s.keys, (std::vector<std::string>{"", "", ""}));
         }},
        {"one key for every channel", base({{"PLUGIN_IRC_CHANNEL", "#a,#b"}, {"PLUGIN_IRC_CHANNEL_KEY", "k"}}),
         [](auto& s) { EXPECT_EQ(s.keys, (std::vector<std::string>{"k", "k"})); }},
        {"one key per channel", base({{"PLUGIN_IRC_CHANNEL", "#a,#b"}, {"PLUGIN_IRC_CHANNEL_KEY", ",kb"}}),
         [](auto& s) { EXPECT_EQ(s.keys, (std::vector<std::string>{"", "kb"})); }},
        {"timeout", base({{"PLUGIN_IRC_TIMEOUT", "90s"}}), [](auto& s) { EXPECT_EQ(s.timeout, 90s); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = parse(tc.env);
        // A parse error fails the case with both the message and the missing name, then moves on
        // so the remaining cases still run.
        if (auto* e = std::get_if<irc_notify::SettingsError>(&r)) {
            ADD_FAILURE() << e->message << e->missing;
            continue;
        }
        tc.check(std::get<irc_notify::Settings>(r));
    }
}

TEST(NotifySettings, MalformedValuesNameTheVariableWithoutEchoingIt) {
    TempDir tmp;
    const std::string pem = tmp.file("x.pem");
    std::ofstream(pem) << "x";
    // Every case puts this value, or a path containing it, into the variable under test, so the
    // message can be searched for it afterwards.
    const std::string secret = "s3cr3t-VALUE";
    struct Case {
        Env env;
        std::string message;
    };
    // Covers bad booleans and durations, files that are missing or are a directory, file settings
    // that need TLS or a companion file, SASL mechanisms and credential pairs, channel lists with
    // empty names, blanks or names differing only in letter case, keys with blanks or a count that
    // is neither one nor one per channel, and a multiline message made only of line breaks.
    const std::vector<Case> cases = {
        {base({{"PLUGIN_IRC_TLS", secret}}), "Error: PLUGIN_IRC_TLS is not a boolean (true/false, 1/0, yes/no)"},
        {base({{"PLUGIN_IRC_NOTICE", secret}}), "Error: PLUGIN_IRC_NOTICE is not a boolean (true/false, 1/0, yes/no)"},
        {base({{"PLUGIN_IRC_MULTILINE", secret}}),
         "Error: PLUGIN_IRC_MULTILINE is not a boolean (true/false, 1/0, yes/no)"},
        {base({{"PLUGIN_IRC_DEBUG", secret}}), "Error: PLUGIN_IRC_DEBUG is not a boolean (true/false, 1/0, yes/no)"},
        {base({{"PLUGIN_IRC_TIMEOUT", secret}}),
         "Error: PLUGIN_IRC_TIMEOUT is not a positive duration such as \"90s\" or \"5m\""},
        {base({{"PLUGIN_IRC_CA_FILE", "/nonexistent/" + secret}}), "Error: PLUGIN_IRC_CA_FILE is not a readable file"},
        {base({{"PLUGIN_IRC_CA_FILE", tmp.path().string()}}), "Error: PLUGIN_IRC_CA_FILE is not a readable file"},
        {base({{"PLUGIN_IRC_CA_FILE", pem}, {"PLUGIN_IRC_TLS", "false"}}),
         "Error: PLUGIN_IRC_CA_FILE needs TLS (PLUGIN_IRC_TLS is false)"},
        {base({{"PLUGIN_IRC_TLS_CERT", "/nonexistent/" + secret}}), "Error: PLUGIN_IRC_TLS_CERT is not a readable file"},
        {base({{"PLUGIN_IRC_TLS_CERT", pem}, {"PLUGIN_IRC_TLS_KEY", "/nonexistent/" + secret}}),
         "Error: PLUGIN_IRC_TLS_KEY is not a readable file"},
        {base({{"PLUGIN_IRC_TLS_KEY", pem}}), "Error: PLUGIN_IRC_TLS_KEY needs PLUGIN_IRC_TLS_CERT"},
        {base({{"PLUGIN_IRC_SASL_MECHANISM", secret}}), "Error: PLUGIN_IRC_SASL_MECHANISM must be PLAIN or EXTERNAL"},
        {base({{"PLUGIN_IRC_SASL_LOGIN", secret}}), "Error: PLUGIN_IRC_SASL_PASSWORD is required for SASL PLAIN"},
        {base({{"PLUGIN_IRC_SASL_PASSWORD", secret}}), "Error: PLUGIN_IRC_SASL_LOGIN is required for SASL PLAIN"},
        {base({{"PLUGIN_IRC_SASL_MECHANISM", "PLAIN"}}), "Error: PLUGIN_IRC_SASL_LOGIN is required for SASL PLAIN"},
        {base({{"PLUGIN_IRC_SASL_MECHANISM", "EXTERNAL"}}),
         "Error: PLUGIN_IRC_SASL_MECHANISM EXTERNAL needs PLUGIN_IRC_TLS_CERT"},
        {base({{"PLUGIN_IRC_SASL_MECHANISM", "EXTERNAL"}, {"PLUGIN_IRC_TLS", "0"}}),
         "Error: PLUGIN_IRC_SASL_MECHANISM EXTERNAL needs TLS (PLUGIN_IRC_TLS is false)"},
        {base({{"PLUGIN_IRC_CHANNEL", "#a,,#b"}}),
         "Error: PLUGIN_IRC_CHANNEL must be channel names separated by commas, without blanks"},
        {base({{"PLUGIN_IRC_CHANNEL", "#a, #b"}}),
         "Error: PLUGIN_IRC_CHANNEL must be channel names separated by commas, without blanks"},
        {base({{"PLUGIN_IRC_CHANNEL", "#a,"}}),
         "Error: PLUGIN_IRC_CHANNEL must be channel names separated by commas, without blanks"},
        {base({{"PLUGIN_IRC_CHANNEL", "#Ab,#aB"}}), "Error: PLUGIN_IRC_CHANNEL names a channel twice"},
        {base({{"PLUGIN_IRC_CHANNEL_KEY", "two words"}}),
         "Error: PLUGIN_IRC_CHANNEL_KEY must not contain blanks or control characters"},
        {base({{"PLUGIN_IRC_CHANNEL", "#a,#b,#c"}, {"PLUGIN_IRC_CHANNEL_KEY", "k1,k2"}}),
         "Error: PLUGIN_IRC_CHANNEL_KEY must be one key, or one per channel of PLUGIN_IRC_CHANNEL (comma-separated)"},
        {base({{"PLUGIN_IRC_MULTILINE", "true"}, {"PLUGIN_IRC_MSG", "\n\r\n"}}), "Error: PLUGIN_IRC_MSG has no text to post"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.message);
        auto r = parse(tc.env);
        auto* e = std::get_if<irc_notify::SettingsError>(&r);
        ASSERT_NE(e, nullptr);
        // An empty missing field marks a malformed value, as opposed to a required variable that
        // is absent.
        EXPECT_EQ(e->missing, "");
        EXPECT_EQ(e->message, tc.message);
        // The value must not appear in the message, even where it sits inside a path.
        EXPECT_EQ(e->message.find(secret), std::string::npos);
    }
}

TEST(NotifySettings, RequiredSettingsStillStopFirstInOrder) {
    // TLS is malformed and both the channel and the nick are absent, yet the first absent required
    // variable, the channel, is what gets reported.
    auto r = parse({{"PLUGIN_IRC_TLS", "bogus"}, {"PLUGIN_IRC_MSG", "m"}});
    ASSERT_TRUE(std::holds_alternative<irc_notify::SettingsError>(r));
    EXPECT_EQ(std::get<irc_notify::SettingsError>(r).missing, "PLUGIN_IRC_CHANNEL");
}

// Runs the built program: a malformed setting must end it with exit status 2, the message on
// standard output and nothing on standard error.
TEST(NotifySettingsProgram, MalformedSettingExitsTwoWithoutEcho) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PLUGIN_IRC_TLS=maybe-secret", "Error: PLUGIN_IRC_TLS is not a boolean (true/false, 1/0, yes/no)\n"},
        {"PLUGIN_IRC_CA_FILE=/nonexistent/maybe-secret", "Error: PLUGIN_IRC_CA_FILE is not a readable file\n"},
        {"PLUGIN_IRC_SASL_MECHANISM=maybe-secret", "Error: PLUGIN_IRC_SASL_MECHANISM must be PLAIN or EXTERNAL\n"},
    };
    for (const auto& [var, out] : cases) {
        SCOPED_TRACE(var);
        // The server address is given explicitly; each run is expected to stop at the settings
        // check with the error shown.
        Subprocess p({IRC_NOTIFY_BIN}, {"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n", "PLUGIN_IRC_MSG=m",
                                        "PLUGIN_IRC_SERVER=127.0.0.1:1", var});
        auto r = p.wait(5s);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(NotifySettingsProgram, HelpListsEverySettingAndVersionIsTheProjects) {
    Subprocess help({IRC_NOTIFY_BIN, "--help"});
    auto h = help.wait(5s);
    EXPECT_EQ(h.exit_code, 0);
    // Each setting's name, the example heading and the default server must appear somewhere in the
    // help text.
    for (const char* name :
         {"PLUGIN_IRC_SERVER", "PLUGIN_IRC_CHANNEL", "PLUGIN_IRC_NICK", "PLUGIN_IRC_PASSWORD", "PLUGIN_IRC_MSG",
          "PLUGIN_IRC_TIMEOUT", "PLUGIN_IRC_TLS", "PLUGIN_IRC_CA_FILE", "PLUGIN_IRC_TLS_CERT", "PLUGIN_IRC_TLS_KEY",
          "PLUGIN_IRC_SASL_LOGIN", "PLUGIN_IRC_SASL_PASSWORD", "PLUGIN_IRC_SASL_MECHANISM", "PLUGIN_IRC_CHANNEL_KEY",
          "PLUGIN_IRC_NOTICE", "PLUGIN_IRC_MULTILINE", "PLUGIN_IRC_DEBUG", "Example:", "irc.libera.chat:6697"}) {
        EXPECT_NE(h.out.find(name), std::string::npos) << name;
    }
    Subprocess version({IRC_NOTIFY_BIN, "--version"});
    auto v = version.wait(5s);
    EXPECT_EQ(v.exit_code, 0);
    // IRC_PROJECT_VERSION is a string literal joined to the surrounding literals at compile time.
    EXPECT_EQ(v.out, "irc-notify " IRC_PROJECT_VERSION "\n");
    // An unknown argument exits with status 2 and points to --help.
    Subprocess bad({IRC_NOTIFY_BIN, "--frobnicate"});
    auto b = bad.wait(5s);
    EXPECT_EQ(b.exit_code, 2);
    EXPECT_EQ(b.out, "Error: unknown argument (try --help)\n");
}

// ---------------------------------------------------------------- splitting

TEST(NotifySplit, BudgetFillsTheLineOthersReceiveExactly) {
    struct Case {
        const char* command;
        std::string nick, target;
    };
    const Case cases[] = {{"PRIVMSG", "n", "#c"}, {"NOTICE", "n", "#c"}, {"PRIVMSG", "ci-bot-long-name", "#builds"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.command + (" " + tc.nick));
        // The nick is passed both as the nick and as the user name; relayed rebuilds the line
        // other clients receive, with a 63-byte host, and the budget must fill it to exactly 512
        // bytes including CR LF.
        auto budget = irc_notify::textBudget(tc.command, tc.nick, tc.nick, tc.target);
        std::string relayed = ":" + tc.nick + "!~" + tc.nick + "@" + std::string(63, 'h') + " " + tc.command + " " +
                              tc.target + " :" + std::string(budget, 'x') + "\r\n";
        EXPECT_EQ(relayed.size(), 512u);
    }
    // For PRIVMSG, nick n and #c the fixed part is ":n!~n@" (6), the host (63), " PRIVMSG " (9),
    // "#c" (2), " :" (2) and CR LF (2), 84 bytes in all, so 512 - 84 = 428; NOTICE is one byte
    // shorter than PRIVMSG, giving 429.
    EXPECT_EQ(irc_notify::textBudget("PRIVMSG", "n", "n", "#c"), 428u);
    EXPECT_EQ(irc_notify::textBudget("NOTICE", "n", "n", "#c"), 429u);
    // A target that alone overflows the line gives 0 instead of wrapping below zero.
    EXPECT_EQ(irc_notify::textBudget("PRIVMSG", "n", "n", std::string(500, 'c')), 0u);
}

TEST(NotifySplit, CutsAtCharacterBoundariesAndBlanks) {
    const std::string e = "\xC3\xA9";                 // é, 2 bytes
    const std::string check = "\xE2\x9C\x93";        // ✓, 3 bytes
    const std::string smile = "\xF0\x9F\x98\x80";    // 😀, 4 bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t budget;
        std::vector<std::string> want;
    };
    // A cut falls at the last blank within the budget, or on a blank just past it, and that blank
    // is dropped; a blank at the very start is never a cut point, and text with no blank is cut
    // hard. Characters are never split: "abc" plus a 4-byte character plus "d" at budget 5 cuts
    // before the character. A character longer than the budget is emitted whole even though it
    // exceeds the budget, and empty text gives no pieces.
    const std::vector<Case> cases = {
        {"fits", "hello", 5, {"hello"}},
        {"empty", "", 5, {}},
        {"no blank: hard cut", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"at the last blank", "aaa bbb ccc", 8, {"aaa bbb", "ccc"}},
        {"blank right after the budget", "aaaa bbbb", 4, {"aaaa", "bbbb"}},
        {"blank at the budget's last byte", "aaa bbbb", 4, {"aaa", "bbbb"}},
        {"leading blank is not a cut", " aaaaaa", 4, {" aaa", "aaa"}},
        {"2-byte char not cut", "a" + e + e, 2, {"a", e, e}},
        {"3-byte chars", check + check + check, 7, {check + check, check}},
        {"4-byte char straddling", "abc" + smile + "d", 5, {"abc", smile + "d"}},
        {"4-byte char exactly", smile + smile, 4, {smile, smile}},
        {"char bigger than budget is kept whole", smile + "a", 2, {smile, "a"}},
        {"UTF-8 and blanks", "caf" + e + " " + check + check, 6, {"caf" + e, check + check}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(irc_notify::splitText(tc.text, tc.budget), tc.want);
    }
}

TEST(NotifySplit, LongTextPiecesRespectTheBudgetAndRejoin) {
    std::string text;
    // Builds a long text of multi-byte characters with a blank after some words, so small budgets
    // force both blank cuts and hard cuts.
    for (int i = 0; i < 300; ++i) text += (i % 7 == 0 ? "w\xC3\xA9rd\xE2\x9C\x93 " : "x\xF0\x9F\x98\x80");
    for (std::size_t budget : {10u, 37u, 100u, 428u}) {
        SCOPED_TRACE(budget);
        auto pieces = irc_notify::splitText(text, budget);
        std::string rejoined;
        for (const auto& p : pieces) {
            EXPECT_LE(p.size(), budget);
            EXPECT_FALSE(p.empty());
            // Starts and ends on character boundaries.
            EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80);
            rejoined += p;
        }
        // Blanks are removed on both sides before comparing, because each cut at a blank drops
        // that blank.
        std::string squeezed;
        for (char c : text)
            if (c != ' ') squeezed += c;
        std::string rejoinedSqueezed;
        for (char c : rejoined)
            if (c != ' ') rejoinedSqueezed += c;
        EXPECT_EQ(rejoinedSqueezed, squeezed);
    }
}

TEST(NotifySplit, MessageLines) {
    struct Case {
        const char* name;
        std::string message;
        bool multiline;
        std::size_t budget;
        std::vector<std::string> want;
    };
    // Without multiline each break character becomes one blank, so CR LF gives two, as in "a b  c
    // d"; with multiline, LF, CR LF and CR each end a line, empty lines are dropped, and each line
    // is then split to the budget on its own.
    const std::vector<Case> cases = {
        {"breaks become blanks", "a\nb\r\nc\rd", false, 100, {"a b  c d"}},
        {"each line its own", "a\nb\r\nc\rd", true, 100, {"a", "b", "c", "d"}},
        {"empty lines skipped", "\n\na\n\n\nb\n", true, 100, {"a", "b"}},
        {"long line split after line split", "xxxx yyyy\nz", true, 4, {"xxxx", "yyyy", "z"}},
        {"long single line", "abcdefgh", false, 3, {"abc", "def", "gh"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(irc_notify::messageLines(tc.message, tc.multiline, tc.budget), tc.want);
    }
}

// ---------------------------------------------------------------- whole runs

std::vector<std::string> runEnv(const std::string& server, const irc::test::TlsTestCerts& certs,
                                std::vector<std::string> extra, std::string timeout = "10s") {
    // Defaults for a whole run: the two SSL_CERT variables direct the default certificate lookup
    // to the test CA file alone, and the time-out bounds each run.
    std::vector<std::string> env = {"PLUGIN_IRC_SERVER=" + server, "PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n",
                                    "PLUGIN_IRC_MSG=hello", "PLUGIN_IRC_TIMEOUT=" + timeout,
                                    "SSL_CERT_FILE=" + certs.caFile(), "SSL_CERT_DIR=/nonexistent"};
    for (auto& e : extra) {
        // The name keeps its '=', so "PLUGIN_IRC_MSG=..." replaces only the entry with exactly
        // that prefix; a variable not already listed is appended.
        auto name = e.substr(0, e.find('=') + 1);
        auto it = std::find_if(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); });
        if (it != env.end()) *it = e;
        else env.push_back(e);
    }
    return env;
}

// Without PASS, CAP or SASL settings the client's first two lines are NICK and USER; welcome then
// completes registration.
void registerClient(irc::test::FakeIrcServer& srv) {
    EXPECT_EQ(srv.readLine().value_or(""), "NICK n");
    EXPECT_EQ(srv.readLine().value_or(""), "USER n 0.0.0.0 0.0.0.0 :n");
    srv.welcome("n");
}

// The program's last line on standard error after a confirmed post.
const std::string kSuccess = "Message sent successfully\n";

TEST(NotifyFeatures, LongMessageIsSplitToTheLineBudgetInOrder) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    // Exactly one budget of "a", a blank, then a word longer than the budget.
    std::string msg = std::string(428, 'a') + " " + std::string(430, 'b') + " c";
    Subprocess p({IRC_NOTIFY_BIN}, runEnv("localhost:" + std::to_string(srv.port()), certs, {"PLUGIN_IRC_MSG=" + msg}));
    ASSERT_TRUE(srv.accept());
    registerClient(srv);
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    // Reads until the client's QUIT, answering each PING on the way; the expected lists show the
    // client's PING as "PING".
    auto lines = srv.readUntilQuitAnsweringPings();
    srv.drop();
    // The 428 a's fill the first piece and the blank after them is dropped; the 430 b's contain no
    // blank, so 428 of them go out as a hard cut, and the remaining "bb" joins " c" as "bb c".
    EXPECT_EQ(lines, (std::vector<std::string>{"PRIVMSG #c :" + std::string(428, 'a'),
                                               "PRIVMSG #c :" + std::string(428, 'b'), "PRIVMSG #c :bb c", "PING",
                                               "QUIT"}));
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.err.ends_with(kSuccess)) << r.err;
}

TEST(NotifyFeatures, MultilineNoticesArePacedAfterTheBurst) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    // Seven lines with one empty among them: the empty line is skipped, leaving six NOTICEs.
    Subprocess p({IRC_NOTIFY_BIN}, runEnv("localhost:" + std::to_string(srv.port()), certs,
                                          {"PLUGIN_IRC_MSG=l1\nl2\n\nl3\r\nl4\nl5\nl6", "PLUGIN_IRC_MULTILINE=yes",
                                           "PLUGIN_IRC_NOTICE=true"}));
    ASSERT_TRUE(srv.accept());
    registerClient(srv);
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    std::vector<std::string> got;
    std::vector<std::chrono::steady_clock::time_point> at;
    // Records when each of the six lines arrives, so the pacing can be measured.
    for (int i = 0; i < 6; ++i) {
        got.push_back(srv.readLine(5s).value_or("<none>"));
        at.push_back(std::chrono::steady_clock::now());
    }
    auto rest = srv.readUntilQuitAnsweringPings();
    got.insert(got.end(), rest.begin(), rest.end());
    srv.drop();
    EXPECT_EQ(got, (std::vector<std::string>{"NOTICE #c :l1", "NOTICE #c :l2", "NOTICE #c :l3", "NOTICE #c :l4",
                                             "NOTICE #c :l5", "NOTICE #c :l6", "PING", "QUIT"}));
    // The first four lines go out together and only the fifth and sixth wait one interval each;
    // 100 ms is taken off kLineInterval as slack for scheduling and delivery delays.
    auto interval = irc_notify::kLineInterval - 100ms;
    EXPECT_LT(at[3] - at[0], 300ms);  // the burst
    EXPECT_GE(at[4] - at[3], interval);
    EXPECT_GE(at[5] - at[4], interval);
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Channels are joined in their given order with their own keys; a post goes out only on the end of
// NAMES for a listed channel, matched without regard to letter case and only once per channel, and
// each post is followed by a PING carrying its own token.
TEST(NotifyFeatures, SeveralChannelsEachPostedOnItsOwnNamesEnd) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    Subprocess p({IRC_NOTIFY_BIN}, runEnv("localhost:" + std::to_string(srv.port()), certs,
                                          {"PLUGIN_IRC_CHANNEL=#a,#B,#c", "PLUGIN_IRC_CHANNEL_KEY=,kb,"}));
    ASSERT_TRUE(srv.accept());
    registerClient(srv);
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #a");
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #B kb");
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
    srv.sendLine(":srv 366 n #other :End of /NAMES list.");  // not ours: nothing
    srv.sendLine(":srv 366 n #b :End of /NAMES list.");      // case-folded match for #B
    EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #B :hello");
    auto pingB = srv.readLine().value_or("");
    EXPECT_TRUE(pingB.starts_with("PING :")) << pingB;
    srv.sendLine(":srv 366 n #b :End of /NAMES list.");      // twice: still posted once
    // Nothing may be sent for the repeated end of NAMES.
    EXPECT_TRUE(srv.silentFor(300ms));
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #c :hello");
    auto pingC = srv.readLine().value_or("");
    EXPECT_TRUE(pingC.starts_with("PING :")) << pingC;
    // Distinct tokens let each PONG confirm exactly one post.
    EXPECT_NE(pingB, pingC);
    srv.sendLine(":srv 366 n #a :End of /NAMES list.");
    EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #a :hello");
    auto pingA = srv.readLine().value_or("");
    EXPECT_TRUE(pingA.starts_with("PING :")) << pingA;
    // Every post confirmed, in any order, before the QUIT.
    srv.sendLine(":srv PONG srv :" + pingC.substr(6));
    srv.sendLine(":srv PONG srv :" + pingA.substr(6));
    // Two of the three posts are confirmed, so the client must still not QUIT.
    EXPECT_TRUE(srv.silentFor(300ms));
    srv.sendLine(":srv PONG srv :" + pingB.substr(6));
    EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
    srv.drop();
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Standard output announces each join in the configured order.
    EXPECT_NE(r.out.find("Joining IRC channel: #a\nJoining IRC channel: #B\nJoining IRC channel: #c\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.err.ends_with(kSuccess)) << r.err;
}

TEST(NotifyFeatures, ChannelKeyAndPlainTcp) {
    irc::test::TlsTestCerts certs;
    // A plain TCP listener; the certificates are still created because runEnv needs a CA file
    // path.
    irc::test::FakeIrcServer srv;  // no TLS
    Subprocess p({IRC_NOTIFY_BIN}, runEnv("127.0.0.1:" + std::to_string(srv.port()), certs,
                                          {"PLUGIN_IRC_TLS=false", "PLUGIN_IRC_CHANNEL_KEY=sesame"}));
    ASSERT_TRUE(srv.accept());
    registerClient(srv);
    // A single key is appended to the JOIN line after the channel name.
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c sesame");
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    EXPECT_EQ(srv.readUntilQuitAnsweringPings(), (std::vector<std::string>{"PRIVMSG #c :hello", "PING", "QUIT"}));
    srv.drop();
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.err.ends_with(kSuccess)) << r.err;
}

// PLUGIN_IRC_PASSWORD makes PASS the first line on the wire; with debug on, sent lines appear on
// standard output after "--> " and received lines after "<-- ", and the password itself must not
// appear there.
TEST(NotifyFeatures, DebugLogsTheWireWithThePasswordMasked) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    Subprocess p({IRC_NOTIFY_BIN}, runEnv("localhost:" + std::to_string(srv.port()), certs,
                                          {"PLUGIN_IRC_DEBUG=1", "PLUGIN_IRC_PASSWORD=hunter2-pw"}));
    ASSERT_TRUE(srv.accept());
    EXPECT_EQ(srv.readLine().value_or(""), "PASS hunter2-pw");
    registerClient(srv);
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    srv.readUntilQuitAnsweringPings();
    srv.drop();
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("--> PRIVMSG #c :hello"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<-- :srv 366 n #c :End of /NAMES list."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hunter2-pw"), std::string::npos) << r.out;
}

// Each refusal ends the run at once with the server's own text, exit 1, and
// no success line, whether or not the server closes the link afterwards.
TEST(NotifyFeatures, RefusalsFailAtOnceWithTheServersText) {
    struct Case {
        const char* name;
        std::function<void(irc::test::FakeIrcServer&)> serve;
        std::string error;
    };
    // Builds a serve function for one JOIN refusal: register, see JOIN #c, answer with the numeric
    // for #c, and expect the client's QUIT.
    auto joinRefused = [](std::string numeric, std::string text) {
        return [numeric, text](irc::test::FakeIrcServer& srv) {
            registerClient(srv);
            EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
            srv.sendLine(":srv " + numeric + " n #c :" + text);
            EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
        };
    };
    std::vector<Case> cases;
    const std::pair<const char*, const char*> joins[] = {
        {"471", "Cannot join channel (+l)"}, {"473", "Cannot join channel (+i)"},
        {"474", "Cannot join channel (+b)"}, {"475", "Cannot join channel (+k)"},
        {"477", "You need a registered nick to join that channel"}, {"403", "No such channel"},
        {"405", "You have joined too many channels"},
    };
    for (auto [code, text] : joins)
        cases.push_back({code, joinRefused(code, text), std::string("Error: cannot join #c: ") + text + " (" + code + ")\n"});
    cases.push_back({"404 after the post",
                     [](irc::test::FakeIrcServer& srv) {
                         registerClient(srv);
                         EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
                         srv.sendLine(":srv 366 n #c :End of /NAMES list.");
                         EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #c :hello");
                         // Refused before the confirming PING is answered, as a server orders them.
                         auto ping = srv.readLine().value_or("");
                         EXPECT_TRUE(ping.starts_with("PING :")) << ping;
                         // The 404 arrives before the PONG, so the post must count as refused even
                         // though a PONG follows.
                         srv.sendLine(":srv 404 n #c :Cannot send to channel");
                         // std::min keeps substr's start within the line, because substr throws
                         // std::out_of_range when the start exceeds the size.
                         srv.sendLine(":srv PONG srv :" + ping.substr(std::min<std::size_t>(ping.size(), 6)));
                         EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
                     },
                     "Error: cannot post to #c: Cannot send to channel (404)\n"});
    cases.push_back({"465 at registration",
                     [](irc::test::FakeIrcServer& srv) {
                         // Reads until the client's USER line, then refuses before any welcome.
                         srv.readUntilPrefix("USER");
                         srv.sendLine(":srv 465 n :You are banned from this server: go away");
                         EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
                     },
                     "Error: refused by the server: You are banned from this server: go away (465)\n"});
    cases.push_back({"ERROR before the welcome",
                     [](irc::test::FakeIrcServer& srv) {
                         srv.readUntilPrefix("USER");
                         // No QUIT is read here; the client must end on the ERROR alone.
                         srv.sendLine("ERROR :Closing link: n[127.0.0.1] (Access denied)");
                     },
                     "Error: closed by the server before the welcome: Closing link: n[127.0.0.1] (Access denied)\n"});
    // Each case runs twice: once with the server closing right after its script, and once with the
    // link held open until the program has exited, so the exit cannot depend on the close.
    for (bool serverCloses : {true, false}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (serverCloses ? ", server closes" : ", server keeps the link"));
            irc::test::TlsTestCerts certs;
            irc::test::FakeIrcServer srv(certs.server);
            auto start = std::chrono::steady_clock::now();
            // The 20 s time-out is far above the 5 s check below, so an exit caused by the
            // time-out would fail the test.
            Subprocess p({IRC_NOTIFY_BIN}, runEnv("localhost:" + std::to_string(srv.port()), certs, {}, "20s"));
            ASSERT_TRUE(srv.accept());
            tc.serve(srv);
            if (serverCloses) srv.drop();
            auto r = p.wait(10s);
            if (!serverCloses) srv.drop();
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_TRUE(r.out.ends_with(tc.error)) << r.out;
            EXPECT_EQ(r.out.find("Error: ", r.out.size() - tc.error.size() + 1), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // well within the 20 s time-out
            // No second connection arrives, so the refusal was not retried.
            EXPECT_FALSE(srv.accept(200ms));                          // no retry
        }
    }
}

// Refusal numerics naming a channel the client never joined must not stop it; it still posts to #c
// and succeeds.
TEST(NotifyFeatures, RefusalOfAnotherChannelIsIgnored) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    Subprocess p({IRC_NOTIFY_BIN}, runEnv("localhost:" + std::to_string(srv.port()), certs, {}));
    ASSERT_TRUE(srv.accept());
    registerClient(srv);
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
    srv.sendLine(":srv 475 n #elsewhere :Cannot join channel (+k)");
    srv.sendLine(":srv 404 n #elsewhere :Cannot send to channel");
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    EXPECT_EQ(srv.readUntilQuitAnsweringPings(), (std::vector<std::string>{"PRIVMSG #c :hello", "PING", "QUIT"}));
    srv.drop();
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.err.ends_with(kSuccess)) << r.err;
}

// Serves SASL PLAIN up to the server's verdict: 903 (success) or `failure`.
void serveSasl(irc::test::FakeIrcServer& srv, const std::string& failure = {}) {
    // The exchange runs CAP LS, CAP REQ, AUTHENTICATE PLAIN and the server's "+" before the
    // client's credentials line, which is checked only for its prefix; an empty failure sends 903,
    // and otherwise failure is sent as given.
    EXPECT_EQ(srv.readLine().value_or(""), "CAP LS");
    srv.sendLine("CAP * LS :sasl");
    EXPECT_EQ(srv.readLine().value_or(""), "CAP REQ :sasl");
    srv.sendLine("CAP * ACK :sasl");
    EXPECT_EQ(srv.readLine().value_or(""), "AUTHENTICATE PLAIN");
    srv.sendLine("AUTHENTICATE +");
    EXPECT_TRUE(srv.readLine().value_or("").starts_with("AUTHENTICATE "));
    srv.sendLine(failure.empty() ? ":srv 903 n :SASL authentication successful" : failure);
}

// A 904 must end the run with exit status 1 and the server's text, with no new connection.
TEST(NotifyFeatures, SaslFailureIsReportedAndNotRetried) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    Subprocess p({IRC_NOTIFY_BIN}, runEnv("localhost:" + std::to_string(srv.port()), certs,
                                          {"PLUGIN_IRC_SASL_LOGIN=acc", "PLUGIN_IRC_SASL_PASSWORD=wrong-pw"}));
    ASSERT_TRUE(srv.accept());
    serveSasl(srv, ":srv 904 n :SASL authentication failed");
    auto r = p.wait(10s);
    srv.drop();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // The message is the 904's trailing text after "Error: ".
    EXPECT_TRUE(r.out.ends_with("Error: SASL authentication failed\n")) << r.out;
    EXPECT_FALSE(srv.accept(200ms));
}

// A SASL refusal on a reconnection ends the run at once too, instead of a
// retry every reconnect pause until the time bound.
TEST(NotifyFeatures, SaslFailureOnAReconnectionIsNotRetried) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    auto start = std::chrono::steady_clock::now();
    Subprocess p({IRC_NOTIFY_BIN}, runEnv("localhost:" + std::to_string(srv.port()), certs,
                                          {"PLUGIN_IRC_SASL_LOGIN=acc", "PLUGIN_IRC_SASL_PASSWORD=pw"}, "60s"));
    ASSERT_TRUE(srv.accept());
    serveSasl(srv);
    // After a successful SASL exchange the client goes on to register; reading up to USER skips
    // the NICK line.
    srv.readUntilPrefix("USER");
    srv.welcome("n");
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
    srv.drop();  // a welcomed session: reconnected at once
    // The reconnection must arrive within 5 s of the welcomed session being dropped.
    ASSERT_TRUE(srv.accept(5s));
    serveSasl(srv, ":srv 904 n :Account acc has been suspended");
    auto r = p.wait(10s);
    srv.drop();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with("Error: Account acc has been suspended\n")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // far from the 60 s bound
    // No third connection arrives after the refusal.
    EXPECT_FALSE(srv.accept(200ms));
}

}  // namespace
