// The notifier's optional settings end to end: irc-notify runs as a
// subprocess against the real servers and the independent witness client
// (tests/tools/irc_witness.cpp) in each channel tells what a member really
// received. Cases of one suite run at once, each in channels of its own, to
// keep the wall time near that of the slowest (paced) case.
//   NgircdNotifyFeatures    the ngircd fixture (stock command penalties)
//   NgircdNotifyRefusals    a private ngIRCd without penalties, so that the
//                           witness's channel modes are in force before the
//                           notifier joins
//   InspircdNotifyFeatures  the inspircd fixture (Atheme: account saslbot /
//                           saslpass123 with client.pem's fingerprint; stock
//                           flood protection)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "live_servers.hpp"
#include "notify/notify.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using irc_test::concat;
using irc_test::full_match;
using irc_test::lines_of;
using irc_test::NgircdInstance;
using irc_test::regex_quote;
using irc_test::Subprocess;
using irc_test::unique;
using irc_test::Witness;
using irc_test::witness_plain;
using irc_test::witness_tls;
using Clock = std::chrono::steady_clock;

const std::string kNotify = IRC_NOTIFY_BIN;
const std::string kCa = irc_test::kCertDir + "/ca.pem";

// Unsets the notifier's PLUGIN_IRC_ settings, the proxy variables and the SSL_CERT_ locations in
// the test process. Each fixture's SetUp calls it before any subprocess starts, so a value set in
// the runner's shell cannot leak into a case and change what it connects to or trusts.
void scrub_environment() {
  for (const char* name :
       {"PLUGIN_IRC_SERVER", "PLUGIN_IRC_CHANNEL", "PLUGIN_IRC_NICK", "PLUGIN_IRC_PASSWORD", "PLUGIN_IRC_MSG",
        "PLUGIN_IRC_TIMEOUT", "PLUGIN_IRC_TLS", "PLUGIN_IRC_CA_FILE", "PLUGIN_IRC_TLS_CERT", "PLUGIN_IRC_TLS_KEY",
        "PLUGIN_IRC_SASL_LOGIN", "PLUGIN_IRC_SASL_PASSWORD", "PLUGIN_IRC_SASL_MECHANISM", "PLUGIN_IRC_CHANNEL_KEY",
        "PLUGIN_IRC_NOTICE", "PLUGIN_IRC_MULTILINE", "PLUGIN_IRC_DEBUG", "ALL_PROXY", "all_proxy", "NO_PROXY",
        "no_proxy", "SSL_CERT_DIR", "SSL_CERT_FILE"})
    unsetenv(name);
}

// The notifier over TLS to localhost:port trusting the test CA, plus `extra`
// (a later setting of the same name wins).
std::vector<std::string> tls_env(int port, const std::string& channel, const std::string& nick,
                                 const std::string& message, const std::vector<std::string>& extra = {}) {
  // The defaults for each run. SSL_CERT_FILE naming the test CA is the ordinary way the TLS cases
  // trust the server. The CA_FILE cases point it at a missing file instead, so that trust can come
  // only from PLUGIN_IRC_CA_FILE.
  std::vector<std::string> env = {"SSL_CERT_FILE=" + kCa,
                                  "PLUGIN_IRC_SERVER=localhost:" + std::to_string(port),
                                  "PLUGIN_IRC_CHANNEL=" + channel,
                                  "PLUGIN_IRC_NICK=" + nick,
                                  "PLUGIN_IRC_MSG=" + message,
                                  "PLUGIN_IRC_TIMEOUT=60s"};
  // Each extra setting replaces any earlier setting of the same name. For example,
  // "PLUGIN_IRC_TIMEOUT=3s" gives the prefix "PLUGIN_IRC_TIMEOUT=", which erases the default
  // "PLUGIN_IRC_TIMEOUT=60s" before the new value is appended.
  for (const auto& e : extra) {
    // The prefix keeps the '=' so that a name is not matched against a longer one. For example,
    // "PLUGIN_IRC_TLS=" does not erase "PLUGIN_IRC_TLS_CERT=...".
    auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
    env.push_back(e);
  }
  return env;
}

// One finished notifier run: the subprocess result, plus the wall time in seconds from the launch
// until finish returned.
struct Run {
  Subprocess::Result result;
  double seconds = 0;
};

