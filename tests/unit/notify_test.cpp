// The notifier: its settings helpers, and whole runs against a scripted TLS server.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "integration/subprocess.hpp"
#include "notify/notify.hpp"
#include "support/fake_irc_server.hpp"

using namespace std::chrono_literals;

namespace {

using irc_test::Subprocess;

// Each case pairs an input with the expected duration, or nullopt where parseDuration must reject
// it. Units add up and may carry fractions: "1m30.5s" is 60s plus 30.5s, 90500ms, and "1.5h"
// equals "1h30m". A bare "0" is the only unitless value accepted ("5" fails), a leading minus is
// allowed, and inner spaces, a missing number (".s", "m"), an unknown unit or a count far beyond
// what nanoseconds can hold ("99999999999h") all fail.
TEST(NotifyHelpers, ParseDuration) {
    struct Case {
        const char* text;
        std::optional<std::chrono::nanoseconds> want;
    };
    const Case cases[] = {
        {"5m", 5min},         {"90s", 90s},          {"1h30m", 90min},     {"1.5h", 90min},
        {"250ms", 250ms},     {"1m30.5s", 90500ms},  {"0", 0s},            {"10us", 10us},
        {"10\xC2\xB5s", 10us}, {"7ns", 7ns},         {"-2s", -2s},         {"", std::nullopt},
        {"5", std::nullopt},  {"m", std::nullopt},   {"5x", std::nullopt}, {"1h 2m", std::nullopt},
        {".s", std::nullopt}, {"99999999999h", std::nullopt},
    };
    for (const auto& tc : cases) {
        // Tags any failure with the input text, since otherwise only the line of the EXPECT would
        // be reported.
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(irc_notify::parseDuration(tc.text), tc.want);
    }
}

// tlsServerName keeps only the host of a host:port address: the port is dropped, an address
// without a port comes back unchanged, the brackets around an IPv6 literal are removed, and a
// missing host yields an empty name.
TEST(NotifyHelpers, TLSServerName) {
    EXPECT_EQ(irc_notify::tlsServerName("irc.example.org:6697"), "irc.example.org");
    EXPECT_EQ(irc_notify::tlsServerName("irc.example.org"), "irc.example.org");
    EXPECT_EQ(irc_notify::tlsServerName("[::1]:6697"), "::1");  // not "[" as a naive split would give
    EXPECT_EQ(irc_notify::tlsServerName("127.0.0.1:6697"), "127.0.0.1");
    EXPECT_EQ(irc_notify::tlsServerName(":6697"), "");
}

// Environment for one notifier run against the fake server: channel "#c" and nick "n" match what
// welcomeAndJoin expects, the message carries multi-byte UTF-8 so the PRIVMSG checks show it
// passes through unchanged, and the certificate file names the test CA while the certificate
// directory names a path that does not exist. The timeout defaults to 10s; tests of the bound pass
// a shorter one.
struct NotifyEnv {
    std::vector<std::string> env;
    explicit NotifyEnv(std::string server, const irc::test::TlsTestCerts& certs, std::string timeout = "10s") {
        env = {"PLUGIN_IRC_SERVER=" + server, "PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n",
               "PLUGIN_IRC_MSG=hello \xE2\x9C\x93", "PLUGIN_IRC_TIMEOUT=" + timeout, "SSL_CERT_FILE=" + certs.caFile(),
               "SSL_CERT_DIR=/nonexistent"};
    }
};

// Answers the PING that follows a post, as a server does once it has
// processed the lines before it; returns the PING line.
std::string confirmPost(irc::test::FakeIrcServer& srv) {
    // A read that returns nothing becomes an empty line, which fails the regex check with the line
    // printed.
    auto ping = srv.readLine().value_or("");
    EXPECT_TRUE(std::regex_match(ping, std::regex("PING :\\d+"))) << ping;
    // The token after "PING :" (6 bytes) is echoed in the PONG; clamping the offset to the line
    // length turns a short line into an empty token instead of letting substr throw out_of_range.
    srv.sendLine(":srv PONG srv :" + ping.substr(std::min<std::size_t>(ping.size(), 6)));
    return ping;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Counts non-overlapping matches: each search resumes after the whole previous match, so
    // "aaaa" holds "aa" twice, not three times.
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

// Serves one registration up to the welcome and the JOIN.
void welcomeAndJoin(irc::test::FakeIrcServer& srv) {
    // Lines are checked in arrival order, so the notifier must send NICK before USER, and JOIN
    // only after the welcome.
    EXPECT_EQ(srv.readLine().value_or(""), "NICK n");
    EXPECT_EQ(srv.readLine().value_or(""), "USER n 0.0.0.0 0.0.0.0 :n");
    srv.welcome("n");
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
}

TEST(NotifyRun, PostsQuitsAndReportsSuccess) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    NotifyEnv run("localhost:" + std::to_string(srv.port()), certs);
    Subprocess p({IRC_NOTIFY_BIN}, run.env);
    ASSERT_TRUE(srv.accept());
    welcomeAndJoin(srv);
    // Numeric 366 ends the names list; only then does the notifier treat the join as complete and
    // post.
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #c :hello \xE2\x9C\x93");
    // QUIT only once the server has confirmed it processed the message.
    auto ping = srv.readLine().value_or("");
    EXPECT_TRUE(std::regex_match(ping, std::regex("PING :\\d+"))) << ping;
    // Nothing may arrive while the PONG is withheld: a QUIT here would mean the notifier quit
    // before the message was confirmed.
    EXPECT_TRUE(srv.silentFor(300ms));
    srv.sendLine(":srv PONG srv :" + ping.substr(std::min<std::size_t>(ping.size(), 6)));
    EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
    // After QUIT the notifier waits for the server to close the link, so this drop is what lets
    // the run finish.
    srv.drop();
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Stdout holds the progress lines, only the first with a date-and-time prefix, and the connect
    // line names both the dialled address and the peer it reached; the success line goes to stderr
    // alone.
    static const std::regex out(
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Connected to localhost:\\d+ \\(127\\.0\\.0\\.1:\\d+\\)\n"
        "Joining IRC channel: #c\nPosting on the IRC channel...\n");
    EXPECT_TRUE(std::regex_match(r.out, out)) << r.out;
    static const std::regex err("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Message sent successfully\n");
    EXPECT_TRUE(std::regex_match(r.err, err)) << r.err;
}

TEST(NotifyRun, ReconnectsAfterWelcomedDropAndPostsOnce) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    NotifyEnv run("localhost:" + std::to_string(srv.port()), certs);
    Subprocess p({IRC_NOTIFY_BIN}, run.env);
    ASSERT_TRUE(srv.accept());
    welcomeAndJoin(srv);
    srv.drop();  // cut after the welcome, before the names list ends
    // The notifier must dial again on its own within five seconds of the drop and register from
    // scratch.
    ASSERT_TRUE(srv.accept(5s));
    welcomeAndJoin(srv);
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    // Collects every line up to and including QUIT while answering PINGs; as the expected list
    // shows, PINGs are kept without their token, and a single PRIVMSG across both sessions is the
    // point of the test.
    auto lines = srv.readUntilQuitAnsweringPings();
    srv.drop();
    EXPECT_EQ(lines, (std::vector<std::string>{"PRIVMSG #c :hello \xE2\x9C\x93", "PING", "QUIT"}));
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The lost first session is still reported on stdout as an EOF error, although the run as a
    // whole succeeds.
    EXPECT_NE(r.out.find("Error, disconnected: EOF"), std::string::npos) << r.out;
}

