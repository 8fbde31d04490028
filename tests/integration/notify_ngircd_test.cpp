// The notifier program (irc-notify) end to end: run as a subprocess with its
// PLUGIN_IRC_* settings against real ngIRCd servers over TLS, with the
// independent witness client (tests/tools/irc_witness.cpp) in the channel to
// tell what really arrived. Suites named Ngircd* use the ngircd fixture
// (plain IRC_TEST_NGIRCD_PORT, TLS IRC_TEST_NGIRCD_TLS_PORT, stock command
// penalties); some tests start further ngIRCd instances of their own (server
// password, bad certificates). NotifySettings needs no server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "live_servers.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using irc_test::concat;
using irc_test::full_match;
using irc_test::kDated;
using irc_test::lines_of;
using irc_test::NgircdInstance;
using irc_test::regex_quote;
using irc_test::Subprocess;
using irc_test::unique;
using irc_test::Witness;
using irc_test::witness_argv;
using irc_test::witness_plain;
using irc_test::witness_tls;
using Clock = std::chrono::steady_clock;

const std::string kNotify = IRC_NOTIFY_BIN;
const std::string kFixtureLog = std::string(IRC_TEST_RUN_DIR) + "/ngircd/ngircd.log";
constexpr int kTls = IRC_TEST_NGIRCD_TLS_PORT;
constexpr int kPlain = IRC_TEST_NGIRCD_PORT;

// Settings the tests pass explicitly must not be shadowed by the caller's
// environment, and no proxy may carry loopback test traffic elsewhere.
void scrub_environment() {
  for (const char* name : {"PLUGIN_IRC_SERVER", "PLUGIN_IRC_CHANNEL", "PLUGIN_IRC_NICK", "PLUGIN_IRC_PASSWORD",
                           "PLUGIN_IRC_MSG", "PLUGIN_IRC_TIMEOUT", "ALL_PROXY", "all_proxy", "NO_PROXY",
                           "no_proxy", "SSL_CERT_DIR"})
    unsetenv(name);
}

struct NotifyRun {
  Subprocess::Result result;
  double seconds = 0;  // wall time from start to exit
};

// The notifier's environment: test CA as the only trust anchor, the server
// always named "localhost" so the certificate's name check applies.
std::vector<std::string> notify_env(int port, const std::string& channel, const std::string& nick,
                                    const std::string& message, const std::string& timeout,
                                    const std::vector<std::string>& extra = {}) {
  return concat({"SSL_CERT_FILE=" + irc_test::kCertDir + "/ca.pem",
                 "PLUGIN_IRC_SERVER=localhost:" + std::to_string(port), "PLUGIN_IRC_CHANNEL=" + channel,
                 "PLUGIN_IRC_NICK=" + nick, "PLUGIN_IRC_MSG=" + message, "PLUGIN_IRC_TIMEOUT=" + timeout},
                extra);
}

// Starts the notifier; finish() waits (bounded) and times it.
class Notifier {
 public:
  explicit Notifier(std::vector<std::string> env)
      : start_(Clock::now()), proc_(std::make_unique<Subprocess>(std::vector<std::string>{kNotify}, std::move(env))) {}
  NotifyRun finish(std::chrono::milliseconds bound = 20s) {
    NotifyRun r;
    r.result = proc_->wait(bound);
    r.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return r;
  }

 private:
  Clock::time_point start_;
  std::unique_ptr<Subprocess> proc_;
};

NotifyRun run_notify(std::vector<std::string> env, std::chrono::milliseconds bound = 20s) {
  return Notifier(std::move(env)).finish(bound);
}

// The exact line a --raw witness prints for a channel message from `nick`
// (ngIRCd: user name "~" + the user the notifier registers, which is its nick;
// no DNS, so the host is the address).
std::string privmsg_line(const std::string& nick, const std::string& user, const std::string& channel,
                         const std::string& text) {
  return ":" + nick + "!~" + user + "@127.0.0.1 PRIVMSG " + channel + " :" + text + "\n";
}

