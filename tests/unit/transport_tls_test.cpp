// The TLS client stream: verification, refusals, client certificates, deadlines,
// and a reader and a writer thread sharing one connection under load.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "irc/transport/stream.hpp"
#include "support/tls_test_certs.hpp"
#include "support/transport_test_net.hpp"
#include "support/transport_tls_server.hpp"

namespace irc::transport {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::ScopedEnv;
using test::TestListener;
using test::TlsServerOptions;
using test::TlsTestServer;

// Exercises the TLS client stream that wrapTLS builds on top of dialTCP, against TlsTestServer
// peers that present the test certificates (built once per process here) and report what they saw:
// whether the handshake finished, the SNI, the client certificate's CN, and notes. The handshake
// runs in the first read or write rather than in wrapTLS, so wrapTLS fails only on configuration,
// and a handshake failure becomes the error of the stream's calls. Tests check trust sources,
// exact verification errors, SNI and IP handling, old-version refusal, client certificates, end of
// stream, deadlines and interrupt during and after the handshake, and a reader and writer thread
// sharing one stream under load.
const test::TlsTestCerts& certs() {
    static const test::TlsTestCerts c;
    return c;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Keeps the system's default trust paths free of our CA unless a test sets them.
struct CleanTrustEnv {
    ScopedEnv file{"SSL_CERT_FILE", std::nullopt};
    ScopedEnv dir{"SSL_CERT_DIR", std::nullopt};
};

// Builds a config that trusts the test CA through CAFile and verifies the given name, localhost by
// default; tests clear CAFile or change the name to produce failures.
TLSConfig trusting(std::string serverName = "localhost") {
    TLSConfig c;
    c.ServerName = std::move(serverName);
    c.CAFile = certs().caFile();
    return c;
}

TlsServerOptions serving(const test::CertFiles& files, std::string address = "127.0.0.1") {
    TlsServerOptions o;
    o.certFile = files.cert;
    o.keyFile = files.key;
    o.address = std::move(address);
    return o;
}

// Dials TCP and wraps the connection in TLS, returning nullptr with a recorded failure if either
// step fails. Because the handshake is deferred, a returned stream can still fail on its first
// call.
std::unique_ptr<Stream> dialTLS(const std::string& host, const std::string& port, const TLSConfig& cfg) {
    DialOptions d;
    d.timeout = 5s;
    auto tcp = dialTCP(host, port, d);
    EXPECT_TRUE(tcp.ok()) << tcp.error().message;
    if (!tcp.ok()) return nullptr;
    auto tls = wrapTLS(std::move(tcp.value()), cfg);
    EXPECT_TRUE(tls.ok()) << tls.error().message;
    if (!tls.ok()) return nullptr;
    // Nothing in these tests may wait longer than this.
    tls.value()->setReadDeadline(Clock::now() + 15s);
    tls.value()->setWriteDeadline(Clock::now() + 15s);
    return std::move(tls.value());
}

// Unlike the TCP helper, an error appends its message in angle brackets to the bytes already read,
// so one string comparison checks both the data and the failure.
std::string readN(Stream& s, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        std::string buf(n - out.size(), '\0');
        auto got = s.read(buf.data(), buf.size());
        if (!got) return out + "<" + got.error().message + ">";
        out.append(buf.data(), got.value());
    }
    return out;
}

// Reads up to 100 times, discarding data, and returns the first error text, or <no error> if all
// 100 reads succeed. It is used where the outcome that matters is how the stream fails.
std::string readError(Stream& s) {
    char buf[256];
    for (int i = 0; i < 100; ++i) {
        auto got = s.read(buf, sizeof buf);
        if (!got) return got.error().message;
    }
    return "<no error>";
}

// One round trip through an echo server.
void expectEcho(Stream& s, const std::string& line) {
    // ASSERT_FALSE on the status means the write succeeded; the echo server sends back exactly the
    // line.
    ASSERT_FALSE(s.writeAll(line));
    EXPECT_EQ(readN(s, line.size()), line);
}

// Trust comes from CAFile, from SSL_CERT_FILE, or from SSL_CERT_DIR. Each case sets only its own
// variable, unsets the other, and clears CAFile when testing an environment source; the report
// must show a finished handshake with SNI localhost.
TEST(TransportTls, HandshakeTrustsTheTestCAFromEachSource) {
    struct Case {
        const char* name;
        bool caFile;
        std::optional<std::string> certFileEnv;
        std::optional<std::string> certDirEnv;
    };
    const Case cases[] = {
        {"CAFile", true, std::nullopt, std::nullopt},
        {"SSL_CERT_FILE", false, certs().caFile(), std::nullopt},
        {"SSL_CERT_DIR", false, std::nullopt, certs().caDir()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv file("SSL_CERT_FILE", c.certFileEnv);
        ScopedEnv dir("SSL_CERT_DIR", c.certDirEnv);
        TlsTestServer server(serving(certs().server), test::echoSession());
        TLSConfig cfg = trusting();
        if (!c.caFile) cfg.CAFile.clear();
        {
            auto s = dialTLS("127.0.0.1", server.portText(), cfg);
            ASSERT_TRUE(s);
            expectEcho(*s, "PING :hello\r\n");
            EXPECT_EQ(s->remoteAddress(), "127.0.0.1:" + server.portText());
        }
        auto report = server.finish();
        EXPECT_TRUE(report.handshakeOk) << report.handshakeError;
        EXPECT_EQ(report.sni, "localhost");
    }
}

// The client must refuse each bad certificate with OpenSSL's verify reason after a fixed prefix.
// An empty ServerName without InsecureSkipVerify fails before any verification happens.
TEST(TransportTls, RefusesBadCertificatesWithTheReason) {
    CleanTrustEnv env;
    const auto& k = certs();
    struct Case {
        const char* name;
        const test::CertFiles* serverCert;
        TLSConfig cfg;
        std::string want;
    };
    const std::string verify = "tls: failed to verify certificate: ";
    // noCA still verifies localhost but trusts only the default paths, which CleanTrustEnv keeps
    // free of the test CA.
    TLSConfig noCA = trusting();
    noCA.CAFile.clear();
    const Case cases[] = {
        {"expired", &k.expired, trusting(), verify + "certificate has expired"},
        {"not yet valid", &k.notYetValid, trusting(), verify + "certificate is not yet valid"},
        {"self-signed", &k.selfSigned, trusting(), verify + "self-signed certificate"},
        {"wrong host", &k.wrongHost, trusting(), verify + "hostname mismatch"},
        {"untrusted CA", &k.untrustedCA, trusting(), verify + "unable to get local issuer certificate"},
        {"CA not given", &k.server, noCA, verify + "unable to get local issuer certificate"},
        {"IP not in certificate", &k.nameOnly, trusting("127.0.0.1"), verify + "IP address mismatch"},
        {"other IP", &k.server, trusting("127.0.0.2"), verify + "IP address mismatch"},
        {"empty ServerName", &k.server, trusting(""), "tls: either ServerName or InsecureSkipVerify must be specified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(serving(*c.serverCert));
        {
            auto s = dialTLS("127.0.0.1", server.portText(), c.cfg);
            ASSERT_TRUE(s);
            // The handshake's failure is the first call's error, and it sticks.
            auto err = s->writeAll("NICK secret\r\n");
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message, c.want);
            // A later read returns the same message, so the handshake failure is kept rather than
            // retried.
            EXPECT_EQ(readError(*s), c.want);
        }
        auto report = server.finish();
        // A refused handshake means the NICK line was never delivered to the server.
        EXPECT_FALSE(report.handshakeOk);
    }
}

// With InsecureSkipVerify, self-signed, wrong-host and expired certificates are accepted, and an
// empty ServerName is allowed. The SNI the server saw must equal the configured name.
TEST(TransportTls, InsecureSkipVerifyAcceptsAnyCertificate) {
    CleanTrustEnv env;
    struct Case {
        const char* name;
        const test::CertFiles* serverCert;
        std::string serverName;
    };
    const Case cases[] = {
        {"self-signed, no name", &certs().selfSigned, ""},
        {"wrong host", &certs().wrongHost, "localhost"},
        {"expired", &certs().expired, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(serving(*c.serverCert), test::echoSession());
        TLSConfig cfg;
        cfg.ServerName = c.serverName;
        cfg.InsecureSkipVerify = true;
        {
            auto s = dialTLS("127.0.0.1", server.portText(), cfg);
            ASSERT_TRUE(s);
            expectEcho(*s, "PING :x\r\n");
        }
        EXPECT_EQ(server.finish().sni, c.serverName);
    }
}

// Host names are sent as SNI with a trailing dot stripped. IPv4 and IPv6 literals, bracketed or
// not, send no SNI and must still pass verification against the main server certificate.
TEST(TransportTls, NamesAreSentAsSNIAndIPLiteralsAreVerifiedAsIPs) {
    CleanTrustEnv env;
    struct Case {
        const char* address;
        const char* serverName;
        const char* wantSNI;
    };
    const Case cases[] = {
        {"127.0.0.1", "localhost", "localhost"},
        {"127.0.0.1", "localhost.", "localhost"},
        {"127.0.0.1", "127.0.0.1", ""},
        {"::1", "::1", ""},
        {"::1", "[::1]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverName);
        if (std::string(c.address) == "::1" && !test::haveIPv6Loopback()) continue;
        TlsTestServer server(serving(certs().server, c.address), test::echoSession());
        {
            auto s = dialTLS(c.address, server.portText(), trusting(c.serverName));
            ASSERT_TRUE(s);
            expectEcho(*s, "PING :ip\r\n");
        }
        auto report = server.finish();
        EXPECT_TRUE(report.handshakeOk) << report.handshakeError;
        EXPECT_EQ(report.sni, c.wantSNI);
    }
}

// Splits bytes into TLS records; false when they are not a whole number of records.
bool tlsRecords(std::string_view bytes, std::vector<std::pair<int, std::string_view>>& out) {
    while (!bytes.empty()) {
        if (bytes.size() < 5) return false;
        // Bytes 3 and 4 of the header form the body length, high byte first; for example 0x01 0x2c
        // gives 300.
        auto len = static_cast<std::size_t>(static_cast<unsigned char>(bytes[3]) << 8 |
                                            static_cast<unsigned char>(bytes[4]));
        if (bytes.size() < 5 + len) return false;
        // Byte 0 of the header is the record's content type, stored with its body.
        out.emplace_back(static_cast<unsigned char>(bytes[0]), bytes.substr(5, len));
        bytes.remove_prefix(5 + len);
    }
    return true;
}

// The peer speaks plain text: it reads the first 5 bytes the client sends, answers with an IRC
// notice, then collects everything until EOF. The client must fail the handshake with a hint that
// the peer does not speak TLS. Everything it sent must split into TLS records, the first a
// ClientHello, with only types 22 or 21 and no NICK text.
TEST(TransportTls, PlainTextServerFailsAndGetsNothingButAClientHello) {
    CleanTrustEnv env;
    TestListener l;
    auto server = std::async(std::launch::async, [&] {
        Fd fd = l.accept(5000ms);
        if (!fd.valid()) return std::string("<no connection>");
        std::string got = test::readExactFd(fd.get(), 5, 5000ms);
        test::writeAllFd(fd.get(), ":irc.example NOTICE * :*** Looking up your hostname...\r\n");
        // Everything the client sent, joined in order, so it can be split into records.
        return got + test::readUntilEOF(fd.get(), 5000ms);
    });
    std::string err;
    {
        auto s = dialTLS("127.0.0.1", l.portText(), trusting());
        ASSERT_TRUE(s);
        auto e = s->writeAll("NICK secret\r\nUSER u 0 * :r\r\n");
        ASSERT_TRUE(e);
        err = e->message;
    }
    // The error comes from the first write, which ran the handshake.
    EXPECT_TRUE(err.starts_with("tls: handshake failed: ")) << err;
    EXPECT_TRUE(contains(err, "does not seem to speak TLS")) << err;
    std::string received = server.get();
    std::vector<std::pair<int, std::string_view>> records;
    ASSERT_TRUE(tlsRecords(received, records)) << "not TLS records: " << received.size() << " bytes";
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].first, 22);  // handshake
    ASSERT_FALSE(records[0].second.empty());
    EXPECT_EQ(records[0].second[0], 1);  // ClientHello
    for (const auto& [type, body] : records) EXPECT_TRUE(type == 22 || type == 21) << "record type " << type;
    EXPECT_FALSE(contains(received, "NICK"));
}

// Whether a TLS 1.0/1.1-only server can be played here at all: an OpenSSL
// client that allows old versions at security level 0 tries it.
bool legacyServerWorks() {
    // The server offers only TLS 1.0 and 1.1, with its legacy flag set.
    TlsServerOptions o = serving(certs().server);
    o.minVersion = TLS1_VERSION;
    o.maxVersion = TLS1_1_VERSION;
    o.legacy = true;
    TlsTestServer server(o);
    // A raw OpenSSL client at security level 0, with SECLEVEL=0 ciphers and limited to TLS 1.0 and
    // 1.1, so the server side alone decides whether old versions can be played.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(server.port());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        // A 5-second receive timeout keeps SSL_connect from blocking without end if the server
        // never answers.
        timeval tv{5, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd.get());
        ok = SSL_connect(ssl.get()) == 1;
        // Clears this thread's OpenSSL error queue so entries left by the probe cannot show up in
        // later error texts.
        ERR_clear_error();
    }
    // The socket is closed before finish collects the server's report.
    fd.reset();
    return ok && server.finish().handshakeOk;
}

// When an old-version server can be played here, the client must refuse TLS 1.0 and TLS 1.1 in
// turn. Depending on the side that reports it, the text says protocol version or unsupported
// protocol.
TEST(TransportTls, RefusesServersOfferingOnlyTLS10Or11) {
    CleanTrustEnv env;
    if (!legacyServerWorks()) GTEST_SKIP() << "this OpenSSL cannot play a TLS 1.0/1.1 server even at security level 0";
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        SCOPED_TRACE(version);
        TlsServerOptions o = serving(certs().server);
        o.minVersion = version;
        o.maxVersion = version;
        o.legacy = true;
        TlsTestServer server(o);
        std::string err;
        {
            auto s = dialTLS("127.0.0.1", server.portText(), trusting());
            ASSERT_TRUE(s);
            err = readError(*s);
        }
        EXPECT_TRUE(err.starts_with("tls: handshake failed: ")) << err;
        EXPECT_TRUE(contains(err, "protocol version") || contains(err, "unsupported protocol")) << err;
        EXPECT_FALSE(server.finish().handshakeOk);
    }
}

