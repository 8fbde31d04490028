// SASL with the irc library linked directly, against the inspircd fixture
// (InspIRCd 3 + Atheme services; account saslbot / saslpass123 with the
// fingerprint of certs/client.pem) over TLS. The wire is captured through the
// library's own Debug log (a recording Logger): every client line in order,
// credentials masked. Each test saves its transcript next to the test binary
// (sasl-plain.transcript, sasl-plain-wrong.transcript, sasl-external.transcript).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "irc/connection.hpp"
#include "library_probe.hpp"
#include "live_servers.hpp"

namespace {

using namespace std::chrono_literals;
using irc_test::Flag;
using irc_test::LoopThread;
using irc_test::RecordingLogger;
using irc_test::unique;
using Clock = std::chrono::steady_clock;

constexpr int kTls = IRC_TEST_INSPIRCD_TLS_PORT;
const std::string kAccount = "saslbot";
const std::string kPassword = "saslpass123";

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One connection with SASL over TLS, everything the server says about the
// login recorded by callbacks registered before Connect.
struct SaslClient {
  std::unique_ptr<irc::Connection> c;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::string nick;
  Flag welcomed, saw900, saw903;
  std::mutex m;
  std::vector<std::string> args900;  // nick, nick!user@host, account, text
  std::string text904;

  SaslClient(const std::string& base, const std::string& mech) : nick(unique(base)) {
    c = irc::IRC(nick, nick);
    c->Log = log;
    c->Debug = true;
    c->UseTLS = true;
    c->TLSConfig = std::make_shared<irc::TLSConfig>();
    c->TLSConfig->ServerName = "localhost";
    c->TLSConfig->CAFile = irc_test::kCertDir + "/ca.pem";
    c->UseSASL = true;
    c->SASLMech = mech;
    c->AddCallback("900", [this](irc::Event* e) {
      {
        std::lock_guard lk(m);
        args900 = e->Arguments;
      }
      saw900.set();
    });
    c->AddCallback("903", [this](irc::Event*) { saw903.set(); });
    c->AddCallback("904", [this](irc::Event* e) {
      std::lock_guard lk(m);
      if (e->Arguments.size() >= 2) text904 = e->Arguments[1];
    });
    c->AddCallback("001", [this](irc::Event*) { welcomed.set(); });
  }
  std::string server() const { return "localhost:" + std::to_string(kTls); }
};

// Every AUTHENTICATE line the client wrote is masked, and no form of the
// secret shows anywhere in the transcript saved from the log.
void expect_masked(const RecordingLogger& log, const std::string& transcript, const std::vector<std::string>& secrets) {
  for (const auto& line : log.sent()) {
    if (line.rfind("AUTHENTICATE", 0) == 0) {
      EXPECT_EQ(line, "AUTHENTICATE ******");
    }
  }
  const std::string saved = irc_test::read_file(transcript);
  EXPECT_NE(saved.find("\n--> CAP LS\n"), std::string::npos) << transcript << ":\n" << saved;
  for (const auto& s : secrets) EXPECT_EQ(saved.find(s), std::string::npos) << "secret in " << transcript << ": " << s;
}

std::string transcript_path(const std::string& name) { return std::string(IRC_TEST_RUN_DIR) + "/" + name; }

// What the client must have written first, in this order.
std::vector<std::string> expected_opening(const std::string& nick) {
  return {"CAP LS", "CAP REQ :sasl", "AUTHENTICATE ******", "AUTHENTICATE ******", "CAP END", "NICK " + nick,
          "USER " + nick + " 0.0.0.0 0.0.0.0 :" + nick};
}

void expect_opening(const RecordingLogger& log, const std::string& nick) {
  auto sent = log.sent();
  auto want = expected_opening(nick);
  ASSERT_GE(sent.size(), want.size()) << log.text();
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + static_cast<long>(want.size())), want)
      << log.text();
}