// Posts `text` from a fresh witness into `channel`: a marker after which
// nothing else may have arrived, so "exactly once" needs no waiting. Several
// can be under way at once; wait() checks the post went out.
class Sentinel {
 public:
  Sentinel(const std::vector<std::string>& server, const std::string& nick, const std::string& channel,
           const std::string& text = "sentinel")
      : proc_(std::make_unique<Subprocess>(
            witness_argv(concat(server, {"--nick", nick, "--channel", channel, "--send", text, "--timeout", "15"})))) {}
  void wait() {
    auto r = proc_->wait(20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

 private:
  std::unique_ptr<Subprocess> proc_;
};

void post_sentinel(const std::vector<std::string>& server, const std::string& nick, const std::string& channel) {
  Sentinel(server, nick, channel).wait();
}

std::string dump(const NotifyRun& r) {
  return "exit " + std::to_string(r.result.exit_code) + (r.result.timed_out ? " (killed at the bound)" : "") +
         " after " + std::to_string(r.seconds) + " s\n--- stdout\n" + r.result.out + "--- stderr\n" + r.result.err;
}

std::string connected_line(int port) {
  return kDated + regex_quote("Connected to localhost:" + std::to_string(port) + " (127.0.0.1:" +
                              std::to_string(port) + ")");
}

class NgircdNotify : public ::testing::Test {
 protected:
  void SetUp() override { scrub_environment(); }
};

// ---------------------------------------------------------------- happy path

TEST_F(NgircdNotify, PostsFormattedUtf8MessageByteForByte) {
  const std::string channel = "#" + unique("happy");
  const std::string nick = unique("notif");
  const std::string text =
      "build \xE2\x9C\x93 passed: \x02" "bold\x02 \x03" "04red\x03 \x1funderlined\x1f caf\xC3\xA9 "
      "\xF0\x9F\x9A\x80 : colon";
  Witness w(concat(witness_tls(kTls), {"--nick", unique("happyw"), "--channel", channel, "--raw", "--count", "1",
                                       "--timeout", "20"}));
  ASSERT_TRUE(w.wait_ready()) << w.wait(1s).err;

  auto run = run_notify(notify_env(kTls, channel, nick, text, "10s"));
  ASSERT_EQ(run.result.exit_code, 0) << dump(run);
  auto out = lines_of(run.result.out);
  ASSERT_EQ(out.size(), 3u) << dump(run);
  EXPECT_TRUE(full_match(out[0], connected_line(kTls))) << out[0];
  EXPECT_EQ(out[1], "Joining IRC channel: " + channel);
  EXPECT_EQ(out[2], "Posting on the IRC channel...");
  EXPECT_TRUE(full_match(run.result.err, kDated + "Message sent successfully\n")) << run.result.err;

  auto wr = w.wait();
  EXPECT_EQ(wr.exit_code, 0) << wr.err;
  EXPECT_EQ(wr.out, privmsg_line(nick, nick, channel, text));

  // The fixture keeps ngIRCd's stock command penalties, which hold the JOIN
  // answer back about one second; the unpenalised figure is measured by
  // NgircdNotifyPassword.RightPasswordPosts.
  RecordProperty("wall_seconds", std::to_string(run.seconds));
  std::printf("happy path against the fixture (stock penalties): %.3f s\n", run.seconds);
  EXPECT_LT(run.seconds, 3.0) << dump(run);
}

// ---------------------------------------------------------------- CR / LF

struct LineBreakCase {
  const char* name;
  std::string message;
  std::string received;  // what the channel must get, as one line
};

TEST_F(NgircdNotify, LineBreaksInTheMessageBecomeBlanksOnOneLine) {
  const std::vector<LineBreakCase> cases = {
      {"crlf", "first\r\nsecond", "first  second"},
      {"lf", "first\nsecond", "first second"},
      {"cr", "first\rsecond", "first second"},
      {"blank line", "first\r\n\r\nsecond", "first    second"},
      {"injection", "x\r\nPRIVMSG #other :injected\r\nQUIT :bye", "x  PRIVMSG #other :injected  QUIT :bye"},
  };
  // All cases at once, each in its own channel: a witness there, then the
  // notifier, then a sentinel message that must be the witness's second line.
  struct Live {
    std::string channel, nick;
    std::unique_ptr<Witness> witness;
    std::unique_ptr<Notifier> notifier;
  };
  std::vector<Live> live(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    live[i].channel = "#" + unique("lb" + std::to_string(i) + "x");
    live[i].nick = unique(std::string("lbn") + std::to_string(i));
    live[i].witness = std::make_unique<Witness>(concat(
        witness_tls(kTls), {"--nick", unique("lbw" + std::to_string(i)), "--channel", live[i].channel, "--raw",
                            "--count", "2", "--timeout", "25"}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(live[i].witness->wait_ready()) << cases[i].name << ": " << live[i].witness->wait(1s).err;
  for (std::size_t i = 0; i < cases.size(); ++i)
    live[i].notifier = std::make_unique<Notifier>(
        notify_env(kTls, live[i].channel, live[i].nick, cases[i].message, "10s"));
  std::vector<NotifyRun> runs;
  for (auto& l : live) runs.push_back(l.notifier->finish());
  std::vector<std::unique_ptr<Sentinel>> sentinels;
  for (std::size_t i = 0; i < cases.size(); ++i)
    sentinels.push_back(
        std::make_unique<Sentinel>(witness_tls(kTls), unique("lbs" + std::to_string(i)), live[i].channel));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i].result.exit_code, 0) << dump(runs[i]);
    sentinels[i]->wait();
    auto wr = live[i].witness->wait();
    EXPECT_EQ(wr.exit_code, 0) << wr.err;
    EXPECT_EQ(wr.out, privmsg_line(live[i].nick, live[i].nick, live[i].channel, cases[i].received) +
                          privmsg_line(unique("lbs" + std::to_string(i)), unique("lbs" + std::to_string(i)),
                                       live[i].channel, "sentinel"));
  }
}

// ---------------------------------------------------------------- nick in use

TEST_F(NgircdNotify, NickInUseRegistersWithUnderscoreAndPosts) {
  const std::string channel = "#" + unique("taken");
  Witness holder(concat(witness_tls(kTls), {"--nick", "taken", "--channel", channel, "--raw", "--count", "1",
                                            "--timeout", "20"}));
  ASSERT_TRUE(holder.wait_ready()) << holder.wait(1s).err;

  auto run = run_notify(notify_env(kTls, channel, "taken", "from the second taken", "10s"));
  EXPECT_EQ(run.result.exit_code, 0) << dump(run);
  auto hr = holder.wait();
  EXPECT_EQ(hr.exit_code, 0) << hr.err;
  // The user name stays the configured nick; only the nick changes.
  EXPECT_EQ(hr.out, privmsg_line("taken_", "taken", channel, "from the second taken"));
}

// ---------------------------------------------------------------- reconnection

// An operator witness takes ngIRCd's connect notices and KILLs the
// notifier's nick the moment its registration is announced: after the
// welcome, before its JOIN is answered (ngIRCd with stock penalties holds a
// new client's first command after registration for about a second, far
// longer than the notice and the KILL take on loopback). The library
// reconnects at once after a welcomed session; the second session joins and
// posts. The notifier's stdout shows a single "Posting" after the cut, and a
// sentinel posted after the notifier has exited must be the witness's second
// and last line: the message arrived exactly once.
TEST_F(NgircdNotify, KilledAfterWelcomeReconnectsAndPostsExactlyOnce) {
  const std::string channel = "#" + unique("recon");
  const std::string nick = unique("recon");
  const std::string sentinel = unique("rsent");
  Witness oper(concat(witness_plain(kPlain), {"--nick", unique("rkill"), "--channel", channel, "--raw", "--count", "2",
                                              "--oper", "testoper:operpass", "--kill", nick, "--kill-on", "connect",
                                              "--timeout", "25"}));
  ASSERT_TRUE(oper.wait_ready()) << oper.wait(1s).err;

  auto run = run_notify(notify_env(kTls, channel, nick, "posted after the reconnection", "15s"));
  ASSERT_EQ(run.result.exit_code, 0) << dump(run);
  auto out = lines_of(run.result.out);
  ASSERT_EQ(out.size(), 6u) << dump(run);
  EXPECT_TRUE(full_match(out[0], connected_line(kTls))) << out[0];
  EXPECT_EQ(out[1], "Joining IRC channel: " + channel);
  EXPECT_TRUE(full_match(out[2], kDated + "Error, disconnected: .+")) << out[2];
  EXPECT_TRUE(full_match(out[3], connected_line(kTls))) << out[3];
  EXPECT_EQ(out[4], "Joining IRC channel: " + channel);
  EXPECT_EQ(out[5], "Posting on the IRC channel...");
  EXPECT_TRUE(full_match(run.result.err, kDated + "Message sent successfully\n")) << run.result.err;
  // No minute-long reconnect pause after a welcomed session.
  EXPECT_LT(run.seconds, 10.0) << dump(run);
  std::printf("killed-and-reconnected run: %.3f s\n", run.seconds);

  post_sentinel(witness_tls(kTls), sentinel, channel);
  auto wr = oper.wait();
  EXPECT_EQ(wr.exit_code, 0) << wr.err;
  EXPECT_EQ(wr.out, privmsg_line(nick, nick, channel, "posted after the reconnection") +
                        privmsg_line(sentinel, sentinel, channel, "sentinel"));
  EXPECT_NE(wr.err.find("killing " + nick + " (1/1)"), std::string::npos) << wr.err;
}

// The link is cut right after the join: an operator witness KILLs the nick
// the moment its JOIN shows in the channel, racing the notifier's PRIVMSG
// (sent on the 366). Whichever the server takes first, "Message sent
// successfully" with exit 0 must mean the message is in the channel (once);
// a run that cannot tell must post again or fail with an "Error: " line.
// Several runs at once, in channels of their own, so both orders occur.
TEST_F(NgircdNotify, KilledRightAfterJoinNeverReportsAnUndeliveredMessage) {
  constexpr int kRuns = 6;
  struct Live {
    std::string channel, nick, sentinel;
    std::unique_ptr<Witness> killer;
    std::unique_ptr<Notifier> notifier;
  };
  std::vector<Live> live(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto& l = live[static_cast<std::size_t>(i)];
    l.channel = "#" + unique("kj" + std::to_string(i) + "x");
    l.nick = unique("kjn" + std::to_string(i) + "x");
    l.sentinel = unique("kjs" + std::to_string(i) + "x");
    l.killer = std::make_unique<Witness>(concat(
        witness_plain(kPlain), {"--nick", unique("kjw" + std::to_string(i) + "x"), "--channel", l.channel, "--raw",
                                "--count", "1", "--oper", "testoper:operpass", "--kill", l.nick, "--kill-on", "join",
                                "--timeout", "25"}));
  }
  for (auto& l : live) ASSERT_TRUE(l.killer->wait_ready()) << l.killer->wait(1s).err;
  for (auto& l : live) l.notifier = std::make_unique<Notifier>(notify_env(kTls, l.channel, l.nick, "racing", "10s"));
  std::vector<NotifyRun> runs;
  for (auto& l : live) runs.push_back(l.notifier->finish());
  std::vector<std::unique_ptr<Sentinel>> sentinels;
  for (auto& l : live) sentinels.push_back(std::make_unique<Sentinel>(witness_tls(kTls), l.sentinel, l.channel));
  int delivered = 0, lost = 0;
  for (std::size_t i = 0; i < live.size(); ++i) {
    auto& l = live[i];
    const auto& run = runs[i];
    SCOPED_TRACE(l.channel);
    sentinels[i]->wait();
    auto wr = l.killer->wait();
    ASSERT_EQ(wr.exit_code, 0) << wr.err;
    const std::string message = privmsg_line(l.nick, l.nick, l.channel, "racing");
    const std::string sentinel = privmsg_line(l.sentinel, l.sentinel, l.channel, "sentinel");
    if (run.result.exit_code == 0) {
      EXPECT_EQ(wr.out, message) << "reported as sent; the channel got:\n" << wr.out << dump(run);
      if (wr.out == message) ++delivered;
      else ++lost;
    } else {
      EXPECT_EQ(run.result.exit_code, 1) << dump(run);
      EXPECT_TRUE(full_match(lines_of(run.result.out).back(), "Error: .+")) << dump(run);
    }
  }
  std::printf("killed on join: %d delivered, %d lost although reported as sent\n", delivered, lost);
}

// ---------------------------------------------------------------- server password

class NgircdNotifyPassword : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new NgircdInstance({.cert = "server", .password = "door-k3y", .no_penalty = true});
    if (!server_->wait_ready()) start_error_ = "password ngIRCd did not start: " + server_->error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    scrub_environment();
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }
  static NgircdInstance* server_;
  static std::string start_error_;
};
NgircdInstance* NgircdNotifyPassword::server_ = nullptr;
std::string NgircdNotifyPassword::start_error_;