// The client certificate is given either with a separate key file or as one file holding both,
// with KeyFile empty. A server requiring certificates from the test CA must report the client's
// CN.
TEST(TransportTls, PresentsTheClientCertificateWhenConfigured) {
    CleanTrustEnv env;
    struct Case {
        const char* name;
        std::string certFile;
        std::string keyFile;
    };
    const Case cases[] = {
        {"separate key", certs().client.cert, certs().client.key},
        {"key in the certificate file", certs().clientCombined, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServerOptions o = serving(certs().server);
        o.clientCAFile = certs().caFile();
        TlsTestServer server(o, test::echoSession());
        TLSConfig cfg = trusting();
        cfg.CertFile = c.certFile;
        cfg.KeyFile = c.keyFile;
        {
            auto s = dialTLS("127.0.0.1", server.portText(), cfg);
            ASSERT_TRUE(s);
            expectEcho(*s, "CAP REQ :sasl\r\n");
        }
        auto report = server.finish();
        EXPECT_TRUE(report.handshakeOk) << report.handshakeError;
        EXPECT_EQ(report.clientCN, "irc-test-client");
    }
}

// Under TLS 1.3 the client finishes its side of the handshake before the server checks for a
// certificate, so the refusal shows up only on a later read, as certificate required.
TEST(TransportTls, WithoutAClientCertificateARequiringServerRefuses) {
    CleanTrustEnv env;
    TlsServerOptions o = serving(certs().server);
    o.clientCAFile = certs().caFile();
    TlsTestServer server(o, test::echoSession());
    std::string err;
    {
        auto s = dialTLS("127.0.0.1", server.portText(), trusting());
        ASSERT_TRUE(s);
        (void)s->writeAll("PING :x\r\n");  // TLS 1.3: the refusal arrives after our Finished
        err = readError(*s);
    }
    EXPECT_TRUE(contains(err, "certificate required")) << err;
    EXPECT_FALSE(server.finish().handshakeOk);
}

// Configuration errors are caught when wrapTLS loads files, before any handshake: a missing CA
// file, a missing certificate file, and a key that belongs to another certificate. The listener
// never accepts; the completed TCP connect is enough.
TEST(TransportTls, BadClientCertificateSettingsFailInWrapTLS) {
    CleanTrustEnv env;
    struct Case {
        const char* name;
        TLSConfig cfg;
        std::string want;
    };
    TLSConfig missingCA = trusting();
    missingCA.CAFile = "/nonexistent/ca.pem";
    TLSConfig missingCert = trusting();
    missingCert.CertFile = "/nonexistent/client.pem";
    TLSConfig wrongKey = trusting();
    wrongKey.CertFile = certs().client.cert;
    wrongKey.KeyFile = certs().server.key;
    const Case cases[] = {
        {"CA file", missingCA, "tls: loading CA file /nonexistent/ca.pem"},
        {"certificate", missingCert, "tls: loading certificate /nonexistent/client.pem"},
        {"key mismatch", wrongKey, "does not match certificate"},
    };
    TestListener l;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialOptions d;
        d.timeout = 5s;
        auto tcp = dialTCP("127.0.0.1", l.portText(), d);
        ASSERT_TRUE(tcp.ok());
        auto tls = wrapTLS(std::move(tcp.value()), c.cfg);
        ASSERT_FALSE(tls.ok());
        EXPECT_TRUE(contains(tls.error().message, c.want)) << tls.error().message;
    }
}