// Runs a successful login to the welcome, then quits; reports the timings.
void login_and_quit(SaslClient& s, const std::string& label, const std::string& transcript) {
  auto t0 = Clock::now();
  auto err = s.c->Connect(s.server());
  double to_connect = seconds_since(t0);
  ASSERT_FALSE(err) << err->message << "\n" << s.log->text();
  // Connect returns once the library's own 903 handler has run. The 900
  // line came before it, and the reader finishes every callback of a line
  // before it reads the next, so the 900 callback is done; ours of the 903
  // runs alongside the library's and may still be on its way.
  EXPECT_TRUE(s.saw900.is_set()) << s.log->text();
  EXPECT_TRUE(s.saw903.wait(5s)) << s.log->text();
  {
    std::lock_guard lk(s.m);
    ASSERT_EQ(s.args900.size(), 4u) << s.log->text();
    // The library sends NICK only after CAP END, so the server has no nick
    // for it yet ("*") and names it by its user ID.
    EXPECT_EQ(s.args900[0], "*");
    EXPECT_TRUE(irc_test::full_match(s.args900[1], R"([0-9A-Z]{9}![0-9A-Z]{9}@127\.0\.0\.1)")) << s.args900[1];
    EXPECT_EQ(s.args900[2], kAccount);
    EXPECT_EQ(s.args900[3], "You are now logged in as " + kAccount);
  }
  LoopThread loop(*s.c);
  ASSERT_TRUE(s.welcomed.wait(10s)) << s.log->text();
  double to_welcome = seconds_since(t0);
  s.c->Quit();
  ASSERT_TRUE(loop.wait(10s)) << s.log->text();
  s.log->save(transcript_path(transcript));
  std::printf("%s: Connect (SASL done) %.3f s, welcome %.3f s after Connect started\n", label.c_str(), to_connect,
              to_welcome);
  ::testing::Test::RecordProperty("connect_seconds", std::to_string(to_connect));
  ::testing::Test::RecordProperty("welcome_seconds", std::to_string(to_welcome));
}

TEST(InspircdSasl, PlainLogsInOverTlsWithCredentialsMasked) {
  SaslClient s("plain", "PLAIN");
  s.c->SASLLogin = kAccount;
  s.c->SASLPassword = kPassword;
  login_and_quit(s, "SASL PLAIN", "sasl-plain.transcript");
  expect_opening(*s.log, s.nick);
  expect_masked(*s.log, transcript_path("sasl-plain.transcript"),
                {kPassword, base64(kAccount + '\0' + kAccount + '\0' + kPassword),
                 base64(std::string() + '\0' + kAccount + '\0' + kPassword)});
}

TEST(InspircdSasl, PlainWrongPasswordReturnsTheServersFailureText) {
  const std::size_t threads_before = irc_test::thread_count();
  const std::size_t fds_before = irc_test::fd_count();
  {
    SaslClient s("wrong", "PLAIN");
    s.c->SASLLogin = kAccount;
    s.c->SASLPassword = "not-" + kPassword;
    auto t0 = Clock::now();
    auto err = s.c->Connect(s.server());
    ASSERT_TRUE(err) << "Connect succeeded with a wrong password\n" << s.log->text();
    EXPECT_LT(seconds_since(t0), 10.0);
    std::string text;
    {
      std::lock_guard lk(s.m);
      text = s.text904;
    }
    EXPECT_EQ(text, "SASL authentication failed") << s.log->text();
    EXPECT_EQ(err->message, text);
    EXPECT_FALSE(s.saw900.is_set());
    EXPECT_FALSE(s.saw903.is_set());
    EXPECT_FALSE(s.welcomed.is_set());
    s.log->save(transcript_path("sasl-plain-wrong.transcript"));
    expect_masked(*s.log, transcript_path("sasl-plain-wrong.transcript"),
                  {"not-" + kPassword, base64(kAccount + '\0' + kAccount + '\0' + "not-" + kPassword)});
    // A failed Connect leaves no socket of the attempt behind.
    EXPECT_EQ(irc_test::fd_count(), fds_before);
  }
  EXPECT_EQ(irc_test::thread_count_settled(threads_before), threads_before);
}

TEST(InspircdSasl, ExternalWithClientCertificateLogsIn) {
  SaslClient s("ext", "EXTERNAL");
  s.c->TLSConfig->CertFile = irc_test::kCertDir + "/client.pem";
  s.c->TLSConfig->KeyFile = irc_test::kCertDir + "/client.key";
  login_and_quit(s, "SASL EXTERNAL", "sasl-external.transcript");
  expect_opening(*s.log, s.nick);
  // Nothing secret goes on the wire with EXTERNAL; the private key must not
  // turn up in the log either.
  std::string key = irc_test::read_file(irc_test::kCertDir + "/client.key");
  auto body = key.find('\n');
  ASSERT_NE(body, std::string::npos);
  expect_masked(*s.log, transcript_path("sasl-external.transcript"), {key.substr(body + 1, 64)});
}

}  // namespace