TEST_F(NgircdNotifyPassword, RightPasswordPosts) {
  const std::string channel = "#" + unique("pass");
  const std::string nick = unique("passn");
  Witness w(concat(witness_tls(server_->tls_port()), {"--pass", "door-k3y", "--nick", unique("passw"), "--channel",
                                                      channel, "--raw", "--count", "1", "--timeout", "20"}));
  ASSERT_TRUE(w.wait_ready()) << w.wait(1s).err;

  auto run = run_notify(notify_env(server_->tls_port(), channel, nick, "through the door", "10s",
                                   {"PLUGIN_IRC_PASSWORD=door-k3y"}));
  EXPECT_EQ(run.result.exit_code, 0) << dump(run);
  auto out = lines_of(run.result.out);
  ASSERT_EQ(out.size(), 3u) << dump(run);
  EXPECT_EQ(out[2], "Posting on the IRC channel...");
  auto wr = w.wait();
  EXPECT_EQ(wr.exit_code, 0) << wr.err;
  EXPECT_EQ(wr.out, privmsg_line(nick, nick, channel, "through the door"));

  // This instance has no command penalties: the notifier's own round trip.
  RecordProperty("wall_seconds", std::to_string(run.seconds));
  std::printf("happy path without server penalties: %.3f s\n", run.seconds);
  EXPECT_LT(run.seconds, 1.0) << dump(run);
}

