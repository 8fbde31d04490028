// Proves the server fixtures work, using only the independent witness client
// (tests/tools/irc_witness.cpp) as subprocesses: no library code involved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using irc_test::Subprocess;
using irc_test::TempDir;

const std::string kCertDir = IRC_TEST_CERT_DIR;
const std::string kWitness = IRC_WITNESS_BIN;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }
// Unique per test process, so reruns and parallel tests do not collide.
std::string tag(const std::string& base) { return base + std::to_string(getpid() % 100000); }

// Puts the witness binary in front as argv[0], which Subprocess hands straight to execv, so it
// must be a full path and is not looked up in PATH.
std::vector<std::string> witness(std::vector<std::string> args) {
  args.insert(args.begin(), kWitness);
  return args;
}

// Options for a TLS session to `port` that trust only the fixture CA; the untrusted-CA test builds
// its options by hand instead.
std::vector<std::string> tls_args(int port) {
  return {"--server", addr(port), "--tls", "--ca", kCertDir + "/ca.pem"};
}

// `a` is taken by value so the caller's vector stays untouched; `b` is appended after it.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The ready file is the handshake: the sender starts only once the receiver has created it, so the
// message cannot reach the channel before anyone is there to read it. The text holds a UTF-8 check
// mark, a double space and " :" so the test also shows these pass through unchanged.
TEST(NgircdSmoke, TlsMessageReachesAnotherClient) {
  TempDir tmp;
  const std::string channel = "#" + tag("smoke");
  const std::string text = "hello \xE2\x9C\x93  :with colon " + tag("x");
  Subprocess receiver(witness(concat(tls_args(IRC_TEST_NGIRCD_TLS_PORT),
                                     {"--nick", tag("recv"), "--channel", channel, "--count", "1",
                                      "--timeout", "20", "--ready-file", tmp.file("ready")})));
  // If the file never appears, wait(1s) ends the receiver (killing it if needed) so its stderr can
  // explain why.
  ASSERT_TRUE(irc_test::wait_for_file(tmp.file("ready"), 15s)) << receiver.wait(1s).err;
  Subprocess sender(witness(concat(tls_args(IRC_TEST_NGIRCD_TLS_PORT),
                                   {"--nick", tag("send"), "--channel", channel, "--send", text,
                                    "--timeout", "20"})));
  // The sender is waited for first; with --count 1 the receiver should exit once the message has
  // arrived, and its stdout must be exactly the text and a newline.
  auto s = sender.wait(25s);
  EXPECT_EQ(s.exit_code, 0) << s.err;
  auto r = receiver.wait(25s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text + "\n");
}

