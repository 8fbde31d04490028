// Dialing through SOCKS5 proxies named in the environment: a scripted fake
// proxy for every branch of the exchange, and a real microsocks when installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "irc/transport/proxy.hpp"
#include "irc/transport/stream.hpp"
#include "support/transport_test_net.hpp"

extern char** environ;

namespace irc::transport {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::Fd;
using test::ScopedEnv;
using test::TestListener;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// One exchange of the fake proxy: it expects these bytes, then sends `reply`.
struct Step {
    std::string expect;
    std::string reply;
};

// A fake SOCKS5 proxy for one connection that follows a script, then echoes
// (when `echo`) or hangs up.
class FakeProxy {
public:
    // With `silence`, after the script it waits for the client to hang up
    // and reports any byte the client still sent.
    FakeProxy(std::vector<Step> steps, bool echo, bool silence = false)
        : steps_(std::move(steps)), echo_(echo), silence_(silence), thread_([this] { run(); }) {}
    ~FakeProxy() { finish(); }

    std::string portText() const { return listener_.portText(); }
    // Waits for the connection to end; empty when the client sent what the script expected.
    std::string finish() {
        if (thread_.joinable()) thread_.join();
        return problem_;
    }

private:
    void run() {
        Fd fd = listener_.accept(5000ms);
        if (!fd.valid()) {
            problem_ = "no connection";
            return;
        }
        for (const auto& step : steps_) {
            std::string got = test::readExactFd(fd.get(), step.expect.size(), 5000ms);
            if (got != step.expect) {
                problem_ = "expected " + hex(step.expect) + "got " + hex(got);
                return;
            }
            if (!step.reply.empty() && !test::writeAllFd(fd.get(), step.reply)) {
                problem_ = "reply failed";
                return;
            }
        }
        if (silence_) {
            std::string extra = test::readUntilEOF(fd.get(), 5000ms);
            if (!extra.empty()) problem_ = "unexpected bytes " + hex(extra);
            return;
        }
        if (!echo_) return;
        for (;;) {
            std::string got = test::readExactFd(fd.get(), 1, 5000ms);
            if (got.empty() || !test::writeAllFd(fd.get(), got)) return;
        }
    }