// Launches the notifier binary with exactly the given environment entries as soon as it is
// constructed. This lets several runs proceed at once, with each one waited on later through
// finish.
class Notifier {
 public:
  explicit Notifier(std::vector<std::string> env)
      : start_(Clock::now()), proc_(std::make_unique<Subprocess>(std::vector<std::string>{kNotify}, std::move(env))) {}
  // Waits at most `bound` for the process to end; result.timed_out records whether it was killed
  // at the bound. The seconds are taken when the wait returns. A run that is finished after a
  // slower one therefore counts that earlier wait as well, so printed times are upper bounds.
  Run finish(std::chrono::milliseconds bound = 90s) {
    Run r;
    r.result = proc_->wait(bound);
    r.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return r;
  }

 private:
  // Declared before proc_ so that it is set first and the clock starts before the process is
  // launched.
  Clock::time_point start_;
  std::unique_ptr<Subprocess> proc_;
};

// Everything a failing expectation needs in order to see what the run did: the exit status,
// whether it was killed, the duration, and both output streams.
std::string dump(const Run& r) {
  return "exit " + std::to_string(r.result.exit_code) + (r.result.timed_out ? " (killed at the bound)" : "") +
         " after " + std::to_string(r.seconds) + " s\n--- stdout\n" + r.result.out + "--- stderr\n" + r.result.err;
}

// A --raw witness line for a message from `nick` (any user and host: the
// servers differ) to `channel`.
std::string message_pattern(const std::string& command, const std::string& nick, const std::string& channel,
                            const std::string& text) {
  // The "![^ ]+" part accepts any user@host in the source prefix. The nick, the channel and the
  // text are regex-quoted, so characters such as '#', '.' or '+' in them match literally.
  return ":" + regex_quote(nick) + "![^ ]+ " + command + " " + regex_quote(channel) + " :" + regex_quote(text);
}

// The text of a --raw "PRIVMSG/NOTICE <channel> :text" line.
std::string text_of(const std::string& raw, const std::string& channel) {
  // Searches for " <channel> :" and takes everything after it. The offset is the channel's length
  // plus 3: the space before it, the space after it and the colon. With ":n!u@h PRIVMSG #c :hi",
  // the match starts at the space before "#c", and at + 2 + 3 lands on "hi". A line without the
  // pattern gives an empty string, which the long-message test rejects.
  auto at = raw.find(" " + channel + " :");
  return at == std::string::npos ? std::string() : raw.substr(at + channel.size() + 3);
}

// Checks only the byte structure of UTF-8 sequences. This is enough to catch a piece that was cut
// in the middle of a character.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the sequence length: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3, and 11110xxx gives 4. Any other lead byte, such as a stray continuation byte, gives 0 and
    // fails the check.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence that runs past the end of the string is rejected. This is what a piece cut short
    // at its end would look like.
    if (n == 0 || i + n > s.size()) return false;
    // Every byte after the lead byte must have the form 10xxxxxx.
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Used to compare the reassembled pieces with the original text, because the blanks at which the
// text was cut do not come back.
std::string without_blanks(std::string s) {
  std::erase(s, ' ');
  return s;
}

// A message of `lines` distinct lines, for MULTILINE.
std::string numbered_lines(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) {
    char buf[64];
    // The zero-padded index makes every line distinct, so the witness's lines can be matched one
    // by one in order. Each line also carries a multi-byte character.
    std::snprintf(buf, sizeof buf, "line %02d of %d \xE2\x9C\x93", i, lines);
    // Lines are joined with "\n" and there is no trailing newline, so lines_of on the result gives
    // exactly `lines` entries.
    text += std::string(i > 1 ? "\n" : "") + buf;
  }
  return text;
}

// About 1.3 KB: blanks, 2-, 3- and 4-byte characters, and a 500-byte run
// without a blank that must be cut hard, at a character boundary.
std::string long_text() {
  std::string text;
  // The repeated phrase is 13 bytes long, so 40 repetitions give 520 bytes with blanks at which
  // the text can be cut.
  for (int i = 0; i < 40; ++i) text += "caf\xC3\xA9 \xE2\x9C\x93 ok ";
  // 125 four-byte sequences make the 500-byte run without a blank. Any cut inside it must fall on
  // a 4-byte boundary to stay valid UTF-8.
  for (int i = 0; i < 125; ++i) text += "\xF0\x9F\x9A\x80";
  // A fixed tail that the long-message test expects at the very end of the joined pieces. This
  // shows that the last piece arrived last.
  text += " end of the long message";
  return text;
}

// ---------------------------------------------------------------- ngircd fixture

