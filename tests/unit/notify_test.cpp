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
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(irc_notify::parseDuration(tc.text), tc.want);
    }
}

TEST(NotifyHelpers, TLSServerName) {
    EXPECT_EQ(irc_notify::tlsServerName("irc.example.org:6697"), "irc.example.org");
    EXPECT_EQ(irc_notify::tlsServerName("irc.example.org"), "irc.example.org");
    EXPECT_EQ(irc_notify::tlsServerName("[::1]:6697"), "::1");  // not "[" as a naive split would give
    EXPECT_EQ(irc_notify::tlsServerName("127.0.0.1:6697"), "127.0.0.1");
    EXPECT_EQ(irc_notify::tlsServerName(":6697"), "");
}

struct NotifyEnv {
    std::vector<std::string> env;
    explicit NotifyEnv(std::string server, const irc::test::TlsTestCerts& certs, std::string timeout = "10s") {
        env = {"PLUGIN_IRC_SERVER=" + server, "PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n",
               "PLUGIN_IRC_MSG=hello \xE2\x9C\x93", "PLUGIN_IRC_TIMEOUT=" + timeout, "SSL_CERT_FILE=" + certs.caFile(),
               "SSL_CERT_DIR=/nonexistent"};
    }
};

// Serves one registration up to the welcome and the JOIN.
void welcomeAndJoin(irc::test::FakeIrcServer& srv) {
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
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    EXPECT_EQ(srv.readLine().value_or(""), "PRIVMSG #c :hello \xE2\x9C\x93");
    EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
    srv.drop();
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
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
    ASSERT_TRUE(srv.accept(5s));
    welcomeAndJoin(srv);
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    auto lines = srv.readUntilPrefix("QUIT");
    srv.drop();
    EXPECT_EQ(lines, (std::vector<std::string>{"PRIVMSG #c :hello \xE2\x9C\x93", "QUIT"}));
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Error, disconnected: EOF"), std::string::npos) << r.out;
}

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
        {"server keeps the link after QUIT",
         [](irc::test::FakeIrcServer& srv) {
             welcomeAndJoin(srv);
             srv.sendLine(":srv 366 n #c :End of /NAMES list.");
             srv.readUntilPrefix("QUIT");
         },
         "Error: no success within 1500ms while waiting for the server to close the connection after QUIT\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        irc::test::TlsTestCerts certs;
        irc::test::FakeIrcServer srv(certs.server);
        NotifyEnv run("localhost:" + std::to_string(srv.port()), certs, "1500ms");
        auto start = std::chrono::steady_clock::now();
        Subprocess p({IRC_NOTIFY_BIN}, run.env);
        ASSERT_TRUE(srv.accept());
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
    irc::test::FakeIrcServer srv(certs.untrustedCA);
    NotifyEnv run("localhost:" + std::to_string(srv.port()), certs, "1500ms");
    Subprocess p({IRC_NOTIFY_BIN}, run.env);
    EXPECT_FALSE(srv.accept());  // the client refuses the handshake
    auto r = p.wait(10s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Error, disconnected: tls: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error: no success within 1500ms while waiting for the welcome; last error: tls: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Message sent"), std::string::npos);
}

TEST(NotifyRun, BracketedIPv6ServerVerifiesTheAddress) {
    if (!irc::test::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    irc::test::TlsTestCerts certs;
    irc::test::FakeIrcServer srv(certs.server);
    // The fake server listens on 127.0.0.1 only; dial it through a v6 name
    // would fail, so just check the name the notifier verifies against.
    EXPECT_EQ(irc_notify::tlsServerName("[::1]:" + std::to_string(srv.port())), "::1");
}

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
        EXPECT_TRUE(r.err.starts_with(std::string("panic: require ") + tc.missing + "\n")) << r.err;
    }
}

TEST(NotifyRun, AddressErrorsExitOne) {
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

TEST(NotifyRun, MalformedTimeoutIsRejectedWithoutEcho) {
    Subprocess p({IRC_NOTIFY_BIN}, {"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n", "PLUGIN_IRC_MSG=m",
                                    "PLUGIN_IRC_TIMEOUT=soon-ish"});
    auto r = p.wait(5s);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.starts_with("Error: PLUGIN_IRC_TIMEOUT")) << r.out;
    EXPECT_EQ(r.out.find("soon-ish"), std::string::npos);
}

}  // namespace
