// Secrets never reach a log or an error text, and CR, LF or NUL in a channel,
// nick or message never put a second protocol line on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "integration/subprocess.hpp"
#include "support/fake_irc_server.hpp"
#include "support/fault_proc.hpp"
#include "support/fault_server.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace irc {
// Declared here so the test links against the library's encoder and expects exactly the bytes the
// client puts after "AUTHENTICATE ".
std::string base64Encode(std::string_view data);  // the library's own, from sasl.cpp
}

namespace irc {
namespace {

using test::CaptureLogger;
using test::FaultServer;
using Clock = std::chrono::steady_clock;

// Every secret contains "S3CRET", so the short needle in needles() catches a fragment of any of
// them that the full strings would miss.
constexpr const char* kWebircSecret = "webirc-S3CRET-w1";
constexpr const char* kPassSecret = "pass-S3CRET-p2";
constexpr const char* kSaslSecret = "sasl-S3CRET-s3";
constexpr const char* kSaslLogin = "acct";

// The SASL PLAIN payload is login, NUL, login, NUL, password; appending the char '\0' to a
// std::string adds a real NUL byte. Here that is 4+1+4+1+14 = 24 bytes, which base64-encode to 32
// characters with no padding.
std::string saslResponse() {
    return base64Encode(std::string(kSaslLogin) + '\0' + kSaslLogin + '\0' + kSaslSecret);
}

// Every secret and every piece of the SASL response long enough to identify it.
std::vector<std::string> needles() {
    std::vector<std::string> out = {kWebircSecret, kPassSecret, kSaslSecret, "S3CRET"};
    // Windows start every 4 characters because each 4-character base64 group stands for 3 whole
    // input bytes. For the 32-character response that gives starts 0, 4, ..., 20: six windows of
    // 12.
    const std::string b64 = saslResponse();
    out.push_back(b64);
    // Any 12-character window of the base64 text, so a truncated or split
    // echo of it is caught too.
    for (std::size_t i = 0; i + 12 <= b64.size(); i += 4) out.push_back(b64.substr(i, 12));
    return out;
}

// Each needle gets its own EXPECT, so one leak does not stop the scan, and the message shows where
// it leaked and the full text.
void expectNoSecret(const std::string& where, const std::string& text) {
    for (const auto& n : needles()) EXPECT_EQ(text.find(n), std::string::npos) << where << " shows \"" << n << "\":\n" << text;
}

using test::waitUntil;

// ---------------------------------------------------------------------------
// PASS + WEBIRC + SASL PLAIN with Debug and verbose dispatch logging on.

struct SaslEnd {
    const char* name;
    // What the server does after it received the SASL response.
    std::function<void(FaultServer&)> serve;
    // When true, Connect must return no error and the link's end must arrive later on ErrorChan as
    // "EOF". When false, Connect's own error must equal connectErr.
    bool connects;          // Connect succeeds
    std::string connectErr; // otherwise its error text
};

TEST(Secrets, DebugLogAndErrorsNeverShowCredentials) {
    const std::vector<SaslEnd> cases = {
        {"accepted",
         [](FaultServer& srv) {
             // 900 and 903 accept the login; the client must then end capability negotiation and
             // register, in that order.
             srv.sendLine(":srv 900 bot bot!bot@h acct :You are now logged in as acct");
             srv.sendLine(":srv 903 bot :SASL authentication successful");
             EXPECT_EQ(srv.readLine().value_or(""), "CAP END");
             EXPECT_EQ(srv.readLine().value_or(""), "NICK bot");
             EXPECT_EQ(srv.readLine().value_or(""), "USER bot 0.0.0.0 0.0.0.0 :bot");
             srv.welcome();
             srv.sendLine("PING :p1");
             // The PONG proves the client works after registration; the drop that follows gives it
             // the EOF checked below.
             EXPECT_EQ(srv.readLine().value_or(""), "PONG :p1");
             srv.drop();
         },
         true, ""},
        {"refused (904)",
         [](FaultServer& srv) {
             // On 904 the client must still end negotiation with CAP END, then QUIT.
             srv.sendLine(":srv 904 bot :SASL authentication failed");
             EXPECT_EQ(srv.readLine().value_or(""), "CAP END");
             EXPECT_EQ(srv.readLine().value_or(""), "QUIT");
             srv.drop();
         },
         false, "SASL authentication failed"},
        {"link cut after the response",
         [](FaultServer& srv) { srv.drop(); }, false, "SASL setup timed out. Does the server support SASL?"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FaultServer srv;
        auto log = std::make_shared<CaptureLogger>();
        auto c = IRC("bot", "bot");
        c->Log = log;
        // Debug and verbose callback logging make the client log every line it sends and receives.
        // Without them, an absence of secrets in the log would prove nothing.
        c->Debug = true;
        c->VerboseCallbackHandler = true;
        c->Timeout = 2s;
        c->WebIRC = std::string("gw ") + kWebircSecret + " host 1.2.3.4";
        c->Password = kPassSecret;
        c->UseSASL = true;
        c->SASLLogin = kSaslLogin;
        c->SASLPassword = kSaslSecret;
        // The capability wait is cut to 1s, so the cases in which the server stops answering end
        // quickly.
        ConnectionTestPeer::setCapWait(*c, 1s);

        // The order is fixed: WEBIRC, then PASS, then CAP LS, and SASL only after the server's
        // ACK. Any other order fails the EXPECTs.
        std::thread server([&] {
            if (!srv.accept()) {
                ADD_FAILURE() << "no client";
                return;
            }
            // The wire carries the secrets (that is their purpose) ...
            EXPECT_EQ(srv.readLine().value_or(""), std::string("WEBIRC gw ") + kWebircSecret + " host 1.2.3.4");
            EXPECT_EQ(srv.readLine().value_or(""), std::string("PASS ") + kPassSecret);
            EXPECT_EQ(srv.readLine().value_or(""), "CAP LS");
            srv.sendLine(":srv CAP * LS :multi-prefix sasl");
            EXPECT_EQ(srv.readLine().value_or(""), "CAP REQ :sasl");
            srv.sendLine(":srv CAP * ACK :sasl");
            EXPECT_EQ(srv.readLine().value_or(""), "AUTHENTICATE PLAIN");
            srv.sendLine("AUTHENTICATE +");
            EXPECT_EQ(srv.readLine().value_or(""), "AUTHENTICATE " + saslResponse());
            tc.serve(srv);
        });
        // Connect returns only once registration succeeds or fails. Joining the server afterwards
        // ensures all of its EXPECTs ran before the log is examined.
        auto err = c->Connect(srv.address());
        server.join();
        std::string errors;
        if (tc.connects) {
            EXPECT_FALSE(err) << err->message;
            // The server's drop must come back as an "EOF" error within 3s.
            auto e = c->ErrorChan()->receiveFor(3s);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->message, "EOF");
            errors += e->message + "\n";
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message, tc.connectErr);
            errors += err->message + "\n";
        }
        // LastError is a further text a user can see, so it is scanned too.
        if (auto last = c->LastError()) errors += last->message + "\n";
        c.reset();  // every thread has logged what it will
        const std::string all = log->joined();
        // ... but the log masks them: proof that Debug was on and saw those lines.
        EXPECT_NE(all.find("--> PASS ******\n"), std::string::npos) << all;
        EXPECT_NE(all.find("--> WEBIRC ******\n"), std::string::npos) << all;
        EXPECT_NE(all.find("--> AUTHENTICATE ******\n"), std::string::npos) << all;
        EXPECT_NE(all.find("<-- AUTHENTICATE +\n"), std::string::npos) << all;
        expectNoSecret("the log", all);
        expectNoSecret("the error texts", errors);
    }
}

// ---------------------------------------------------------------------------
// The notifier never prints its passwords, whatever the run's outcome.

struct NotifyRun {
    const char* name;
    // Appended after notifierEnv's entries. A null serve means the notifier must exit before it
    // connects, and the server thread returns at once.
    std::vector<std::string> extraEnv;
    std::function<void(FaultServer&)> serve;
    int exitCode;
};

// Debug is on and the password is set in every run, so any output path that printed it would be
// caught.
std::vector<std::string> notifierEnv(const FaultServer& srv) {
    return {"PLUGIN_IRC_SERVER=127.0.0.1:" + std::to_string(srv.port()),
            "PLUGIN_IRC_TLS=false",
            "PLUGIN_IRC_CHANNEL=#c",
            "PLUGIN_IRC_NICK=n",
            "PLUGIN_IRC_MSG=build passed",
            "PLUGIN_IRC_TIMEOUT=3s",
            "PLUGIN_IRC_DEBUG=true",
            std::string("PLUGIN_IRC_PASSWORD=") + kPassSecret};
}

// Drives a normal post: registration, welcome, JOIN answered with end of names, then exactly the
// message and QUIT.
void servePost(FaultServer& srv) {
    EXPECT_EQ(srv.readLine().value_or(""), "NICK n");
    EXPECT_EQ(srv.readLine().value_or(""), "USER n 0.0.0.0 0.0.0.0 :n");
    srv.welcome("n");
    EXPECT_EQ(srv.readLine().value_or(""), "JOIN #c");
    srv.sendLine(":srv 366 n #c :End of /NAMES list.");
    // Collects every line up to and including the first one starting with QUIT.
    auto lines = srv.serveUntilPrefix("QUIT");
    EXPECT_EQ(lines, (std::vector<std::string>{"PRIVMSG #c :build passed", "QUIT"}));
    srv.drop();
}

void serveSasl(FaultServer& srv, bool accept) {
    EXPECT_EQ(srv.readLine().value_or(""), "CAP LS");
    srv.sendLine(":srv CAP * LS :sasl");
    EXPECT_EQ(srv.readLine().value_or(""), "CAP REQ :sasl");
    srv.sendLine(":srv CAP * ACK :sasl");
    EXPECT_EQ(srv.readLine().value_or(""), "AUTHENTICATE PLAIN");
    srv.sendLine("AUTHENTICATE +");
    EXPECT_EQ(srv.readLine().value_or(""), "AUTHENTICATE " + saslResponse());
    // accept chooses 903 (logged in) or 904 (refused).
    srv.sendLine(accept ? ":srv 903 n :SASL authentication successful" : ":srv 904 n :SASL authentication failed");
    if (accept) {
        EXPECT_EQ(srv.readLine().value_or(""), "CAP END");
        return;
    }
    // A refusal's callbacks run side by side: the notifier's QUIT may come
    // before or after the library's CAP END.
    auto lines = srv.serveUntilPrefix("CAP END", 2s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "CAP END");
    // Each line before CAP END may only be QUIT, so any number of QUITs may arrive, but nothing
    // else may.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "QUIT");
}

TEST(Secrets, NotifierNeverPrintsItsPasswords) {
    const std::vector<std::string> sasl = {std::string("PLUGIN_IRC_SASL_LOGIN=") + kSaslLogin,
                                           std::string("PLUGIN_IRC_SASL_PASSWORD=") + kSaslSecret};
    const std::vector<NotifyRun> runs = {
        {"posts", {},
         [](FaultServer& srv) {
             EXPECT_EQ(srv.readLine().value_or(""), std::string("PASS ") + kPassSecret);
             servePost(srv);
         },
         0},
        {"posts after SASL", sasl,
         [](FaultServer& srv) {
             EXPECT_EQ(srv.readLine().value_or(""), std::string("PASS ") + kPassSecret);
             serveSasl(srv, true);
             servePost(srv);
         },
         0},
        {"SASL refused", sasl,
         [](FaultServer& srv) {
             EXPECT_EQ(srv.readLine().value_or(""), std::string("PASS ") + kPassSecret);
             serveSasl(srv, false);
             // After the refusal the server reads up to the QUIT, or for at most 2s, then drops.
             // The notifier must exit with 1.
             srv.serveUntilPrefix("QUIT", 2s);
             srv.drop();
         },
         1},
        {"server refuses the password and closes", {},
         [](FaultServer& srv) {
             EXPECT_EQ(srv.readLine().value_or(""), std::string("PASS ") + kPassSecret);
             // NICK and USER are consumed before the 464 and ERROR replies, so the refusal arrives
             // after full registration.
             srv.readUntilPrefix("USER");
             srv.sendLine(":srv 464 n :Password incorrect");
             srv.sendLine(std::string("ERROR :Closing Link: n (Bad password)"));
             srv.drop();
         },
         1},
        {"time-out before the welcome", {},
         [](FaultServer& srv) {
             // The server never welcomes. The notifier's 3s timeout must make it close the link
             // within 6s and exit with 1.
             srv.readUntilPrefix("USER");
             EXPECT_TRUE(srv.clientClosed(6s));
         },
         1},
        {"malformed timeout holding the password", {std::string("PLUGIN_IRC_TIMEOUT=") + kPassSecret}, nullptr, 2},
        {"malformed debug flag holding the password", {std::string("PLUGIN_IRC_DEBUG=") + kPassSecret}, nullptr, 2},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        FaultServer srv;
        auto env = notifierEnv(srv);
        for (const auto& e : run.extraEnv) env.push_back(e);
        irc_test::Subprocess p({IRC_NOTIFY_BIN}, env);
        std::thread server([&] {
            if (!run.serve) return;
            if (!srv.accept()) {
                ADD_FAILURE() << "no client";
                return;
            }
            run.serve(srv);
        });
        // The 15s limit covers the slowest case: a 3s timeout plus the 6s the server waits for the
        // close.
        auto r = p.wait(15s);
        server.join();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, run.exitCode) << r.out << r.err;
        // The masked PASS line is looked for only in runs that posted successfully, where the
        // Debug logging is known to have run.
        if (run.serve && run.exitCode == 0) {
            // Debug was on: the masked lines show it logged the exchange.
            EXPECT_NE(r.out.find("--> PASS ******"), std::string::npos) << r.out;
        }
        expectNoSecret("stdout", r.out);
        expectNoSecret("stderr", r.err);
    }
}