constexpr int kNgTls = IRC_TEST_NGIRCD_TLS_PORT;
constexpr int kNgPlain = IRC_TEST_NGIRCD_PORT;

class NgircdNotifyFeatures : public ::testing::Test {
 protected:
  void SetUp() override { scrub_environment(); }
};

// One witness joined to `channel`. The number of patterns becomes the witness's --count, so it
// exits once it has that many lines.
struct MemberWant {
  std::string channel;
  std::vector<std::string> patterns;  // the witness's lines, in order
};

// One notifier run and what it must produce. With a nonzero exit_code the members are not checked.
struct FeatureCase {
  std::string name;
  std::vector<std::string> env;
  std::vector<MemberWant> members;
  int exit_code = 0;
  std::string last_line;  // pattern of the notifier's last stdout line ("" for none)
};

// Runs every case at once: witnesses first (all ready), then notifiers, then
// checks each witness got exactly its lines, in order.
void run_cases(const std::vector<FeatureCase>& cases, const std::vector<std::string>& witness_server,
               const char* tag) {
  // Indexed as [case][member], in parallel with cases[i].members.
  std::vector<std::vector<std::unique_ptr<Witness>>> witnesses(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (std::size_t m = 0; m < cases[i].members.size(); ++m) {
      const auto& member = cases[i].members[m];
      // The nick is built from the suite tag and the case and member indexes. This keeps witnesses
      // distinct across the cases of one run and across the two suites ("ng" and "in").
      std::vector<std::string> args = {"--nick", unique(std::string(tag) + "w" + std::to_string(i) + "m" +
                                                        std::to_string(m)),
                                       "--channel", member.channel, "--raw", "--count",
                                       std::to_string(member.patterns.size()), "--timeout", "90"};
      witnesses[i].push_back(std::make_unique<Witness>(concat(witness_server, args)));
    }
  // Every witness must be in its channel before any notifier starts; otherwise a message sent
  // earlier would never reach it. An ASSERT here returns from run_cases before any notifier is
  // launched.
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (auto& w : witnesses[i]) ASSERT_TRUE(w->wait_ready()) << cases[i].name << ": " << w->wait(1s).err;
  std::vector<std::unique_ptr<Notifier>> notifiers;
  // All notifiers are launched before any is waited on, so the cases run side by side.
  for (const auto& c : cases) notifiers.push_back(std::make_unique<Notifier>(c.env));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The default 90 s bound is above every case's PLUGIN_IRC_TIMEOUT, so a notifier that ends on
    // its own timeout is seen through its exit code rather than being killed.
    auto run = notifiers[i]->finish();
    EXPECT_EQ(run.result.exit_code, c.exit_code) << dump(run);
    if (c.exit_code == 0) {
      // A successful run must print nothing on stderr but the one success line, preceded by
      // whatever irc_test::kDated matches.
      EXPECT_TRUE(full_match(run.result.err, irc_test::kDated + "Message sent successfully\n")) << dump(run);
    }
    if (!c.last_line.empty()) {
      auto out = lines_of(run.result.out);
      EXPECT_TRUE(!out.empty() && full_match(out.back(), c.last_line)) << dump(run);
    }
    std::printf("%s: %.2f s\n", c.name.c_str(), run.seconds);
    for (std::size_t m = 0; m < c.members.size(); ++m) {
      const auto& member = c.members[m];
      // For a failing case the witness is given only 1 ms, which stops it. It is not waited on for
      // lines, because none may come.
      auto wr = witnesses[i][m]->wait(c.exit_code == 0 ? 90s : 1ms);
      if (c.exit_code != 0) continue;  // nothing may have arrived; the witness is stopped
      EXPECT_EQ(wr.exit_code, 0) << member.channel << ": " << wr.err << dump(run);
      auto got = lines_of(wr.out);
      // A count mismatch ends run_cases through the ASSERT, so the cases after it are not checked.
      ASSERT_EQ(got.size(), member.patterns.size()) << wr.out;
      for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_TRUE(full_match(got[k], member.patterns[k])) << member.channel << " line " << k << ": " << got[k];
    }
  }
}

