// SOCKS5 end to end: the library and the notifier reach the ngircd fixture
// over TLS through Debian's microsocks, chosen by ALL_PROXY / all_proxy and
// skipped for hosts that NO_PROXY / no_proxy exempts. Which way a session
// went shows in the "Connected to SERVER (ADDRESS)" line: through a proxy the
// address is the proxy's. The witness in the channel tells what arrived.
// (NO_PROXY's matching rules in full are a unit table; here a few rules are
// checked through the notifier's whole path.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "irc/connection.hpp"
#include "library_probe.hpp"
#include "live_servers.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using irc_test::concat;
using irc_test::Flag;
using irc_test::full_match;
using irc_test::kDated;
using irc_test::lines_of;
using irc_test::loopback;
using irc_test::LoopThread;
using irc_test::Microsocks;
using irc_test::RecordingLogger;
using irc_test::regex_quote;
using irc_test::Subprocess;
using irc_test::unique;
using irc_test::Witness;
using irc_test::witness_tls;
using Clock = std::chrono::steady_clock;

const std::string kNotify = IRC_NOTIFY_BIN;
constexpr int kTls = IRC_TEST_NGIRCD_TLS_PORT;
const std::string kServer = "localhost:" + std::to_string(kTls);

// RFC 1929 credentials of the password-protected proxy; the password needs
// percent-encoding in a URL.
const std::string kProxyUser = "ircuser";
const std::string kProxyPassword = "s3cr:t@";
const std::string kProxyUserinfo = "ircuser:s3cr%3At%40";

void scrub_environment() {
  for (const char* name : {"PLUGIN_IRC_SERVER", "PLUGIN_IRC_CHANNEL", "PLUGIN_IRC_NICK", "PLUGIN_IRC_PASSWORD",
                           "PLUGIN_IRC_MSG", "PLUGIN_IRC_TIMEOUT", "ALL_PROXY", "all_proxy", "NO_PROXY",
                           "no_proxy", "SSL_CERT_DIR"})
    unsetenv(name);
}

// How ngIRCd shows a channel message from `nick` (user "~nick"; the server
// sees the connection come from the proxy, which is on 127.0.0.1 too).
std::string privmsg_line(const std::string& nick, const std::string& channel, const std::string& text) {
  return ":" + nick + "!~" + nick + "@127.0.0.1 PRIVMSG " + channel + " :" + text + "\n";
}

// "Connected to localhost:TLS (127.0.0.1:PORT)", PORT being the proxy's or the server's.
std::string connected_line(int via_port) { return "Connected to " + kServer + " (" + loopback(via_port) + ")"; }

// ---------------------------------------------------------------- library

struct LibraryCase {
  const char* name;
  bool proxy_auth;       // the proxy asks for kProxyUser / kProxyPassword
  std::string scheme;    // socks5: the library resolves the name; socks5h: the proxy does
  std::string userinfo;  // in the ALL_PROXY URL
  std::string error;     // Connect's error; empty: the session works
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class ProxyLibrary : public ::testing::TestWithParam<LibraryCase> {
 protected:
  void SetUp() override {
    scrub_environment();
    if (!Microsocks::installed()) GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks)";
  }
};

