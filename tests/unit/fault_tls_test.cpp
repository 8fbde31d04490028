// TLS refusals seen from the top: a Connection and the notifier against a
// server whose certificate must not be trusted, and against OpenSSL's own
// s_server offering only TLS 1.0 or 1.1. The user sees the reason and
// nothing of the attempt is left running.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/subprocess.hpp"
#include "support/fake_irc_server.hpp"
#include "support/fault_openssl_server.hpp"
#include "support/fault_proc.hpp"
#include "support/fault_server.hpp"
#include "support/tls_test_certs.hpp"

using namespace std::chrono_literals;

namespace irc {
namespace {

using test::FaultServer;
using Clock = std::chrono::steady_clock;

// Builds a client that logs debug output into the given capture logger and gives up after 2 s. It
// trusts only the test CA file, and with ServerName set to localhost the wrong-host certificate
// fails the name check.
std::unique_ptr<Connection> tlsClient(const std::shared_ptr<test::CaptureLogger>& log, const test::TlsTestCerts& certs) {
    auto c = IRC("bot", "bot");
    c->Log = log;
    c->Debug = true;
    c->Timeout = 2s;
    c->UseTLS = true;
    c->TLSConfig = std::make_shared<TLSConfig>();
    c->TLSConfig->CAFile = certs.caFile();
    c->TLSConfig->ServerName = "localhost";
    return c;
}

// The notifier posting over TLS to localhost:<port>, trusting the test CA only.
irc_test::Subprocess::Result runNotifier(std::uint16_t port, const test::TlsTestCerts& certs) {
    // Configures the notifier only through environment variables. SSL_CERT_FILE limits trust to
    // the test CA, and SSL_CERT_DIR names a directory that does not exist, so no certificate
    // directory adds trust. The 15 s wait is far above the 4 s bound the callers assert, so a hang
    // shows up as timed_out.
    irc_test::Subprocess p({IRC_NOTIFY_BIN}, {"PLUGIN_IRC_SERVER=localhost:" + std::to_string(port),
                                              "PLUGIN_IRC_CHANNEL=#c", "PLUGIN_IRC_NICK=n",
                                              "PLUGIN_IRC_MSG=tls run", "PLUGIN_IRC_TIMEOUT=1s",
                                              "SSL_CERT_FILE=" + certs.caFile(), "SSL_CERT_DIR=/nonexistent"});
    return p.wait(15s);
}

TEST(FaultTls, UntrustworthyCertificatesAreRefusedByLibraryAndNotifier) {
    test::TlsTestCerts certs;
    struct Case {
        const char* name;
        const test::CertFiles* cert;
        const char* reason;
    };
    // Each reason is appended to the common prefix to form the exact message that both the library
    // and the notifier must report, for example "tls: failed to verify certificate: certificate
    // has expired".
    const Case cases[] = {
        {"expired", &certs.expired, "certificate has expired"},
        {"not yet valid", &certs.notYetValid, "certificate is not yet valid"},
        {"self-signed", &certs.selfSigned, "self-signed certificate"},
        {"wrong host", &certs.wrongHost, "hostname mismatch"},
        {"untrusted CA", &certs.untrustedCA, "unable to get local issuer certificate"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string want = std::string("tls: failed to verify certificate: ") + tc.reason;
        // Sampled before the library attempt and compared once its block has closed, when the
        // server, the client and the server thread are all destroyed.
        const auto before = test::sampleProc();
        {
            FaultServer srv(*tc.cert);
            // Starts true so that a server thread that never accepts a connection also fails the
            // final check. Only a completed accept followed by a refused handshake leaves it
            // false.
            std::atomic<bool> handshook{true};
            std::thread server([&] {
                if (!srv.acceptTcp()) return;
                handshook = srv.handshake();
                srv.drop();
            });
            auto log = std::make_shared<test::CaptureLogger>();
            auto c = tlsClient(log, certs);
            auto err = c->Connect(srv.address());
            EXPECT_FALSE(err) << err->message;  // the handshake runs on the session's first write
            // If Connect already failed there is nothing to wait for, and the empty optional stops
            // the case at the assert instead of spending 5 s on the error channel.
            auto e = err ? std::optional<Error>{} : c->ErrorChan()->receiveFor(5s);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->message, want);
            EXPECT_FALSE(c->Connected());
            // The client is destroyed before the join and before the release check, so nothing it
            // holds is counted as left running.
            c.reset();
            server.join();
            EXPECT_FALSE(handshook.load());
        }
        test::expectReleased(std::string("library, certificate ") + tc.name, before);

        FaultServer srv(*tc.cert);
        std::thread server([&] {
            if (!srv.acceptTcp()) return;
            EXPECT_FALSE(srv.handshake());
            srv.drop();
        });
        auto start = Clock::now();
        auto r = runNotifier(srv.port(), certs);
        auto took = Clock::now() - start;
        server.join();
        // The notifier must exit with code 1, print the same verification message and never reach
        // the Posting step.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("Posting"), std::string::npos) << r.out;
        EXPECT_LT(took, test::timeBound(4s));
    }
}

TEST(FaultTls, ServerOfferingOnlyTls10Or11IsRefusedByLibraryAndNotifier) {
    test::TlsTestCerts certs;
    for (const char* flag : {"-tls1", "-tls1_1"}) {
        SCOPED_TRACE(flag);
        const auto before = test::sampleProc();
        {
            test::OpenSslServer srv(certs.server, flag);
            // GTEST_SKIP leaves the whole test, so when s_server cannot start with one flag, the
            // later flag is not tried either.
            if (srv.port() == 0) GTEST_SKIP() << "openssl s_server " << flag << " did not start: " << srv.output();
            auto log = std::make_shared<test::CaptureLogger>();
            auto c = tlsClient(log, certs);
            auto err = c->Connect("127.0.0.1:" + std::to_string(srv.port()));
            // Connect must succeed because the handshake runs later; the refusal arrives on the
            // error channel.
            ASSERT_FALSE(err) << err->message;
            auto e = c->ErrorChan()->receiveFor(5s);
            ASSERT_TRUE(e);
            EXPECT_TRUE(e->message.starts_with("tls: handshake failed: ")) << e->message;
            EXPECT_TRUE(e->message.find("protocol version") != std::string::npos ||
                        e->message.find("unsupported protocol") != std::string::npos)
                << e->message;
            c.reset();

            // The notifier runs against the same s_server while it is still in scope, before the
            // server is destroyed at the end of the block.
            auto start = Clock::now();
            auto r = runNotifier(srv.port(), certs);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("tls: handshake failed: "), std::string::npos) << r.out << r.err;
            EXPECT_LT(Clock::now() - start, test::timeBound(4s));
            // s_server saw both attempts fail in the handshake.
            EXPECT_NE(srv.output().find("ERROR"), std::string::npos) << srv.output();
        }
        // Checked after the block, when both the library connection and the s_server process are
        // gone.
        test::expectReleased(std::string("library and notifier, s_server ") + flag, before);
    }
}

}  // namespace
}  // namespace irc