TEST_F(NgircdNotifyFeatures, EachSettingDeliversWhatTheChannelExpects) {
  std::vector<FeatureCase> cases;
  {
    const std::string ch = "#" + unique("plain"), nick = unique("plainn");
    // The only case with its own environment rather than tls_env: plain TCP to the non-TLS port.
    cases.push_back({"plain TCP (TLS=false)",
                     {"PLUGIN_IRC_SERVER=127.0.0.1:" + std::to_string(kNgPlain), "PLUGIN_IRC_CHANNEL=" + ch,
                      "PLUGIN_IRC_NICK=" + nick, "PLUGIN_IRC_MSG=over plain TCP", "PLUGIN_IRC_TLS=false",
                      "PLUGIN_IRC_TIMEOUT=60s"},
                     {{ch, {message_pattern("PRIVMSG", nick, ch, "over plain TCP")}}}, 0, ""});
  }
  {
    // The test CA is trusted only through CA_FILE: no system bundle has it.
    const std::string ch = "#" + unique("cafile"), nick = unique("cafn");
    cases.push_back({"CA_FILE",
                     tls_env(kNgTls, ch, nick, "trusted via CA_FILE",
                             {"SSL_CERT_FILE=/nonexistent/ca.pem", "SSL_CERT_DIR=/nonexistent",
                              "PLUGIN_IRC_CA_FILE=" + kCa}),
                     {{ch, {message_pattern("PRIVMSG", nick, ch, "trusted via CA_FILE")}}}, 0, ""});
    // The same setup without PLUGIN_IRC_CA_FILE, so no CA is trusted at all. TIMEOUT=3s keeps the
    // failure short, and the same 3s appears in the expected error text.
    const std::string ch2 = "#" + unique("nocaf"), nick2 = unique("nocafn");
    cases.push_back({"without CA_FILE the same server is refused",
                     tls_env(kNgTls, ch2, nick2, "never",
                             {"SSL_CERT_FILE=/nonexistent/ca.pem", "SSL_CERT_DIR=/nonexistent",
                              "PLUGIN_IRC_TIMEOUT=3s"}),
                     {},
                     1,
                     "Error: no success within 3s while waiting for the welcome; last error: tls: .+"});
  }
  {
    const std::string ch = "#" + unique("notice"), nick = unique("noticen");
    cases.push_back({"NOTICE", tls_env(kNgTls, ch, nick, "as a notice", {"PLUGIN_IRC_NOTICE=true"}),
                     {{ch, {message_pattern("NOTICE", nick, ch, "as a notice")}}}, 0, ""});
  }
  {
    const std::string a = "#" + unique("multia"), b = "#" + unique("multib"), c = "#" + unique("multic");
    const std::string nick = unique("multin");
    // A comma-separated channel list gives one message per channel, each seen by its own witness.
    cases.push_back({"several channels", tls_env(kNgTls, a + "," + b + "," + c, nick, "to three channels"),
                     {{a, {message_pattern("PRIVMSG", nick, a, "to three channels")}},
                      {b, {message_pattern("PRIVMSG", nick, b, "to three channels")}},
                      {c, {message_pattern("PRIVMSG", nick, c, "to three channels")}}}, 0, ""});
  }
  {
    // Split into pieces that each fit the relayed line; how many the witness
    // waits for comes from the splitter, what it gets is checked separately below.
    const std::string ch = "#" + unique("long"), nick = unique("longn");
    const auto text = long_text();
    // The piece count comes from the notifier's own splitter, given the same nick and channel. The
    // witness then waits for exactly that many lines, and each pattern only requires non-empty
    // text.
    auto pieces = irc_notify::messageLines(text, false, irc_notify::textBudget("PRIVMSG", nick, nick, ch));
    std::vector<std::string> any(pieces.size(), message_pattern("PRIVMSG", nick, ch, "") + ".+");
    cases.push_back({"long message", tls_env(kNgTls, ch, nick, text), {{ch, any}}, 0, ""});
  }
  {
    const std::string ch = "#" + unique("ml30"), nick = unique("ml30n");
    std::vector<std::string> want;
    // Every line of the message must arrive as its own PRIVMSG, in the original order.
    for (const auto& line : lines_of(numbered_lines(30))) want.push_back(message_pattern("PRIVMSG", nick, ch, line));
    cases.push_back({"30-line MULTILINE (stock penalties)",
                     tls_env(kNgTls, ch, nick, numbered_lines(30), {"PLUGIN_IRC_MULTILINE=true"}),
                     {{ch, want}}, 0, ""});
  }
  run_cases(cases, witness_tls(kNgTls), "ng");
}