    std::vector<Step> steps_;
    bool echo_;
    bool silence_;
    TestListener listener_;
    std::string problem_;
    std::thread thread_;
};

// The environment of one proxied dial; everything else proxy-related is unset.
struct ProxyEnv {
    explicit ProxyEnv(std::optional<std::string> allProxy, std::optional<std::string> noProxy = std::nullopt,
                      std::optional<std::string> lowerAll = std::nullopt,
                      std::optional<std::string> lowerNo = std::nullopt)
        : all("ALL_PROXY", std::move(allProxy)),
          allLower("all_proxy", std::move(lowerAll)),
          no("NO_PROXY", std::move(noProxy)),
          noLower("no_proxy", std::move(lowerNo)) {}
    ScopedEnv all, allLower, no, noLower;
};

DialOptions quick(std::chrono::milliseconds timeout = 5000ms) {
    DialOptions o;
    o.timeout = timeout;
    return o;
}

std::string port2(std::uint16_t p) { return {static_cast<char>(p >> 8), static_cast<char>(p & 0xff)}; }

const std::string kNoAuthGreeting = "\x05\x01\x00"s;
const std::string kAuthGreeting = "\x05\x02\x00\x02"s;
const std::string kChooseNone = "\x05\x00"s;
const std::string kChooseUserPass = "\x05\x02"s;
const std::string kOK = "\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39"s;
const std::string kConnect127 = "\x05\x01\x00\x01\x7f\x00\x00\x01"s + port2(6667);

std::string roundTrip(Stream& s, const std::string& text) {
    if (auto e = s.writeAll(text)) return "write: " + e->message;
    std::string out;
    while (out.size() < text.size()) {
        char buf[256];
        auto got = s.read(buf, std::min(sizeof buf, text.size() - out.size()));
        if (!got) return out + "<" + got.error().message + ">";
        out.append(buf, got.value());
    }
    return out;
}

TEST(TransportSocks5, ConnectsThroughTheProxyAsScripted) {
    const std::string v6 = "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01"s + port2(6697);
    const std::string domainReply = "\x05\x00\x00\x03\x09proxy.lan\x04\x38"s;
    const std::string v6Reply = "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x00"s;
    struct Case {
        const char* name;
        std::string scheme;    // URL without host:port
        std::string target;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"no auth, IPv4", "socks5://", "127.0.0.1:6667", {{kNoAuthGreeting, kChooseNone}, {kConnect127, kOK}}},
        {"socks5 resolves names itself", "socks5://", "localhost:6667",
         {{kNoAuthGreeting, kChooseNone}, {kConnect127, kOK}}},
        {"socks5h sends the name", "socks5h://", "irc.example.net:6697",
         {{kNoAuthGreeting, kChooseNone}, {"\x05\x01\x00\x03\x0firc.example.net"s + port2(6697), kOK}}},
        {"socks5h with an IP literal sends the address", "socks5h://", "127.0.0.1:6667",
         {{kNoAuthGreeting, kChooseNone}, {kConnect127, kOK}}},
        {"IPv6 target", "socks5://", "[::1]:6697", {{kNoAuthGreeting, kChooseNone}, {v6, v6Reply}}},
        {"reply with a domain address", "socks5://", "127.0.0.1:6667",
         {{kNoAuthGreeting, kChooseNone}, {kConnect127, domainReply}}},
        {"user and password", "socks5://us%40er:p%3Ass@", "127.0.0.1:6667",
         {{kAuthGreeting, kChooseUserPass}, {"\x01\x05us@er\x04p:ss"s, "\x01\x00"s}, {kConnect127, kOK}}},
        {"credentials offered, none needed", "socks5://user:pw@", "127.0.0.1:6667",
         {{kAuthGreeting, kChooseNone}, {kConnect127, kOK}}},
        {"reply and first server bytes in one packet", "socks5://", "127.0.0.1:6667",
         {{kNoAuthGreeting, kChooseNone}, {kConnect127, kOK + "ping\r\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProxy proxy(c.steps, true);
        ProxyEnv env(c.scheme + "127.0.0.1:" + proxy.portText());
        {
            auto s = dialFromEnvironment(c.target, quick());
            ASSERT_TRUE(s.ok()) << s.error().message;
            EXPECT_EQ(s.value()->remoteAddress(), "127.0.0.1:" + proxy.portText());
            if (contains(c.name, "one packet")) {
                char buf[6];
                std::string got;
                while (got.size() < 6) {
                    auto r = s.value()->read(buf, 6 - got.size());
                    ASSERT_TRUE(r.ok()) << r.error().message;
                    got.append(buf, r.value());
                }
                EXPECT_EQ(got, "ping\r\n");
            }
            EXPECT_EQ(roundTrip(*s.value(), "NICK tunnelled\r\n"), "NICK tunnelled\r\n");
        }
        EXPECT_EQ(proxy.finish(), "");
    }
}

TEST(TransportSocks5, ProxyFailuresSayWhatFailed) {
    struct Case {
        const char* name;
        std::string userinfo;
        std::vector<Step> steps;
        std::string want;  // the whole message, or a part of it when `partial`
        bool partial = false;
    };
    std::vector<Case> cases = {
        {"no acceptable methods", "", {{kNoAuthGreeting, "\x05\xff"s}}, "socks5: no acceptable authentication methods"},
        {"auth failed", "u:p@", {{kAuthGreeting, kChooseUserPass}, {"\x01\x01u\x01p"s, "\x01\x01"s}},
         "socks5: authentication failed"},
        {"auth reply version", "u:p@", {{kAuthGreeting, kChooseUserPass}, {"\x01\x01u\x01p"s, "\x05\x00"s}},
         "socks5: unexpected authentication reply version 5"},
        {"method not offered", "", {{kNoAuthGreeting, kChooseUserPass}},
         "socks5: proxy chose authentication method 2, which was not offered"},
        {"bad method reply version", "", {{kNoAuthGreeting, "\x04\x00"s}}, "socks5: unexpected reply version 4"},
        {"bad connect reply version", "", {{kNoAuthGreeting, kChooseNone}, {kConnect127, "\x04\x5a\x00\x01"s}},
         "socks5: unexpected reply version 4"},
        {"bad address type", "", {{kNoAuthGreeting, kChooseNone}, {kConnect127, "\x05\x00\x00\x07\x00"s}},
         "socks5: unknown address type 7 in reply"},
        {"short method reply", "", {{kNoAuthGreeting, "\x05"s}},
         "socks5: proxy closed the connection in the method reply (short read: got 1 bytes)"},
        {"short auth reply", "u:p@", {{kAuthGreeting, kChooseUserPass}, {"\x01\x01u\x01p"s, "\x01"s}},
         "socks5: proxy closed the connection in the authentication reply (short read: got 1 bytes)"},
        {"short connect reply", "", {{kNoAuthGreeting, kChooseNone}, {kConnect127, kOK.substr(0, 7)}},
         "socks5: proxy closed the connection in the connect reply", true},
        {"closed at once", "", {{kNoAuthGreeting, ""}},
         "socks5: proxy closed the connection in the method reply (short read: got 0 bytes)"},
    };
    for (int code = 1; code <= 9; ++code) {
        cases.push_back({"reply code", "", {{kNoAuthGreeting, kChooseNone}, {kConnect127, {'\x05', static_cast<char>(code), '\x00', '\x01'}}},
                         "socks5: connect failed: " + socks5ReplyText(static_cast<std::uint8_t>(code))});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // Where the proxy's answer is complete, the client must send nothing after it.
        bool cutShort = contains(c.want, "short read") || c.partial;
        FakeProxy proxy(c.steps, false, !cutShort);
        ProxyEnv env("socks5://" + c.userinfo + "127.0.0.1:" + proxy.portText());
        auto s = dialFromEnvironment("127.0.0.1:6667", quick());
        ASSERT_FALSE(s.ok());
        if (c.partial) {
            EXPECT_TRUE(contains(s.error().message, c.want)) << s.error().message;
        } else {
            EXPECT_EQ(s.error().message, c.want);
        }
        EXPECT_EQ(proxy.finish(), "");
    }
}

TEST(TransportSocks5, TargetsThatCannotBeSentFailBeforeTheGreeting) {
    const std::pair<std::string, std::string> cases[] = {
        {"irc.example.net:ircd", "socks5: invalid port ircd"},
        {"irc.example.net:0", "socks5: invalid port 0"},
        {std::string(256, 'a') + ":6667", "socks5: host name must be 1 to 255 bytes long"},
    };
    for (const auto& [target, want] : cases) {
        SCOPED_TRACE(want);
        FakeProxy proxy({}, false, true);  // not even a greeting may arrive
        ProxyEnv env("socks5h://127.0.0.1:" + proxy.portText());
        auto s = dialFromEnvironment(target, quick());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, want);
        EXPECT_EQ(proxy.finish(), "");
    }
}

TEST(TransportSocks5, ASilentProxyIsBoundedByTheDialTimeout) {
    TestListener silent;  // accepts into the backlog and never answers
    ProxyEnv env("socks5://127.0.0.1:" + silent.portText());
    auto start = Clock::now();
    auto s = dialFromEnvironment("127.0.0.1:6667", quick(300ms));
    auto took = Clock::now() - start;
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(contains(s.error().message, "socks5: reading method reply: ")) << s.error().message;
    EXPECT_TRUE(contains(s.error().message, "i/o timeout")) << s.error().message;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(TransportSocks5, ProxyThatIsDownIsAnError) {
    std::string port = std::to_string(test::unusedLoopbackPort());
    ProxyEnv env("socks5h://127.0.0.1:" + port);
    auto s = dialFromEnvironment("irc.example.net:6697", quick());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "socks5: dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST(TransportSocks5, EnvironmentChoosesBetweenProxyAndDirect) {
    // The target is a real listener; a dial that goes to the proxy instead
    // finds nobody there and fails with a socks5 error.
    TestListener target;
    const std::string deadProxy = "socks5://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    struct Case {
        const char* name;
        std::optional<std::string> allProxy, noProxy, allLower, noLower;
        bool direct;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
        {"proxy", deadProxy, std::nullopt, std::nullopt, std::nullopt, false},
        {"lower-case proxy", std::nullopt, std::nullopt, deadProxy, std::nullopt, false},
        {"ALL_PROXY wins over all_proxy", "http://ignored:3128", std::nullopt, deadProxy, std::nullopt, true},
        {"empty ALL_PROXY falls to all_proxy", "", std::nullopt, deadProxy, std::nullopt, false},
        {"other scheme: direct", "http://127.0.0.1:3128", std::nullopt, std::nullopt, std::nullopt, true},
        {"garbage: direct", "socks5://[broken", std::nullopt, std::nullopt, std::nullopt, true},
        {"NO_PROXY address", deadProxy, "127.0.0.1", std::nullopt, std::nullopt, true},
        {"NO_PROXY range", deadProxy, "example.org, 127.0.0.0/8", std::nullopt, std::nullopt, true},
        {"NO_PROXY with this port", deadProxy, "127.0.0.1:" + target.portText(), std::nullopt, std::nullopt, true},
        {"NO_PROXY other port", deadProxy, "127.0.0.1:1", std::nullopt, std::nullopt, false},
        {"no_proxy", deadProxy, std::nullopt, std::nullopt, "*", true},
        {"NO_PROXY other host", deadProxy, "example.org", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnv env(c.allProxy, c.noProxy, c.allLower, c.noLower);
        auto s = dialFromEnvironment("127.0.0.1:" + target.portText(), quick());
        if (c.direct) {
            ASSERT_TRUE(s.ok()) << s.error().message;
            EXPECT_EQ(s.value()->remoteAddress(), "127.0.0.1:" + target.portText());
            EXPECT_TRUE(target.accept(1000ms).valid());
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_TRUE(s.error().message.starts_with("socks5: ")) << s.error().message;
        }
    }
}

TEST(TransportSocks5, BadAddressesFailBeforeDialing) {
    ProxyEnv env(std::nullopt);
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
        {"::1:6667", "dial tcp: address ::1:6667: too many colons in address"},
        {"[::1:6667", "dial tcp: address [::1:6667: missing ']' in address"},
    };
    for (const auto& [address, want] : cases) {
        SCOPED_TRACE(address);
        auto s = dialFromEnvironment(address, quick());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, want);
    }
}

// A real SOCKS5 server, started and stopped by the test.
class Microsocks {
public:
    static constexpr const char* kPath = "/usr/bin/microsocks";