// EOF must follow the last bytes whether the server ends with a TLS close_notify or just closes
// the TCP connection.
TEST(TransportTls, EndOfStreamIsEOFWithOrWithoutCloseNotify) {
    CleanTrustEnv env;
    for (bool closeNotify : {true, false}) {
        SCOPED_TRACE(closeNotify ? "close_notify" : "TCP FIN only");
        TlsTestServer server(serving(certs().server), test::sendSession("ERROR :bye\r\n", closeNotify));
        {
            auto s = dialTLS("127.0.0.1", server.portText(), trusting());
            ASSERT_TRUE(s);
            EXPECT_EQ(readN(*s, 12), "ERROR :bye\r\n");
            char c;
            auto r = s->read(&c, 1);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, "EOF");
        }
        server.finish();
    }
}

// After a completed handshake, deadline and interrupt behave as on TCP: a 200ms read deadline
// times out, and once it is cleared, interrupt wakes a blocked read and fails a later write.
TEST(TransportTls, ReadDeadlineAndInterruptWorkThroughTLS) {
    CleanTrustEnv env;
    TlsTestServer server(serving(certs().server), test::silentSession());
    auto s = dialTLS("127.0.0.1", server.portText(), trusting());
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->writeAll("PING :x\r\n"));  // handshake done

    s->setReadDeadline(Clock::now() + 200ms);
    auto start = Clock::now();
    std::string err = readError(*s);
    EXPECT_TRUE(contains(err, "i/o timeout")) << err;
    EXPECT_GE(Clock::now() - start, 190ms);
    EXPECT_LT(Clock::now() - start, 3s);

    s->setReadDeadline(std::nullopt);
    auto reader = std::async(std::launch::async, [&] { return readError(*s); });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    s->interrupt();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(contains(reader.get(), "use of closed network connection"));
    auto w = s->writeAll("x");
    ASSERT_TRUE(w);
    EXPECT_TRUE(contains(w->message, "use of closed network connection")) << w->message;
    s.reset();
    server.finish();
}