// The long message arrives whole: every piece fits a 512-byte line as
// relayed, is valid UTF-8, and the pieces in order give back the text (the
// blanks at which it was cut aside).
TEST_F(NgircdNotifyFeatures, LongMessageArrivesWholeInOrderCutAtCharacterBoundaries) {
  const std::string ch = "#" + unique("whole"), nick = unique("wholen");
  const auto text = long_text();
  const auto expected = irc_notify::messageLines(text, false, irc_notify::textBudget("PRIVMSG", nick, nick, ch));
  // The text must split into at least three pieces, so that the test really exercises cutting,
  // including the hard cut inside the 500-byte run.
  ASSERT_GE(expected.size(), 3u);
  Witness w(concat(witness_tls(kNgTls), {"--nick", unique("wholew"), "--channel", ch, "--raw", "--count",
                                         std::to_string(expected.size()), "--timeout", "60"}));
  ASSERT_TRUE(w.wait_ready()) << w.wait(1s).err;
  auto run = Notifier(tls_env(kNgTls, ch, nick, text)).finish();
  ASSERT_EQ(run.result.exit_code, 0) << dump(run);
  auto wr = w.wait(30s);
  ASSERT_EQ(wr.exit_code, 0) << wr.err;
  std::string joined;
  auto got = lines_of(wr.out);
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& raw : got) {
    // The 2 counts the CR LF that ended each line on the wire. The relayed line, including the
    // server's source prefix, must stay within the 512-byte IRC line limit.
    EXPECT_LE(raw.size() + 2, 512u) << raw;
    auto piece = text_of(raw, ch);
    // An empty piece would mean text_of found no text, or the splitter sent an empty line.
    EXPECT_FALSE(piece.empty()) << raw;
    EXPECT_TRUE(valid_utf8(piece)) << raw;
    joined += piece;
  }
  // Blanks are removed on both sides because the blanks at cut points are dropped. Every other
  // byte must come back, in order.
  EXPECT_EQ(without_blanks(joined), without_blanks(text));
  EXPECT_TRUE(joined.ends_with("end of the long message")) << joined;
}

// ---------------------------------------------------------------- refusals

class NgircdNotifyRefusals : public ::testing::Test {
 protected:
  // One penalty-free server is shared by both tests of this suite. A start failure is stored
  // rather than asserted, and SetUp then fails each test with its text.
  static void SetUpTestSuite() {
    // With no_penalty the operator witness's JOIN and MODE are both handled before its ready 366,
    // so the modes are in place before any notifier joins.
    server_ = new NgircdInstance({.cert = "server", .password = "", .no_penalty = true});
    // Saves the server's own error text, so that each test's SetUp can report why it did not
    // start.
    if (!server_->wait_ready()) start_error_ = "ngIRCd without penalties did not start: " + server_->error();
  }
  static void TearDownTestSuite() {
    // Deletes the shared server once the last test of the suite has run.
    delete server_;
    server_ = nullptr;
  }
  // SetUp clears the environment as the other fixtures do, then asserts that the shared server
  // started.
  void SetUp() override {
    scrub_environment();
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }
  static NgircdInstance* server_;
  static std::string start_error_;
};
NgircdInstance* NgircdNotifyRefusals::server_ = nullptr;
std::string NgircdNotifyRefusals::start_error_;