// ---------------------------------------------------------------------------
// CR, LF and NUL through the line-making operations: exactly one line each.

struct Injection {
    const char* name;
    std::function<void(Connection&)> call;
    std::string wire;  // the one line the server must receive
};

TEST(Injection, OperationsPutExactlyOneLineOnTheWire) {
    // The s suffix keeps the embedded NUL that a plain literal would end at. blanked is evil with
    // each CR, LF and NUL turned into one space, so "x\r\n" becomes "x" followed by two spaces,
    // and the length is unchanged.
    const std::string evil = "x\r\nQUIT :pwned\rMODE bot +o\n\0y"s;
    const std::string blanked = "x  QUIT :pwned MODE bot +o  y";
    // The Action literal is split after \x01 because a hex escape takes every hex digit that
    // follows, and the A of ACTION is one. In the bare line feed case the expected line is the
    // separator space plus the blanked LF.
    const std::vector<Injection> cases = {
        {"Privmsg message", [&](Connection& c) { c.Privmsg("#c", evil); }, "PRIVMSG #c :" + blanked},
        {"Privmsg target", [&](Connection& c) { c.Privmsg("#c" + evil, "hi"); }, "PRIVMSG #c" + blanked + " :hi"},
        {"Notice", [&](Connection& c) { c.Notice(evil, evil); }, "NOTICE " + blanked + " :" + blanked},
        {"Action", [&](Connection& c) { c.Action("#c", evil); }, "PRIVMSG #c :\x01" "ACTION " + blanked + "\x01"},
        {"Join", [&](Connection& c) { c.Join("#c" + evil); }, "JOIN #c" + blanked},
        {"Join of a bare line feed", [&](Connection& c) { c.Join("\n"); }, "JOIN  "},
        {"Part", [&](Connection& c) { c.Part(evil); }, "PART " + blanked},
        {"Nick", [&](Connection& c) { c.Nick("n" + evil); }, "NICK n" + blanked},
        {"Mode", [&](Connection& c) { c.Mode("#c", "+k " + evil); }, "MODE #c +k " + blanked},
        {"Who", [&](Connection& c) { c.Who(evil); }, "WHO " + blanked},
        {"Whois", [&](Connection& c) { c.Whois(evil); }, "WHOIS " + blanked},
        {"Kick", [&](Connection& c) { c.Kick("#c", evil, evil); }, "KICK #c " + blanked + " :" + blanked},
        {"only NUL bytes", [&](Connection& c) { c.Privmsg("#c", "\0\0"s); }, "PRIVMSG #c :  "},
        // Settings such as QuitMessage or a channel key reach the wire through SendRaw.
        {"SendRaw", [&](Connection& c) { c.SendRaw("JOIN #c " + evil); }, "JOIN #c " + blanked},
    };
    // One connection serves all the cases. Reading up to USER clears registration, so later reads
    // see only the cases' lines.
    FaultServer srv;
    auto log = std::make_shared<CaptureLogger>();
    auto c = IRC("bot", "bot");
    c->Log = log;
    c->Timeout = 2s;
    ASSERT_FALSE(c->Connect(srv.address()));
    ASSERT_TRUE(srv.acceptTcp());
    srv.readUntilPrefix("USER");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.call(*c);
        // The sentinel marks where each case's output ends. Exactly two lines up to it means the
        // operation produced one line, not several.
        c->SendRaw("SENTINEL");
        auto lines = srv.readUntilPrefix("SENTINEL");
        EXPECT_EQ(lines, (std::vector<std::string>{tc.wire, "SENTINEL"}));
    }
    // A raw NUL never reaches the wire through these operations.
    EXPECT_EQ(srv.buffered(), 0u);
}