    explicit Microsocks(std::vector<std::string> extra) : port_(test::unusedLoopbackPort()) {
        std::vector<std::string> args = {kPath, "-i", "127.0.0.1", "-p", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, kPath, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Microsocks() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    std::string portText() const { return std::to_string(port_); }
    // Waits until it accepts connections.
    bool ready() const {
        if (pid_ <= 0) return false;
        for (int i = 0; i < 100; ++i) {
            auto s = dialTCP("127.0.0.1", portText(), quick(500ms));
            if (s.ok()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// Echoes on every connection it accepts until destroyed.
class EchoServer {
public:
    EchoServer() : thread_([this] { run(); }) {}
    ~EchoServer() {
        stop_ = true;
        thread_.join();
    }
    std::string portText() const { return listener_.portText(); }

private:
    void run() {
        while (!stop_) {
            Fd fd = listener_.accept(100ms);
            if (!fd.valid()) continue;
            for (int idle = 0; idle < 50 && !stop_;) {
                std::string got = test::readExactFd(fd.get(), 1, 100ms);
                if (got.empty()) {
                    ++idle;
                    continue;
                }
                idle = 0;
                if (!test::writeAllFd(fd.get(), got)) break;
            }
        }
    }
    TestListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(TransportSocks5, TunnelsThroughARealMicrosocks) {
    if (::access(Microsocks::kPath, X_OK) != 0)
        GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks); real-proxy test skipped";
    EchoServer echo;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string userinfo;
        std::string scheme;
        std::string target;  // host, the echo port is added
        std::string wantError;
    };
    const Case cases[] = {
        {"open, IP", {}, "", "socks5://", "127.0.0.1", ""},
        {"open, name resolved by the proxy", {}, "", "socks5h://", "localhost", ""},
        {"open, name resolved here", {}, "", "socks5://", "localhost", ""},
        {"password", {"-u", "ircuser", "-P", "s3cr:t@"}, "ircuser:s3cr%3At%40@", "socks5h://", "127.0.0.1", ""},
        {"wrong password", {"-u", "ircuser", "-P", "right"}, "ircuser:wrong@", "socks5://", "127.0.0.1",
         "socks5: authentication failed"},
        {"password needed, none given", {"-u", "ircuser", "-P", "right"}, "", "socks5://", "127.0.0.1",
         "socks5: no acceptable authentication methods"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Microsocks proxy(c.args);
        ASSERT_TRUE(proxy.ready()) << "microsocks did not start";
        ProxyEnv env(c.scheme + c.userinfo + "127.0.0.1:" + proxy.portText());
        auto s = dialFromEnvironment(c.target + ":" + echo.portText(), quick());
        if (!c.wantError.empty()) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().message, c.wantError);
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.error().message;
        EXPECT_EQ(s.value()->remoteAddress(), "127.0.0.1:" + proxy.portText());
        s.value()->setReadDeadline(Clock::now() + 5s);
        EXPECT_EQ(roundTrip(*s.value(), "PRIVMSG #c :through microsocks\r\n"), "PRIVMSG #c :through microsocks\r\n");
    }
}

}  // namespace
}  // namespace irc::transport