// A channel operator witness sets the channel's modes (JOIN, then MODE, both
// before its own ready 366 on a server without penalties); the notifier then
// joins with the given settings.
TEST_F(NgircdNotifyRefusals, RefusedJoinsAndMessagesFailAtOnceWithTheServersText) {
  struct Case {
    const char* name;
    std::string modes;                // MODE arguments after the channel
    std::vector<std::string> extra;   // notifier settings
    int exit_code;
    std::string last_line;            // pattern; %C is the channel
  };
  // The notifier nicks are built on this base. The "banned" case's mask rf*!*@* is aimed at them,
  // while the operator witnesses' nicks are built on "op".
  const std::string nickBase = "rf";
  // In "full", the limit of 1 is already used by the operator witness, so the notifier is the
  // second member and is refused. In "moderated", the join succeeds and only the message is
  // refused.
  const std::vector<Case> cases = {
      {"invite only", "+i", {}, 1, R"(Error: cannot join %C: .*\(473\))"},
      {"wrong key", "+k sesame", {"PLUGIN_IRC_CHANNEL_KEY=wrong"}, 1, R"(Error: cannot join %C: .*\(475\))"},
      {"no key", "+k sesame", {}, 1, R"(Error: cannot join %C: .*\(475\))"},
      {"banned", "+b rf*!*@*", {}, 1, R"(Error: cannot join %C: .*\(474\))"},
      {"full", "+l 1", {}, 1, R"(Error: cannot join %C: .*\(471\))"},
      {"moderated: the message is refused", "+m", {}, 1, R"(Error: cannot post to %C: .*\(404\))"},
      {"right key", "+k sesame", {"PLUGIN_IRC_CHANNEL_KEY=sesame"}, 0, ""},
  };
  std::vector<std::string> channels, nicks;
  std::vector<std::unique_ptr<Witness>> ops;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    channels.push_back("#" + unique("rf" + std::to_string(i) + "x"));
    nicks.push_back(unique(nickBase + std::to_string(i) + "n"));
    // The operator witness joins plainly, runs JOIN and then MODE, and waits for one line. Only
    // the "right key" case should ever deliver that line.
    ops.push_back(std::make_unique<Witness>(
        concat(witness_plain(server_->plain_port()),
               {"--nick", unique("op" + std::to_string(i) + "x"), "--channel", channels[i], "--raw", "--count", "1",
                "--timeout", "30", "--cmd", "JOIN " + channels[i], "--cmd",
                "MODE " + channels[i] + " " + cases[i].modes})));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(ops[i]->wait_ready()) << cases[i].name << ops[i]->wait(1s).err;
  std::vector<std::unique_ptr<Notifier>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i)
    runs.push_back(std::make_unique<Notifier>(
        tls_env(server_->tls_port(), channels[i], nicks[i], "behind " + cases[i].modes,
                concat({"PLUGIN_IRC_TIMEOUT=30s"}, cases[i].extra))));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The 40 s bound is above the notifier's 30 s timeout, so a refusal the notifier missed would
    // show as a slow exit rather than as a kill.
    auto run = runs[i]->finish(40s);
    EXPECT_EQ(run.result.exit_code, c.exit_code) << dump(run);
    auto out = lines_of(run.result.out);
    if (c.exit_code != 0) {
      std::string pattern = c.last_line;
      // Every failing pattern holds %C exactly once. It is replaced by the regex-quoted channel.
      pattern.replace(pattern.find("%C"), 2, regex_quote(channels[i]));
      ASSERT_FALSE(out.empty()) << dump(run);
      EXPECT_TRUE(full_match(out.back(), pattern)) << dump(run);
      EXPECT_EQ(run.result.err, "") << dump(run);  // never "Message sent successfully"
      // Well under the 30 s timeout, which shows that the server's numeric itself ended the run.
      EXPECT_LT(run.seconds, 6.0) << dump(run);     // at once, not at the 30 s bound
      std::printf("%s: %s (%.2f s)\n", c.name, out.back().c_str(), run.seconds);
      // Stops the operator witness, which receives nothing in a failing case.
      ops[i]->wait(1ms);
    } else {
      auto wr = ops[i]->wait(20s);
      EXPECT_EQ(wr.exit_code, 0) << wr.err;
      // at(0) throws if the witness printed no line, and that also fails the test.
      EXPECT_TRUE(full_match(lines_of(wr.out).at(0),
                             message_pattern("PRIVMSG", nicks[i], channels[i], "behind " + c.modes)))
          << wr.out;
    }
  }
}

// ngIRCd answers a wrong server password with an ERROR line before the
// welcome: the run ends at once with the server's text, not at its bound.
TEST_F(NgircdNotifyRefusals, ErrorBeforeTheWelcomeEndsTheRunAtOnce) {
  // A separate password-protected server that lives only for this test and is destroyed when the
  // test ends.
  NgircdInstance guarded({.cert = "server", .password = "door-k3y", .no_penalty = true});
  ASSERT_TRUE(guarded.wait_ready()) << guarded.error();
  auto run = Notifier(tls_env(guarded.tls_port(), "#" + unique("guarded"), unique("guardn"), "never",
                              {"PLUGIN_IRC_PASSWORD=not-the-k3y", "PLUGIN_IRC_TIMEOUT=30s"}))
                 .finish(40s);
  EXPECT_EQ(run.result.exit_code, 1) << dump(run);
  auto out = lines_of(run.result.out);
  ASSERT_FALSE(out.empty()) << dump(run);
  EXPECT_TRUE(full_match(out.back(), "Error: closed by the server before the welcome: .*[Pp]assword.*")) << dump(run);
  // The error must not echo the password that was sent.
  EXPECT_EQ(out.back().find("not-the-k3y"), std::string::npos);
  EXPECT_EQ(run.result.err, "");
  // Six seconds against the 30 s timeout: the server's ERROR line, not the timeout, must end the
  // run.
  EXPECT_LT(run.seconds, 6.0) << dump(run);
  std::printf("wrong server password: %s (%.2f s)\n", out.back().c_str(), run.seconds);
}