// A session that ends after the post but before the server confirmed it may
// have lost the message: the new session posts it again, and success is
// reported only once a server confirmed it. When no session ever confirms,
// the run fails at its bound and never claims success.
TEST(NotifyRun, UnconfirmedPostIsPostedAgainAfterReconnecting) {
    // Runs the same script twice; when the second session never confirms, the timeout drops to 3s
    // so the run fails well inside p.wait's 10s.
    for (bool reconnectConfirms : {true, false}) {
        SCOPED_TRACE(reconnectConfirms ? "confirmed on the new session" : "never confirmed");
        irc::test::TlsTestCerts certs;
        irc::test::FakeIrcServer srv(certs.server);
        NotifyEnv run("localhost:" + std::to_string(srv.port()), certs, reconnectConfirms ? "10s" : "3s");
        Subprocess p({IRC_NOTIFY_BIN}, run.env);
        ASSERT_TRUE(srv.accept());
        welcomeAndJoin(srv);
        srv.sendLine(":srv 366 n #c :End of /NAMES list.");
        EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #c :hello \xE2\x9C\x93");
        // The PING right after the PRIVMSG asks for confirmation; dropping before any PONG leaves
        // the post unconfirmed.
        EXPECT_TRUE(srv.readLine().value_or("").starts_with("PING :"));
        srv.drop();  // the PRIVMSG may or may not have been processed
        ASSERT_TRUE(srv.accept(5s));
        welcomeAndJoin(srv);
        srv.sendLine(":srv 366 n #c :End of /NAMES list.");
        EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #c :hello \xE2\x9C\x93");
        if (reconnectConfirms) {
            confirmPost(srv);
            EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
            srv.drop();
        } else {
            // The second confirmation request is read and never answered, so only the 3s bound can
            // end the run.
            EXPECT_TRUE(srv.readLine().value_or("").starts_with("PING :"));
        }
        auto r = p.wait(10s);
        srv.drop();
        EXPECT_EQ(r.exit_code, reconnectConfirms ? 0 : 1) << r.out << r.err;
        // One post per session in both branches: the first session's unconfirmed post is not
        // counted as sent.
        EXPECT_EQ(occurrences(r.out, "Posting on the IRC channel...\n"), 2u) << r.out;
        if (reconnectConfirms) {
            EXPECT_TRUE(r.err.ends_with("Message sent successfully\n")) << r.err;
        } else {
            // A failed run writes nothing to stderr; success is the only thing reported there.
            EXPECT_EQ(r.err, "");
            // The last error is the first session's end.
            EXPECT_TRUE(r.out.ends_with(
                "Error: no success within 3s while waiting for the server to confirm the message; last error: EOF\n"))
                << r.out;
        }
    }
}