TEST_F(NgircdNotifyPassword, WrongOrMissingPasswordIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_env;
  };
  const std::vector<Case> cases = {
      {"wrong", {"PLUGIN_IRC_PASSWORD=not-the-k3y"}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nick = unique(std::string("pw") + c.name);
    auto run = run_notify(notify_env(server_->tls_port(), "#" + unique("refused"), nick, "never", "3s", c.extra_env));
    EXPECT_EQ(run.result.exit_code, 1) << dump(run);
    EXPECT_FALSE(run.result.timed_out) << dump(run);
    // Bounded by PLUGIN_IRC_TIMEOUT (a notifier may also stop at once when
    // the server closes the link before the welcome).
    EXPECT_LT(run.seconds, 4.5) << dump(run);
    auto out = lines_of(run.result.out);
    ASSERT_GE(out.size(), 2u) << dump(run);
    EXPECT_TRUE(full_match(out.front(), connected_line(server_->tls_port()))) << dump(run);
    EXPECT_TRUE(full_match(out.back(),
                           "Error: (no success within 3s while waiting for the welcome; last error: .+|"
                           "closed by the server before the welcome: .+)"))
        << dump(run);
    for (std::size_t i = 1; i + 1 < out.size(); ++i)
      EXPECT_TRUE(full_match(out[i], kDated + "Error, disconnected: .+")) << dump(run);
    EXPECT_EQ(run.result.err, "");
    // The server refused it for the password, not for anything else.
    EXPECT_TRUE(irc_test::any_line_matches(
        server_->log(), ".*User \"" + nick + "!~" + nick + "@127\\.0\\.0\\.1\" rejected \\(connection \\d+\\): Bad server password!"))
        << server_->log();
  }
}