// The registration lines come from settings; a nick, user name, real name or
// password holding CR or LF must not add lines either.
TEST(Injection, RegistrationSettingsPutOneLineEach) {
    struct Case {
        const char* name;
        std::string nick, user;
        std::function<void(Connection&)> setup;
        std::vector<std::string> wire;  // the registration as received
    };
    // The real name follows the user name when it is not set, so the user case shows the blanked
    // value twice. The trailing NUL in the WEBIRC case becomes a trailing space.
    const std::vector<Case> cases = {
        {"nick", "bot\r\nJOIN #evil", "bot", nullptr,
         {"NICK bot  JOIN #evil", "USER bot 0.0.0.0 0.0.0.0 :bot"}},
        {"user", "bot", "u\nJOIN #evil", nullptr,
         {"NICK bot", "USER u JOIN #evil 0.0.0.0 0.0.0.0 :u JOIN #evil"}},
        {"real name", "bot", "bot", [](Connection& c) { c.RealName = "R\r\nJOIN #evil"; },
         {"NICK bot", "USER bot 0.0.0.0 0.0.0.0 :R  JOIN #evil"}},
        {"password", "bot", "bot", [](Connection& c) { c.Password = "pw\nJOIN #evil"; },
         {"PASS pw JOIN #evil", "NICK bot", "USER bot 0.0.0.0 0.0.0.0 :bot"}},
        {"WEBIRC parameters", "bot", "bot", [](Connection& c) { c.WebIRC = "gw pw\r\nJOIN #evil\0"s; },
         {"WEBIRC gw pw  JOIN #evil ", "NICK bot", "USER bot 0.0.0.0 0.0.0.0 :bot"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FaultServer srv;
        auto c = IRC(tc.nick, tc.user);
        c->Log = std::make_shared<CaptureLogger>();
        c->Timeout = 2s;
        if (tc.setup) tc.setup(*c);
        ASSERT_FALSE(c->Connect(srv.address()));
        ASSERT_TRUE(srv.acceptTcp());
        EXPECT_EQ(srv.readUntilPrefix("USER"), tc.wire);
        // Nothing follows the registration: no line was split in two.
        EXPECT_FALSE(srv.readLine(50ms));
    }
}

// ---------------------------------------------------------------------------
// The notifier: a channel, nick or message with CR or LF (NUL cannot be in
// an environment variable) must not add a line to what it sends.

TEST(Injection, NotifierSendsNoExtraLine) {
    struct Case {
        const char* name;
        std::vector<std::string> env;  // overrides
        // An empty wire also skips the comparison of lines.
        std::vector<std::string> wire; // everything received up to QUIT; empty: refused before connecting
        // A value of -1 leaves the exit code unchecked.
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"message", {"PLUGIN_IRC_MSG=hi\r\nQUIT :pwned\nPRIVMSG #c :x"},
         {"NICK n", "USER n 0.0.0.0 0.0.0.0 :n", "JOIN #c", "PRIVMSG #c :hi  QUIT :pwned PRIVMSG #c :x", "QUIT"}, 0},
        {"channel", {"PLUGIN_IRC_CHANNEL=#c\r\nPRIVMSG #x :pwned"},
         {"NICK n", "USER n 0.0.0.0 0.0.0.0 :n", "JOIN #c  PRIVMSG #x :pwned", "PRIVMSG #c  PRIVMSG #x :pwned :m",
          "QUIT"},
         -1},
        {"channel with a key", {"PLUGIN_IRC_CHANNEL=#c\r\nPRIVMSG #x :pwned", "PLUGIN_IRC_CHANNEL_KEY=k"}, {}, -1},
        {"nick", {"PLUGIN_IRC_NICK=n\r\nJOIN #evil"}, {}, -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FaultServer srv;
        std::vector<std::string> env = {"PLUGIN_IRC_SERVER=127.0.0.1:" + std::to_string(srv.port()),
                                        "PLUGIN_IRC_TLS=false",
                                        "PLUGIN_IRC_CHANNEL=#c",
                                        "PLUGIN_IRC_NICK=n",
                                        "PLUGIN_IRC_MSG=m",
                                        "PLUGIN_IRC_TIMEOUT=3s"};
        for (const auto& e : tc.env) env.push_back(e);
        irc_test::Subprocess p({IRC_NOTIFY_BIN}, env);
        std::vector<std::string> lines;
        std::thread server([&] {
            // If nothing connects within 4s the notifier refused its settings, and no lines are
            // recorded.
            if (!srv.accept(4s)) return;  // refused before connecting
            // Serve whatever it says: welcome after USER, end the names list after JOIN.
            auto end = Clock::now() + 5s;
            while (Clock::now() < end) {
                auto line = srv.readLine(3s);
                if (!line) break;
                // PINGs are answered but not recorded, so lines holds only the notifier's own
                // commands.
                if (line->starts_with("PING ")) {  // answered, as a server does
                    srv.sendLine(":srv PONG srv " + line->substr(5));
                    continue;
                }
                lines.push_back(*line);
                if (line->starts_with("USER ")) srv.sendLine(":srv 001 n :Welcome");
                if (line->starts_with("JOIN ")) {
                    // The channel runs up to the first space, or to the end if there is none. For
                    // example, "JOIN #c  PRIVMSG #x :pwned" has its first space after index 5 at
                    // index 7, giving length 2 and "#c".
                    auto ch = line->substr(5, line->find(' ', 5) == std::string::npos ? std::string::npos
                                                                                          : line->find(' ', 5) - 5);
                    // The JOIN is echoed and the names list ended, which lets the notifier go on
                    // to post.
                    srv.sendLine(":n!n@h JOIN " + ch);
                    srv.sendLine(":srv 366 n " + ch + " :End of /NAMES list.");
                }
                if (*line == "QUIT") break;
            }
            srv.drop();
        });
        auto r = p.wait(10s);
        server.join();
        EXPECT_FALSE(r.timed_out);
        // No line may carry a command that the values smuggled in.
        std::string got;
        for (const auto& l : lines) got += "\n  [" + l + "]";
        // Only line starts are checked: a smuggled command left inside one blanked line is
        // harmless because it never starts a line of its own.
        for (const auto& l : lines)
            EXPECT_FALSE(l.starts_with("QUIT :pwned") || l.starts_with("PRIVMSG #x") || l.starts_with("JOIN #evil"))
                << "smuggled line:" << got;
        if (!tc.wire.empty()) {
            EXPECT_EQ(lines, tc.wire) << got;
        }
        if (tc.exitCode >= 0) {
            EXPECT_EQ(r.exit_code, tc.exitCode) << r.out << r.err;
        }
    }
}

}  // namespace
}  // namespace irc