// The listener accepts but sends nothing, so the handshake waits for the server. The read has no
// deadline and the write has one 300ms away; whichever thread runs the handshake, both end with
// i/o timeout after about 300ms, and the peer must have received the start of a record.
TEST(TransportTls, HandshakeWithASilentServerEndsAtTheEarlierDeadline) {
    CleanTrustEnv env;
    // A TCP listener that accepts and never answers the ClientHello.
    TestListener l;
    auto s = dialTLS("127.0.0.1", l.portText(), trusting());
    ASSERT_TRUE(s);
    Fd peer = l.accept();
    ASSERT_TRUE(peer.valid());
    s->setReadDeadline(std::nullopt);
    s->setWriteDeadline(Clock::now() + 300ms);
    // Whichever of the two calls runs the handshake, the write deadline ends
    // it, and the call that waits for it ends with it.
    auto start = Clock::now();
    auto reader = std::async(std::launch::async, [&] { return readError(*s); });
    auto w = s->writeAll("NICK a\r\n");
    ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
    std::string r = reader.get();
    auto took = Clock::now() - start;
    ASSERT_TRUE(w);
    EXPECT_TRUE(contains(w->message, "i/o timeout")) << w->message;
    EXPECT_TRUE(contains(r, "i/o timeout")) << r;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(test::readExactFd(peer.get(), 5, 1000ms).substr(0, 1), "\x16");  // a ClientHello went out
}