// Checks only that a session on the plain, non-TLS port ends with exit status 0.
TEST(NgircdSmoke, PlainPortWorksToo) {
  Subprocess w(witness({"--server", addr(IRC_TEST_NGIRCD_PORT), "--nick", tag("plain"), "--channel",
                        "#" + tag("plain"), "--count", "0", "--timeout", "15"}));
  auto r = w.wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(NgircdSmoke, WitnessRefusesServerOfUntrustedCa) {
  Subprocess w(witness({"--server", addr(IRC_TEST_NGIRCD_TLS_PORT), "--tls", "--ca",
                        kCertDir + "/untrusted-ca.pem", "--nick", tag("refuse"), "--count", "0",
                        "--timeout", "10"}));
  // Exit status 3 together with the OpenSSL "certificate verify failed" text shows that the TLS
  // check itself refused the server, not some later step.
  auto r = w.wait(15s);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
}

TEST(NgircdSmoke, OperatorKillsNickOnJoin) {
  TempDir tmp;
  const std::string channel = "#" + tag("kill");
  const std::string victim = tag("victim");
  // This witness becomes an operator and kills the victim nick; it signals ready before the victim
  // starts, so the kill cannot be missed.
  Subprocess killer(witness({"--server", addr(IRC_TEST_NGIRCD_PORT), "--nick", tag("killer"),
                             "--channel", channel, "--count", "0", "--oper", "testoper:operpass",
                             "--kill", victim, "--timeout", "20", "--ready-file", tmp.file("ready")}));
  ASSERT_TRUE(irc_test::wait_for_file(tmp.file("ready"), 15s)) << killer.wait(1s).err;
  Subprocess v(witness({"--server", addr(IRC_TEST_NGIRCD_PORT), "--nick", victim, "--channel",
                        channel, "--count", "1", "--timeout", "15"}));
  auto vr = v.wait(20s);
  // The killed victim must fail with status 3 and mention KILL, while the killer must end cleanly.
  EXPECT_EQ(vr.exit_code, 3) << vr.err;
  EXPECT_NE(vr.err.find("KILL"), std::string::npos) << vr.err;
  auto kr = killer.wait(20s);
  EXPECT_EQ(kr.exit_code, 0) << kr.err;
}

// The reconnection set-up: the channel stays invite-only until the victim's
// first session is killed, so only a later session can join and post.
TEST(NgircdSmoke, LockedChannelOpensAfterKill) {
  TempDir tmp;
  const std::string channel = "#" + tag("lock");
  const std::string victim = tag("locked");
  Subprocess killer(witness({"--server", addr(IRC_TEST_NGIRCD_PORT), "--nick", tag("locker"),
                             "--channel", channel, "--count", "1", "--oper", "testoper:operpass",
                             "--kill", victim, "--kill-on", "online", "--lock-until-kill",
                             "--timeout", "25", "--ready-file", tmp.file("ready")}));
  ASSERT_TRUE(irc_test::wait_for_file(tmp.file("ready"), 15s)) << killer.wait(1s).err;
  Subprocess first(witness({"--server", addr(IRC_TEST_NGIRCD_PORT), "--nick", victim, "--channel",
                            channel, "--send", "too early", "--timeout", "15"}));
  auto fr = first.wait(20s);
  // Either outcome is accepted: the channel refuses the first session or the kill ends it; only a
  // non-zero status is required.
  EXPECT_NE(fr.exit_code, 0) << "the first session must be refused or killed: " << fr.err;
  Subprocess second(witness({"--server", addr(IRC_TEST_NGIRCD_PORT), "--nick", victim, "--channel",
                             channel, "--send", "after the kill", "--timeout", "15"}));
  auto sr = second.wait(20s);
  EXPECT_EQ(sr.exit_code, 0) << sr.err;
  auto kr = killer.wait(20s);
  EXPECT_EQ(kr.exit_code, 0) << kr.err;
  // The locker counts one message, so its stdout being only "after the kill" shows that "too
  // early" never reached the channel.
  EXPECT_EQ(kr.out, "after the kill\n");
}

// SASL PLAIN runs on InspIRCd's plain port; success is read from the witness's own stderr lines.
TEST(InspircdSmoke, SaslPlainLogsIn) {
  Subprocess w(witness({"--server", addr(IRC_TEST_INSPIRCD_PORT), "--nick", tag("plain"),
                        "--sasl-plain", "saslbot:saslpass123", "--timeout", "20"}));
  auto r = w.wait(25s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("logged in as account saslbot"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SASL PLAIN succeeded"), std::string::npos) << r.err;
}

TEST(InspircdSmoke, SaslPlainWrongPasswordFails) {
  Subprocess w(witness({"--server", addr(IRC_TEST_INSPIRCD_PORT), "--nick", tag("wrong"),
                        "--sasl-plain", "saslbot:not-the-password", "--timeout", "20"}));
  auto r = w.wait(25s);
  // A wrong password must end with status 3, the same status the other refused sessions above
  // report.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("SASL PLAIN failed"), std::string::npos) << r.err;
}

TEST(InspircdSmoke, SaslExternalWithClientCertificate) {
  Subprocess w(witness(concat(tls_args(IRC_TEST_INSPIRCD_TLS_PORT),
                              {"--cert", kCertDir + "/client.pem", "--key", kCertDir + "/client.key",
                               "--nick", tag("ext"), "--sasl-external", "--timeout", "20"})));
  auto r = w.wait(25s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("logged in as account saslbot"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SASL EXTERNAL succeeded"), std::string::npos) << r.err;
}

// The receiver asks for message-tags, server-time and account-tag and prints raw lines; the sender
// logs in with SASL so the server has an account to tag its message with.
TEST(InspircdSmoke, MessageCarriesIrcv3Tags) {
  TempDir tmp;
  const std::string channel = "#" + tag("tags");
  Subprocess receiver(witness(concat(tls_args(IRC_TEST_INSPIRCD_TLS_PORT),
                                     {"--nick", tag("tagrecv"), "--channel", channel, "--raw",
                                      "--caps", "message-tags server-time account-tag", "--timeout",
                                      "25", "--ready-file", tmp.file("ready")})));
  ASSERT_TRUE(irc_test::wait_for_file(tmp.file("ready"), 20s)) << receiver.wait(1s).err;
  Subprocess sender(witness({"--server", addr(IRC_TEST_INSPIRCD_PORT), "--nick", tag("tagsend"),
                             "--sasl-plain", "saslbot:saslpass123", "--channel", channel, "--send",
                             "tagged", "--timeout", "20"}));
  auto s = sender.wait(25s);
  EXPECT_EQ(s.exit_code, 0) << s.err;
  auto r = receiver.wait(25s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rfind at position 0 checks that the raw line begins with "@", the tag prefix, before the other
  // checks look for each tag and the PRIVMSG itself.
  EXPECT_EQ(r.out.rfind("@", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("time="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("msgid="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("account=saslbot"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" PRIVMSG " + channel + " :tagged\n"), std::string::npos) << r.out;
}

}  // namespace