// One process per case (ctest runs them side by side; the "Ngircd" prefix
// brings the fixture); ALL_PROXY is set in this process before Connect, with
// no other thread running.
TEST_P(ProxyLibrary, TlsSessionThroughMicrosocks) {
  const auto& p = GetParam();
  Microsocks proxy = p.proxy_auth ? Microsocks(kProxyUser, kProxyPassword) : Microsocks();
  ASSERT_TRUE(proxy.ready()) << "microsocks did not start";
  ASSERT_EQ(setenv("ALL_PROXY", proxy.url(p.scheme, p.userinfo).c_str(), 1), 0);

  const std::string channel = "#" + unique("px");
  const std::string nick = unique("pxlib");
  const std::string text = std::string("through the proxy \xE2\x9C\x93 ") + p.name;
  std::unique_ptr<Witness> w;
  if (p.error.empty()) {
    w = std::make_unique<Witness>(
        concat(witness_tls(kTls), {"--nick", unique("pxw"), "--channel", channel, "--raw", "--timeout", "20"}));
    ASSERT_TRUE(w->wait_ready()) << w->wait(1s).err;
  }

  auto c = irc::IRC(nick, nick);
  auto log = std::make_shared<RecordingLogger>();
  c->Log = log;
  c->Timeout = 5s;
  c->UseTLS = true;
  c->TLSConfig = std::make_shared<irc::TLSConfig>();
  c->TLSConfig->ServerName = "localhost";
  c->TLSConfig->CAFile = irc_test::kCertDir + "/ca.pem";
  Flag joined;
  irc::Connection* conn = c.get();
  c->AddCallback("001", [conn, channel](irc::Event*) { conn->Join(channel); });
  c->AddCallback("366", [&joined, channel](irc::Event* e) {
    if (e->Arguments.size() >= 2 && e->Arguments[1] == channel) joined.set();
  });

  auto err = c->Connect(kServer);
  if (!p.error.empty()) {
    ASSERT_TRUE(err) << "Connect succeeded\n" << log->text();
    EXPECT_EQ(err->message, p.error);
    EXPECT_EQ(log->text(), "");  // not even a "Connected to" line
    return;
  }
  ASSERT_FALSE(err) << err->message;
  {
    LoopThread loop(*c);
    ASSERT_TRUE(joined.wait(15s)) << log->text();
    c->Privmsg(channel, text);
    auto wr = w->wait();
    EXPECT_EQ(wr.exit_code, 0) << wr.err;
    EXPECT_EQ(wr.out, privmsg_line(nick, channel, text));
    c->Quit();
    ASSERT_TRUE(loop.wait(10s)) << log->text();
  }
  auto lines = log->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), connected_line(proxy.port()));
}

INSTANTIATE_TEST_SUITE_P(
    Ngircd, ProxyLibrary,
    ::testing::Values(
        LibraryCase{"OpenProxyNameResolvedHere", false, "socks5", "", ""},
        LibraryCase{"OpenProxyNameResolvedByProxy", false, "socks5h", "", ""},
        LibraryCase{"PasswordNameResolvedHere", true, "socks5", kProxyUserinfo, ""},
        LibraryCase{"PasswordNameResolvedByProxy", true, "socks5h", kProxyUserinfo, ""},
        LibraryCase{"WrongPassword", true, "socks5h", "ircuser:wrong", "socks5: authentication failed"},
        LibraryCase{"PasswordNeededNoneGiven", true, "socks5", "", "socks5: no acceptable authentication methods"}),
    [](const ::testing::TestParamInfo<LibraryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- notifier

class NgircdProxyNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    scrub_environment();
    if (!Microsocks::installed()) GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks)";
  }
};