// ---------------------------------------------------------------- inspircd fixture

constexpr int kInTls = IRC_TEST_INSPIRCD_TLS_PORT;

class InspircdNotifyFeatures : public ::testing::Test {
 protected:
  void SetUp() override { scrub_environment(); }
};

// Standard base64 with '=' padding. It is used only to build the encoded forms of the SASL secret
// that the debug log must not contain.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of 3 bytes forms 24 bits, read as four 6-bit indexes into the table. The
  // condition i + 2 < size stops before a partial group.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left gives two characters and "=="; two bytes left give three characters and "=".
  // Empty input gives an empty string.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

TEST_F(InspircdNotifyFeatures, SaslDebugAndPacedMultilineDeliver) {
  std::vector<FeatureCase> cases;
  {
    const std::string ch = "#" + unique("splain"), nick = unique("splainn");
    cases.push_back({"SASL PLAIN",
                     tls_env(kInTls, ch, nick, "identified by SASL PLAIN",
                             {"PLUGIN_IRC_SASL_LOGIN=saslbot", "PLUGIN_IRC_SASL_PASSWORD=saslpass123"}),
                     {{ch, {message_pattern("PRIVMSG", nick, ch, "identified by SASL PLAIN")}}}, 0, ""});
  }
  {
    const std::string ch = "#" + unique("sext"), nick = unique("sextn");
    cases.push_back({"SASL EXTERNAL with a client certificate",
                     tls_env(kInTls, ch, nick, "identified by certificate",
                             {"PLUGIN_IRC_SASL_MECHANISM=EXTERNAL", "PLUGIN_IRC_TLS_CERT=" + irc_test::kCertDir + "/client.pem",
                              "PLUGIN_IRC_TLS_KEY=" + irc_test::kCertDir + "/client.key"}),
                     {{ch, {message_pattern("PRIVMSG", nick, ch, "identified by certificate")}}}, 0, ""});
  }
  {
    const std::string ch = "#" + unique("swrong"), nick = unique("swrongn");
    // A failed login must end the run with exactly this line, with no channel involved.
    cases.push_back({"SASL PLAIN with a wrong password",
                     tls_env(kInTls, ch, nick, "never",
                             {"PLUGIN_IRC_SASL_LOGIN=saslbot", "PLUGIN_IRC_SASL_PASSWORD=not-the-password"}),
                     {},
                     1,
                     "Error: SASL authentication failed"});
  }
  {
    const std::string ch = "#" + unique("ml30i"), nick = unique("ml30in");
    std::vector<std::string> want;
    for (const auto& line : lines_of(numbered_lines(30))) want.push_back(message_pattern("PRIVMSG", nick, ch, line));
    cases.push_back({"30-line MULTILINE (stock flood protection)",
                     tls_env(kInTls, ch, nick, numbered_lines(30), {"PLUGIN_IRC_MULTILINE=true"}), {{ch, want}}, 0, ""});
  }
  // The witnesses connect over TLS to the inspircd port.
  run_cases(cases, witness_tls(kInTls), "in");
}