// ---------------------------------------------------------------- TLS refusals

// Every case at once: the bad-certificate servers start together, a witness
// sits in a channel of each, the notifiers run together (each bounded by
// PLUGIN_IRC_TIMEOUT=3s), then a sentinel must be the only line the witness got.
TEST_F(NgircdNotify, TlsRefusalsFailWithinTheTimeoutAndPostNothing) {
  struct Case {
    std::string name;
    std::string cert;   // CERT_BASENAME; empty: the fixture's plain-text port spoken to as TLS
    std::string error;  // pattern of the final "Error: " line
    bool greeter = false;  // instead a plain-text server that speaks first (PlainTextGreeter)
  };
  const std::string prefix = "Error: no success within 3s while waiting for the welcome";
  const std::vector<Case> cases = {
      {"expired", "expired", regex_quote(prefix + "; last error: tls: failed to verify certificate: certificate has expired"), false},
      {"wronghost", "wronghost", regex_quote(prefix + "; last error: tls: failed to verify certificate: hostname mismatch"), false},
      {"selfsigned", "selfsigned", regex_quote(prefix + "; last error: tls: failed to verify certificate: self-signed certificate"), false},
      {"untrusted", "untrusted",
       regex_quote(prefix + "; last error: tls: failed to verify certificate: unable to get local issuer certificate"), false},
      // ngIRCd waits for a line end and never answers the ClientHello, so the
      // handshake is still pending at the time-out; should a random byte of
      // the hello end a line and draw an answer, the handshake fails instead.
      {"plaintext", "", regex_quote(prefix) + "(; last error: tls: handshake failed: .+)?", false},
      // A plain-text server that greets first: the handshake fails at once.
      {"plaintext greeting", "", regex_quote(prefix + "; last error: tls: handshake failed: ") + ".+", true},
  };
  irc_test::PlainTextGreeter greeter;
  struct Live {
    std::unique_ptr<NgircdInstance> server;
    int notify_port = 0;
    std::vector<std::string> witness_server;
    std::string channel, nick;
    std::unique_ptr<Witness> witness;
    std::unique_ptr<Notifier> notifier;
  };
  std::vector<Live> live(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].cert.empty())
      live[i].server = std::make_unique<NgircdInstance>(NgircdInstance::Config{.cert = cases[i].cert, .password = "", .no_penalty = false});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& l = live[i];
    if (l.server) {
      ASSERT_TRUE(l.server->wait_ready()) << cases[i].name << ": " << l.server->error();
      l.notify_port = l.server->tls_port();
      l.witness_server = witness_plain(l.server->plain_port());
    } else {
      l.notify_port = cases[i].greeter ? greeter.port() : kPlain;
      l.witness_server = witness_tls(kTls);
    }
    l.channel = "#" + unique("tls" + std::to_string(i) + "x");
    l.nick = unique("tlsn" + std::to_string(i));
    l.witness = std::make_unique<Witness>(concat(l.witness_server, {"--nick", unique("tlsw" + std::to_string(i)),
                                                                    "--channel", l.channel, "--raw", "--count", "1",
                                                                    "--timeout", "25"}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(live[i].witness->wait_ready()) << cases[i].name << ": " << live[i].witness->wait(1s).err;

  const auto log_start = irc_test::read_file(kFixtureLog).size();
  for (auto& l : live)
    l.notifier = std::make_unique<Notifier>(notify_env(l.notify_port, l.channel, l.nick, "must not arrive", "3s"));
  std::vector<NotifyRun> runs;
  for (auto& l : live) runs.push_back(l.notifier->finish(10s));
  std::vector<std::unique_ptr<Sentinel>> sentinels;
  for (std::size_t i = 0; i < cases.size(); ++i)
    sentinels.push_back(
        std::make_unique<Sentinel>(live[i].witness_server, unique("tlss" + std::to_string(i)), live[i].channel));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& l = live[i];
    const auto& run = runs[i];
    std::printf("%s refusal: %.3f s\n", cases[i].name.c_str(), run.seconds);
    EXPECT_EQ(run.result.exit_code, 1) << dump(run);
    EXPECT_FALSE(run.result.timed_out) << dump(run);
    EXPECT_GE(run.seconds, 2.9) << dump(run);
    EXPECT_LT(run.seconds, 4.5) << dump(run);
    EXPECT_EQ(run.result.err, "");
    auto out = lines_of(run.result.out);
    ASSERT_FALSE(out.empty()) << dump(run);
    EXPECT_TRUE(full_match(out.front(), connected_line(l.notify_port))) << dump(run);
    EXPECT_TRUE(full_match(out.back(), cases[i].error)) << dump(run);
    if (!cases[i].cert.empty() || cases[i].greeter) {
      // The failed session is reported once; the next attempt would only
      // come after the library's reconnect pause, beyond the time-out.
      ASSERT_EQ(out.size(), 3u) << dump(run);
      EXPECT_TRUE(full_match(out[1], kDated + "Error, disconnected: tls: " +
                                         (cases[i].greeter ? "handshake failed" : "failed to verify certificate") +
                                         ": .+"))
          << out[1];
    }
    sentinels[i]->wait();
    auto wr = l.witness->wait();
    EXPECT_EQ(wr.exit_code, 0) << wr.err;
    EXPECT_EQ(wr.out, privmsg_line(unique("tlss" + std::to_string(i)), unique("tlss" + std::to_string(i)), l.channel,
                                   "sentinel"));
  }
  // No IRC line went to the plain-text port in clear: ngIRCd never saw the
  // notifier's NICK (it logs every registered user) nor anything naming it.
  std::string plain_nick;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].cert.empty() && !cases[i].greeter) plain_nick = live[i].nick;
  auto log = irc_test::read_file(kFixtureLog).substr(log_start);
  EXPECT_EQ(log.find(plain_nick), std::string::npos) << log;
  EXPECT_NE(log.find("Accepted connection"), std::string::npos) << log;
  // The greeter got one connection, and from it a TLS ClientHello (a
  // handshake record) and nothing of IRC.
  auto got = greeter.received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_GE(got[0].size(), 3u);
  EXPECT_EQ(got[0].substr(0, 3), std::string("\x16\x03", 2) + got[0][2]);
  EXPECT_LE(static_cast<unsigned char>(got[0][2]), 4);
  for (const char* word : {"NICK", "USER", "PASS", "JOIN", "PRIVMSG", "CAP ", "\r\n"})
    EXPECT_EQ(got[0].find(word), std::string::npos) << word;
}