// With no deadlines, interrupt must end a handshake that is waiting for the server. The reader and
// the writer, one running the handshake and one waiting for it, both fail with the
// closed-connection text within a second.
TEST(TransportTls, InterruptEndsAHandshakeInProgress) {
    CleanTrustEnv env;
    TestListener l;
    auto s = dialTLS("127.0.0.1", l.portText(), trusting());
    ASSERT_TRUE(s);
    Fd peer = l.accept();
    ASSERT_TRUE(peer.valid());
    s->setReadDeadline(std::nullopt);
    s->setWriteDeadline(std::nullopt);
    auto reader = std::async(std::launch::async, [&] { return readError(*s); });
    auto writer = std::async(std::launch::async, [&] { return s->writeAll("NICK a\r\n"); });
    // The ClientHello has gone out: the handshake is waiting for the server.
    ASSERT_EQ(test::readExactFd(peer.get(), 5, 5000ms).size(), 5u);
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    auto start = Clock::now();
    s->interrupt();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 1s);
    std::string r = reader.get();
    auto w = writer.get();
    EXPECT_TRUE(contains(r, "use of closed network connection")) << r;
    ASSERT_TRUE(w);
    EXPECT_TRUE(contains(w->message, "use of closed network connection")) << w->message;
}

// Reader and writer are released together by the go flag, so both first calls may reach the
// handshake at once. With a good certificate the echo returns, and with an untrusted one both
// report the same verification error, the read's wrapped in angle brackets by readN.
TEST(TransportTls, ConcurrentFirstCallsShareOneHandshakeAndItsFailure) {
    CleanTrustEnv env;
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "good certificate" : "untrusted certificate");
        TlsTestServer server(serving(good ? certs().server : certs().untrustedCA), test::echoSession());
        std::string readResult;
        Status writeResult;
        {
            auto s = dialTLS("127.0.0.1", server.portText(), trusting());
            ASSERT_TRUE(s);
            // Spinning on go until both threads exist brings their first calls as close together
            // in time as possible.
            std::atomic<bool> go{false};
            auto reader = std::async(std::launch::async, [&] {
                while (!go) std::this_thread::yield();
                return readN(*s, 9);
            });
            auto writer = std::async(std::launch::async, [&] {
                while (!go) std::this_thread::yield();
                return s->writeAll("PING :x\r\n");
            });
            go = true;
            writeResult = writer.get();
            readResult = reader.get();
        }
        if (good) {
            EXPECT_FALSE(writeResult) << writeResult->message;
            EXPECT_EQ(readResult, "PING :x\r\n");
        } else {
            const std::string want = "tls: failed to verify certificate: unable to get local issuer certificate";
            ASSERT_TRUE(writeResult);
            EXPECT_EQ(writeResult->message, want);
            EXPECT_EQ(readResult, "<" + want + ">");
        }
        server.finish();
    }
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizer builds run slower, so they get a longer load budget.
constexpr auto kStressBudget = 12s;
#else
constexpr auto kStressBudget = 6s;
#endif