// Channels for identified users only: +R refuses the join (477) and +M the
// message (477 after the join) of a notifier without SASL; with SASL PLAIN
// the same channels take the message.
TEST_F(InspircdNotifyFeatures, ChannelsForIdentifiedUsersNeedSasl) {
  struct Case {
    const char* name;
    std::string mode;
    bool sasl;
    std::string last_line;  // pattern for a failure, %C the channel; "" for success
  };
  // The witness, not the notifier, sets each mode. The two "with SASL" cases show that the same
  // modes admit an identified notifier.
  const std::vector<Case> cases = {
      {"+R without SASL", "+R", false, R"(Error: cannot join %C: .+ \(477\))"},
      {"+M without SASL", "+M", false, R"(Error: cannot post to %C: .+ \(477\))"},
      {"+R with SASL", "+R", true, ""},
      {"+M with SASL", "+M", true, ""},
  };
  std::vector<std::string> channels, nicks;
  std::vector<std::unique_ptr<Witness>> ops;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    channels.push_back("#" + unique("reg" + std::to_string(i) + "x"));
    nicks.push_back(unique("reg" + std::to_string(i) + "n"));
    // This witness runs without --raw, so its output is only the text of the message. The success
    // branch below compares it exactly.
    ops.push_back(std::make_unique<Witness>(
        concat(witness_tls(kInTls), {"--nick", unique("regop" + std::to_string(i)), "--channel", channels[i],
                                     "--count", "1", "--timeout", "40", "--cmd", "JOIN " + channels[i], "--cmd",
                                     "MODE " + channels[i] + " " + cases[i].mode})));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(ops[i]->wait_ready()) << cases[i].name << ops[i]->wait(1s).err;
  std::vector<std::unique_ptr<Notifier>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> extra = {"PLUGIN_IRC_TIMEOUT=30s"};
    // The SASL settings are appended after the timeout, so both reach tls_env as extras.
    if (cases[i].sasl) extra = concat(extra, {"PLUGIN_IRC_SASL_LOGIN=saslbot", "PLUGIN_IRC_SASL_PASSWORD=saslpass123"});
    runs.push_back(std::make_unique<Notifier>(tls_env(kInTls, channels[i], nicks[i], "only for the identified", extra)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The 40 s bound is above the notifier's 30 s timeout.
    auto run = runs[i]->finish(40s);
    auto out = lines_of(run.result.out);
    if (!c.last_line.empty()) {
      EXPECT_EQ(run.result.exit_code, 1) << dump(run);
      std::string pattern = c.last_line;
      pattern.replace(pattern.find("%C"), 2, regex_quote(channels[i]));
      ASSERT_FALSE(out.empty()) << dump(run);
      EXPECT_TRUE(full_match(out.back(), pattern)) << dump(run);
      EXPECT_EQ(run.result.err, "") << dump(run);
      EXPECT_LT(run.seconds, 10.0) << dump(run);
      std::printf("%s: %s (%.2f s)\n", c.name, out.back().c_str(), run.seconds);
      ops[i]->wait(1ms);
    } else {
      EXPECT_EQ(run.result.exit_code, 0) << dump(run);
      auto wr = ops[i]->wait(20s);
      EXPECT_EQ(wr.exit_code, 0) << wr.err;
      // Without --raw, the witness prints only the delivered text and its newline.
      EXPECT_EQ(wr.out, "only for the identified\n");
    }
  }
}

// The wire log shows what went out and came in, with the SASL exchange
// masked: neither the password nor its base64 form appears.
TEST_F(InspircdNotifyFeatures, DebugLogMasksTheSaslSecret) {
  const std::string ch = "#" + unique("sdebug"), nick = unique("sdebugn");
  // This witness also runs without --raw, so its output is just the message text.
  Witness w(concat(witness_tls(kInTls), {"--nick", unique("sdebugw"), "--channel", ch, "--count", "1", "--timeout", "30"}));
  ASSERT_TRUE(w.wait_ready()) << w.wait(1s).err;
  auto run = Notifier(tls_env(kInTls, ch, nick, "with a wire log",
                              {"PLUGIN_IRC_SASL_LOGIN=saslbot", "PLUGIN_IRC_SASL_PASSWORD=saslpass123",
                               "PLUGIN_IRC_DEBUG=true"}))
                 .finish();
  ASSERT_EQ(run.result.exit_code, 0) << dump(run);
  EXPECT_EQ(w.wait(20s).out, "with a wire log\n");
  const std::string& out = run.result.out;
  // Outgoing lines appear with a "--> " prefix. The AUTHENTICATE payload must be shown only as
  // asterisks.
  EXPECT_NE(out.find("--> AUTHENTICATE ******"), std::string::npos) << out;
  EXPECT_NE(out.find("--> PRIVMSG " + ch + " :with a wire log"), std::string::npos) << out;
  // 903 is the SASL success numeric. Finding it shows that incoming lines are logged too.
  EXPECT_NE(out.find(" 903 "), std::string::npos) << out;  // the server's success, as received
  // The password in plain form, plus the base64 of both usual SASL PLAIN payloads:
  // authzid\0authcid\0password, and \0authcid\0password with an empty authzid. Neither may appear
  // in the log.
  for (const std::string& secret :
       {std::string("saslpass123"), base64(std::string("saslbot") + '\0' + "saslbot" + '\0' + "saslpass123"),
        base64(std::string("\0saslbot\0saslpass123", 20))})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
}

}  // namespace