// ---------------------------------------------------------------- settings

class NotifySettings : public ::testing::Test {
 protected:
  void SetUp() override { scrub_environment(); }
};

// A required setting that is unset or empty stops the run before anything
// else: exit 2, the panic on stderr, nothing on stdout. Checked in the order
// channel, nick, message. The server points at a closed loopback port, so
// even a notifier that went on would reach nobody.
TEST_F(NotifySettings, MissingRequiredSettingPanicsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {"none", {}, "PLUGIN_IRC_CHANNEL"},
      {"only message", {"PLUGIN_IRC_MSG=m"}, "PLUGIN_IRC_CHANNEL"},
      {"nick and message", {"PLUGIN_IRC_NICK=n", "PLUGIN_IRC_MSG=m"}, "PLUGIN_IRC_CHANNEL"},
      {"empty channel", {"PLUGIN_IRC_CHANNEL=", "PLUGIN_IRC_NICK=n", "PLUGIN_IRC_MSG=m"}, "PLUGIN_IRC_CHANNEL"},
      {"only channel", {"PLUGIN_IRC_CHANNEL=#c"}, "PLUGIN_IRC_NICK"},
      {"channel and message", {"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_MSG=m"}, "PLUGIN_IRC_NICK"},
      {"empty nick", {"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=", "PLUGIN_IRC_MSG=m"}, "PLUGIN_IRC_NICK"},
      {"channel and nick", {"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n"}, "PLUGIN_IRC_MSG"},
      {"empty message", {"PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n", "PLUGIN_IRC_MSG="}, "PLUGIN_IRC_MSG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_notify(concat({"PLUGIN_IRC_SERVER=127.0.0.1:1", "PLUGIN_IRC_TIMEOUT=3s"}, c.env), 10s);
    EXPECT_EQ(run.result.exit_code, 2) << dump(run);
    EXPECT_EQ(run.result.out, "");
    auto err = lines_of(run.result.err);
    ASSERT_FALSE(err.empty()) << dump(run);
    EXPECT_EQ(err.front(), "panic: require " + c.missing);
  }
}

// An address the library cannot take apart fails at once: "Error: <why>" on
// stdout and nothing else, exit 1, no connection attempted.
TEST_F(NotifySettings, BadServerAddressIsReported) {
  struct Case {
    std::string server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"localhost", "wrong address string"},
      {"local:host:6697", "wrong address string"},
      {"[::1]6697", "wrong address string"},
      {"localhost:", "port missing"},
      {":6697", "hostname is missing"},
      {"localhost:65536", "port number outside valid range"},
      {"localhost:-1", "port number outside valid range"},
      {"localhost:66x", "extracting port failed"},
      {"localhost:ircs", "extracting port failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto run = run_notify({"PLUGIN_IRC_SERVER=" + c.server, "PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n",
                           "PLUGIN_IRC_MSG=m", "PLUGIN_IRC_TIMEOUT=3s"},
                          10s);
    EXPECT_EQ(run.result.exit_code, 1) << dump(run);
    EXPECT_EQ(run.result.out, "Error: " + c.error + "\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_LT(run.seconds, 2.0) << dump(run);
  }
}

}  // namespace