// A stream whose writes now and then stop half-way for a moment, which
// widens every window in which another thread's bytes could cut in.
class StallingWrites final : public Stream {
public:
    explicit StallingWrites(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
    Result<std::size_t> read(char* buf, std::size_t n) override { return inner_->read(buf, n); }
    Status writeAll(std::string_view data) override {
        // Writes shorter than 2 bytes, and three of every four writes, pass straight through;
        // every fourth is split in half with a 200 microsecond pause between the halves. The
        // counter is atomic because reader and writer threads may both write through this layer.
        if (data.size() < 2 || ++writes_ % 4 != 0) return inner_->writeAll(data);
        if (auto e = inner_->writeAll(data.substr(0, data.size() / 2))) return e;
        std::this_thread::sleep_for(200us);
        return inner_->writeAll(data.substr(data.size() / 2));
    }
    void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
    void interrupt() override { inner_->interrupt(); }
    std::string remoteAddress() const override { return inner_->remoteAddress(); }

private:
    std::unique_ptr<Stream> inner_;
    std::atomic<unsigned> writes_{0};
};

// Same as dialTLS but with the stalling layer between TLS and TCP, and without setting deadlines;
// the caller sets them.
std::unique_ptr<Stream> dialTLSOverStallingWrites(const std::string& port) {
    DialOptions d;
    d.timeout = 5s;
    auto tcp = dialTCP("127.0.0.1", port, d);
    EXPECT_TRUE(tcp.ok()) << tcp.error().message;
    if (!tcp.ok()) return nullptr;
    auto tls = wrapTLS(std::make_unique<StallingWrites>(std::move(tcp.value())), trusting());
    EXPECT_TRUE(tls.ok()) << tls.error().message;
    return tls.ok() ? std::move(tls.value()) : nullptr;
}

// A writer thread sends up to 20000 numbered lines, singly and in batches of 20, until done or
// until the time budget runs out, then sends END. The main thread checks each echoed line in order
// against line(received). The cases cover TLS 1.2, TLS 1.3 with the echo session's key-update
// setting at 2048, and the same over stalling writes.
TEST(TransportTls, ReaderAndWriterThreadsUnderLoadKeepEveryByteInOrder) {
    CleanTrustEnv env;
    struct Case {
        const char* name;
        int version;
        std::size_t keyUpdateEvery;
        bool splitWrites;
    };
    const Case cases[] = {
        {"TLS 1.2", TLS1_2_VERSION, 0, false},
        {"TLS 1.3 with key updates", TLS1_3_VERSION, 2048, false},
        // Socket writes that stall half-way: records written by the reader
        // (key update answers) must still never land inside the writer's.
        {"TLS 1.3, key updates, stalling writes", TLS1_3_VERSION, 2048, true},
    };
    constexpr int kLines = 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServerOptions o = serving(certs().server);
        o.minVersion = c.version;
        o.maxVersion = c.version;
        TlsTestServer server(o, test::echoSession(c.keyUpdateEvery));
        // Line i carries its number and i mod 97 padding characters, up to 96, so lengths vary and
        // any lost or misplaced line shows as a mismatch.
        auto line = [](int i) {
            return "PRIVMSG #load :line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), 'x') +
                   "\r\n";
        };
        std::atomic<int> sent{0};
        int received = 0;
        std::string readFailure;
        Status writeFailure;
        {
            auto s = c.splitWrites ? dialTLSOverStallingWrites(server.portText()) : dialTLS("127.0.0.1", server.portText(), trusting());
            ASSERT_TRUE(s);
            auto stopAt = Clock::now() + kStressBudget;
            // Deadlines 10s past the budget let the final END round trip finish but still bound a
            // stalled run.
            s->setReadDeadline(stopAt + 10s);
            s->setWriteDeadline(stopAt + 10s);
            // The writer sends single lines and small batches, as a client does.
            auto writer = std::async(std::launch::async, [&]() -> Status {
                int i = 0;
                while (i < kLines && Clock::now() < stopAt) {
                    std::string batch;
                    int n = (i % 7 == 0) ? 20 : 1;
                    for (int k = 0; k < n && i + k < kLines; ++k) batch += line(i + k);
                    if (auto e = s->writeAll(batch)) return e;
                    // Advances by n, clamped to the lines left, so i ends at exactly kLines.
                    i += n > kLines - i ? kLines - i : n;
                    // sent is published after each successful write for the final comparison.
                    sent = i;
                }
                // The echo of this marker ends the reader's loop: a flag alone
                // could be read just before it is set, leaving the reader
                // waiting for bytes that never come.
                return s->writeAll("END\r\n");
            });
            // The reader checks every line against what must come next.
            std::string pending;
            char buf[8192];
            bool sawEnd = false;
            while (!sawEnd) {
                auto got = s->read(buf, sizeof buf);
                if (!got) {
                    readFailure = got.error().message;
                    break;
                }
                pending.append(buf, got.value());
                std::size_t pos;
                // Checks every complete CRLF-terminated line in the buffer; a partial line stays
                // in pending until the next read.
                while ((pos = pending.find("\r\n")) != std::string::npos) {
                    std::string want = line(received);
                    std::string have = pending.substr(0, pos + 2);
                    // END is checked before the comparison, since it comes after the last numbered
                    // line.
                    if (have == "END\r\n") {
                        sawEnd = true;
                        break;
                    }
                    if (have != want) {
                        readFailure = "line " + std::to_string(received) + " differs: " + have;
                        break;
                    }
                    ++received;
                    pending.erase(0, pos + 2);
                }
                if (!readFailure.empty()) break;
            }
            // The writer is joined inside the block, so the stream outlives every write it makes.
            writeFailure = writer.get();
        }
        auto report = server.finish();
        EXPECT_FALSE(writeFailure) << writeFailure->message;
        // On a mismatch the message adds the server's note and state to the counts.
        EXPECT_EQ(readFailure, "") << "received " << received << " of " << sent.load() << " lines; server: " << report.note << "; " << report.state;
        EXPECT_EQ(received, sent.load());
        // At least 2000 lines must be sent within the budget for the check to mean anything.
        EXPECT_GE(sent.load(), 2000) << "too little load to mean anything";
        if (c.splitWrites) {  // the slower writer leaves the server room for many
            // The note must show at least one key update happened, which is what the stalling
            // writes are there to interleave with.
            EXPECT_NE(report.note, "key updates: 0");
        }
        // Records the line count and the server note as test properties in the test report.
        RecordProperty(std::string(c.name) + " lines", sent.load());
        RecordProperty(std::string(c.name) + " server", report.note);
    }
}

}  // namespace
}  // namespace irc::transport
