// The irc library linked directly, against the ngircd fixture over TLS, with
// the independent witness client on the other side: what the library puts on
// the wire arrives, it answers a CTCP VERSION, and after Quit its Loop returns
// with every session thread joined and every descriptor closed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "irc/connection.hpp"
#include "irc/dispatch/pool.hpp"
#include "library_probe.hpp"
#include "live_servers.hpp"
#include "subprocess.hpp"
#include "support/fake_irc_server.hpp"  // irc::ConnectionTestPeer

namespace irc {
// The unit tests define this in tests/support/fake_irc_server.cpp, which this
// binary does not link; the one accessor needed here is defined locally.
std::size_t ConnectionTestPeer::poolThreads(Connection& c) {
    return c.pool_->threadCount() + (c.pool_->watcherAlive() ? 1 : 0);
}
}  // namespace irc

namespace {

using namespace std::chrono_literals;
using irc::ConnectionTestPeer;
using irc_test::concat;
using irc_test::Flag;
using irc_test::LoopThread;
using irc_test::RecordingLogger;
using irc_test::Subprocess;
using irc_test::unique;
using irc_test::Witness;
using irc_test::witness_argv;
using irc_test::witness_tls;

constexpr int kTls = IRC_TEST_NGIRCD_TLS_PORT;

TEST(NgircdLibrary, TlsSessionPostsAnswersVersionAndLeavesNothingBehind) {
  const std::size_t threads_before = irc_test::thread_count();
  const std::size_t fds_before = irc_test::fd_count();

  const std::string channel = "#" + unique("lib");
  const std::string nick = unique("libc");
  const std::string asker = unique("libask");
  const std::string version = "irc integration probe 1.0 \xE2\x9C\x93";
  const std::string text = "from the library \xE2\x9C\x93 \x02" "bold\x02 \x03" "04red\x03 : colon";
  Witness w(concat(witness_tls(kTls), {"--nick", unique("libw"), "--channel", channel, "--raw", "--count", "1",
                                       "--timeout", "20"}));
  ASSERT_TRUE(w.wait_ready()) << w.wait(1s).err;

  {
    auto c = irc::IRC(nick, nick);
    ASSERT_TRUE(c);
    auto log = std::make_shared<RecordingLogger>();
    c->Log = log;
    c->UseTLS = true;
    c->TLSConfig = std::make_shared<irc::TLSConfig>();
    c->TLSConfig->ServerName = "localhost";
    c->TLSConfig->CAFile = irc_test::kCertDir + "/ca.pem";
    c->Version = version;
    Flag welcomed, joined;
    irc::Connection* conn = c.get();
    c->AddCallback("001", [&, conn](irc::Event*) {
      welcomed.set();
      conn->Join(channel);
    });
    c->AddCallback("366", [&](irc::Event* e) {
      if (e->Arguments.size() >= 2 && e->Arguments[1] == channel) joined.set();
    });

    const std::string server = "localhost:" + std::to_string(kTls);
    auto err = c->Connect(server);
    ASSERT_FALSE(err) << err->message;
    LoopThread loop(*c);
    ASSERT_TRUE(joined.wait(15s)) << log->text();
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(c->GetNick(), nick);

    c->Privmsg(channel, text);
    auto wr = w.wait();
    EXPECT_EQ(wr.exit_code, 0) << wr.err;
    EXPECT_EQ(wr.out, ":" + nick + "!~" + nick + "@127.0.0.1 PRIVMSG " + channel + " :" + text + "\n");

    // A CTCP VERSION query from another client is answered by NOTICE.
    Subprocess ask(witness_argv(concat(witness_tls(kTls), {"--nick", asker, "--cmd",
                                                           "PRIVMSG " + nick + " :\x01VERSION\x01", "--raw",
                                                           "--count", "1", "--timeout", "15"})));
    auto ar = ask.wait(20s);
    EXPECT_EQ(ar.exit_code, 0) << ar.err;
    EXPECT_EQ(ar.out, ":" + nick + "!~" + nick + "@127.0.0.1 NOTICE " + asker + " :\x01VERSION " + version + "\x01\n");

    c->Quit();
    ASSERT_TRUE(loop.wait(10s)) << "Loop did not return after Quit\n" << log->text();

    // Loop returned: the session's reader, writer and keep-alive threads are
    // joined and its socket is closed. Only the callback pool's idle threads
    // (ended by the destructor) remain.
    EXPECT_EQ(ConnectionTestPeer::runningTasks(*c), 0);
    EXPECT_EQ(irc_test::fd_count(), fds_before);
    const std::size_t pool = ConnectionTestPeer::poolThreads(*c);
    EXPECT_EQ(irc_test::thread_count_settled(threads_before + pool), threads_before + pool);
    EXPECT_FALSE(c->LastError()) << c->LastError()->message;

    auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Connected to " + server + " (127.0.0.1:" + std::to_string(kTls) + ")");
  }
  EXPECT_EQ(irc_test::thread_count_settled(threads_before), threads_before);
  EXPECT_EQ(irc_test::fd_count(), fds_before);
}

}  // namespace