// The notifier's proxy settings as a table, every case at once (each in a
// channel of its own): which way the session went, and that the message
// arrived (or, with a wrong proxy password, that the run fails with the
// proxy's refusal and nothing reached the channel).
TEST_F(NgircdProxyNotify, AllProxyAndNoProxyChooseTheWay) {
  Microsocks open_proxy;
  Microsocks auth_proxy(kProxyUser, kProxyPassword);
  ASSERT_TRUE(open_proxy.ready() && auth_proxy.ready()) << "microsocks did not start";
  const std::string via_open = open_proxy.url("socks5");
  enum Way { kOpen, kAuth, kDirect, kRefused };
  struct Case {
    std::string name;
    std::vector<std::string> env;
    Way way;
  };
  const std::vector<Case> cases = {
      {"ALL_PROXY socks5h with user and password", {"ALL_PROXY=" + auth_proxy.url("socks5h", kProxyUserinfo)}, kAuth},
      {"all_proxy socks5 open", {"all_proxy=" + open_proxy.url("socks5")}, kOpen},
      {"ALL_PROXY wins over all_proxy", {"ALL_PROXY=" + via_open, "all_proxy=socks5://127.0.0.1:1"}, kOpen},
      {"NO_PROXY names the host", {"ALL_PROXY=" + via_open, "NO_PROXY=example.org, localhost"}, kDirect},
      {"no_proxy with a leading dot", {"ALL_PROXY=" + via_open, "no_proxy=.localhost"}, kDirect},
      {"NO_PROXY with the server's port", {"ALL_PROXY=" + via_open, "NO_PROXY=localhost:" + std::to_string(kTls)},
       kDirect},
      {"NO_PROXY with another port", {"ALL_PROXY=" + via_open, "NO_PROXY=localhost:1"}, kOpen},
      {"NO_PROXY address does not cover the name", {"ALL_PROXY=" + via_open, "NO_PROXY=127.0.0.0/8"}, kOpen},
      {"NO_PROXY star", {"ALL_PROXY=" + via_open, "NO_PROXY=*"}, kDirect},
      {"http proxy is not ours: direct", {"ALL_PROXY=http://127.0.0.1:1"}, kDirect},
      {"wrong proxy password", {"ALL_PROXY=" + auth_proxy.url("socks5", "ircuser:wrong")}, kRefused},
  };
  struct Live {
    std::string channel, nick, text;
    std::unique_ptr<Witness> witness;
    std::unique_ptr<Subprocess> notifier;
    Clock::time_point start;
  };
  std::vector<Live> live(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& l = live[i];
    l.channel = "#" + unique("pxn" + std::to_string(i) + "x");
    l.nick = unique("pxn" + std::to_string(i) + "x");
    l.text = "proxy case " + std::to_string(i) + " \xE2\x9C\x93";
    l.witness = std::make_unique<Witness>(concat(
        witness_tls(kTls), {"--nick", unique("pxw" + std::to_string(i) + "x"), "--channel", l.channel, "--raw",
                            "--count", "1", "--timeout", "20"}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(live[i].witness->wait_ready()) << cases[i].name << ": " << live[i].witness->wait(1s).err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& l = live[i];
    l.start = Clock::now();
    l.notifier = std::make_unique<Subprocess>(
        std::vector<std::string>{kNotify},
        concat({"SSL_CERT_FILE=" + irc_test::kCertDir + "/ca.pem", "PLUGIN_IRC_SERVER=" + kServer,
                "PLUGIN_IRC_CHANNEL=" + l.channel, "PLUGIN_IRC_NICK=" + l.nick, "PLUGIN_IRC_MSG=" + l.text,
                "PLUGIN_IRC_TIMEOUT=3s"},
               cases[i].env));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& l = live[i];
    auto r = l.notifier->wait(10s);
    const double seconds = std::chrono::duration<double>(Clock::now() - l.start).count();
    const std::string dump = "exit " + std::to_string(r.exit_code) + " after " + std::to_string(seconds) +
                             " s\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
    auto out = lines_of(r.out);
    ASSERT_FALSE(out.empty()) << dump;
    if (cases[i].way == kRefused) {
      EXPECT_EQ(r.exit_code, 1) << dump;
      EXPECT_FALSE(r.timed_out) << dump;
      // The first Connect fails, so the run ends at once with its error.
      EXPECT_LT(seconds, 3.0) << dump;
      EXPECT_EQ(r.err, "") << dump;
      EXPECT_EQ(r.out, "Error: socks5: authentication failed\n") << dump;
      // A sentinel posted now must be the first and only line the channel got.
      const std::string sentinel = unique("pxs" + std::to_string(i) + "x");
      Subprocess post(irc_test::witness_argv(
          concat(witness_tls(kTls), {"--nick", sentinel, "--channel", l.channel, "--send", "sentinel", "--timeout", "15"})));
      auto pr = post.wait(20s);
      EXPECT_EQ(pr.exit_code, 0) << pr.err;
      auto wr = l.witness->wait();
      EXPECT_EQ(wr.exit_code, 0) << wr.err;
      EXPECT_EQ(wr.out, privmsg_line(sentinel, l.channel, "sentinel"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << dump;
    const int via = cases[i].way == kOpen ? open_proxy.port() : cases[i].way == kAuth ? auth_proxy.port() : kTls;
    EXPECT_TRUE(full_match(out.front(), kDated + regex_quote(connected_line(via)))) << dump;
    EXPECT_EQ(out.back(), "Posting on the IRC channel...") << dump;
    EXPECT_TRUE(full_match(r.err, kDated + "Message sent successfully\n")) << dump;
    auto wr = l.witness->wait();
    EXPECT_EQ(wr.exit_code, 0) << wr.err;
    EXPECT_EQ(wr.out, privmsg_line(l.nick, l.channel, l.text));
  }
}

}  // namespace