// A PONG that answers something else (the keep-alive's PING, a stale token)
// confirms nothing.
TEST(NotifyRun, OnlyTheMatchingPongConfirms) {
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    NotifyEnv run("localhost:" + std::to_string(srv.port()), certs);
    Subprocess p({IRC_NOTIFY_BIN}, run.env);
    ASSERT_TRUE(srv.accept());
    welcomeAndJoin(srv);
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #c :hello \xE2\x9C\x93");
    auto ping = srv.readLine().value_or("");
    ASSERT_TRUE(ping.starts_with("PING :")) << ping;
    // Three near misses: a foreign token, no token at all, and the right token with a digit
    // appended, which rules out a prefix match.
    srv.sendLine(":srv PONG srv :1");
    srv.sendLine(":srv PONG srv");
    srv.sendLine(":srv PONG srv :" + ping.substr(6) + "0");
    EXPECT_TRUE(srv.silentFor(300ms));
    srv.sendLine(":srv PONG srv :" + ping.substr(6));
    EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
    srv.drop();
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Each case serves the notifier up to one phase and then stalls; with a 1500ms timeout the run
// must exit 1 and its stdout must end by naming the stalled phase. These expected lines stop at
// the phase name, with no "; last error" suffix, since no session failed.
TEST(NotifyRun, BoundedRunNamesThePhase) {
    struct Case {
        const char* name;
        std::function<void(irc::test::FakeIrcServer&)> serve;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no welcome", [](irc::test::FakeIrcServer& srv) { srv.readUntilPrefix("USER"); },
         "Error: no success within 1500ms while waiting for the welcome\n"},
        {"join never completes", [](irc::test::FakeIrcServer& srv) { welcomeAndJoin(srv); },
         "Error: no success within 1500ms while waiting for the join to complete\n"},
        {"server never confirms the post",
         [](irc::test::FakeIrcServer& srv) {
             welcomeAndJoin(srv);
             srv.sendLine(":srv 366 n #c :End of /NAMES list.");
             // Stops after reading the PING and never answers it.
             srv.readUntilPrefix("PING");
         },
         "Error: no success within 1500ms while waiting for the server to confirm the message\n"},
        {"server keeps the link after QUIT",
         [](irc::test::FakeIrcServer& srv) {
             welcomeAndJoin(srv);
             srv.sendLine(":srv 366 n #c :End of /NAMES list.");
             // Serves the post and its confirmation through to QUIT, but keeps the link open.
             srv.readUntilQuitAnsweringPings();
         },
         "Error: no success within 1500ms while waiting for the server to close the connection after QUIT\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        irc::test::TlsTestCerts certs;
        irc::test::FakeIrcServer srv(certs.server);
        NotifyEnv run("localhost:" + std::to_string(srv.port()), certs, "1500ms");
        // Timing starts before the spawn, so the 4s check covers the whole run, connecting
        // included.
        auto start = std::chrono::steady_clock::now();
        Subprocess p({IRC_NOTIFY_BIN}, run.env);
        ASSERT_TRUE(srv.accept());
        // The serve function returns while srv stays open, so the link stalls until the notifier
        // gives up.
        tc.serve(srv);
        auto r = p.wait(10s);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_TRUE(r.out.ends_with(tc.expected)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(NotifyRun, UntrustedCertificateFailsWithoutSendingIRC) {
    irc::test::TlsTestCerts certs;
    // The server presents a certificate whose CA is not the one named in SSL_CERT_FILE.
    irc::test::FakeIrcServer srv(certs.untrustedCA);
    NotifyEnv run("localhost:" + std::to_string(srv.port()), certs, "1500ms");
    Subprocess p({IRC_NOTIFY_BIN}, run.env);
    EXPECT_FALSE(srv.accept());  // the client refuses the handshake
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 1);
    // The TLS failure shows up both as the session's own error and as the last error in the final
    // bound message.
    EXPECT_NE(r.out.find("Error, disconnected: tls: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error: no success within 1500ms while waiting for the welcome; last error: tls: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Message sent"), std::string::npos);
}

TEST(NotifyRun, BracketedIPv6ServerVerifiesTheAddress) {
    // Skips rather than fails where the host has no IPv6 loopback.
    if (!irc::test::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    // The fake server listens on 127.0.0.1 only; dial it through a v6 name
    // would fail, so just check the name the notifier verifies against.
    EXPECT_EQ(irc_notify::tlsServerName("[::1]:" + std::to_string(srv.port())), "::1");
}

// Each case leaves out one required setting, or sets it empty as with NICK here, and the run must
// panic with exit code 2 naming it. The first case lacks CHANNEL and NICK yet names CHANNEL, so
// CHANNEL is checked first.
TEST(NotifyRun, MissingSettingsStopInOrder) {
    struct Case {
        std::vector<std::string> env;
        const char* missing;
    };
    const std::vector<Case> cases = {
        {{"PLUGIN_IRC_MSG=m"}, "PLUGIN_IRC_CHANNEL"},
        {{"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_MSG=m", "PLUGIN_IRC_NICK="}, "PLUGIN_IRC_NICK"},
        {{"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n", "PLUGIN_IRC_SERVER=127.0.0.1:1"}, "PLUGIN_IRC_MSG"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.missing);
        Subprocess p({IRC_NOTIFY_BIN}, tc.env);
        auto r = p.wait(5s);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // Only the first line of stderr is fixed; the rest of the panic output is not compared.
        EXPECT_TRUE(r.err.starts_with(std::string("panic: require ") + tc.missing + "\n")) << r.err;
    }
}

TEST(NotifyRun, AddressErrorsExitOne) {
    // Bad PLUGIN_IRC_SERVER values are rejected with exit code 1 and stdout exactly one error
    // line; 70000 lies above the largest TCP port, 65535.
    const std::pair<const char*, const char*> cases[] = {
        {"irc.example.org", "wrong address string"}, {":6697", "hostname is missing"},
        {"127.0.0.1:", "port missing"},              {"127.0.0.1:70000", "port number outside valid range"},
        {"127.0.0.1:x", "extracting port failed"},
    };
    for (const auto& [server, text] : cases) {
        SCOPED_TRACE(server);
        Subprocess p({IRC_NOTIFY_BIN}, {std::string("PLUGIN_IRC_SERVER=") + server, "PLUGIN_IRC_CHANNEL=#c",
                                        "PLUGIN_IRC_NICK=n", "PLUGIN_IRC_MSG=m"});
        auto r = p.wait(5s);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, std::string("Error: ") + text + "\n");
    }
}

// A timeout that cannot be parsed stops the run with exit code 2 and an error naming the setting,
// while the value itself never appears in the output.
TEST(NotifyRun, MalformedTimeoutIsRejectedWithoutEcho) {
    Subprocess p({IRC_NOTIFY_BIN}, {"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n", "PLUGIN_IRC_MSG=m",
                                    "PLUGIN_IRC_TIMEOUT=soon-ish"});
    auto r = p.wait(5s);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.starts_with("Error: PLUGIN_IRC_TIMEOUT")) << r.out;
    EXPECT_EQ(r.out.find("soon-ish"), std::string::npos);
}

}  // namespace
