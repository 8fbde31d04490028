// A one-connection TLS server on loopback for transport tests. Everything on
// the server's SSL object happens on the server's own thread.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/transport_test_net.hpp"

namespace irc::test {

struct TlsServerOptions {
    std::string certFile;
    std::string keyFile;
    std::string clientCAFile;  // set: a client certificate from this CA is required
    int minVersion = 0;        // e.g. TLS1_VERSION; 0: library default
    int maxVersion = 0;
    bool legacy = false;       // security level 0, so that TLS 1.0/1.1 can be offered
    std::string address = "127.0.0.1";
};

// What the server saw of its one connection.
struct TlsServerReport {
    bool accepted = false;       // a TCP connection came in
    bool handshakeOk = false;
    std::string handshakeError;  // OpenSSL's reason when the handshake failed
    std::string sni;             // server name the client sent, empty when none
    std::string clientCN;        // common name of the client's certificate, if any
    std::string note;            // set by the session
    std::string state;           // how the session ended, for failure messages
};

class TlsTestServer {
public:
    // Runs after a successful handshake, on the server thread. The socket is
    // blocking with 10 s time-outs unless the session changes that.
    using Session = std::function<void(SSL* ssl, int fd, TlsServerReport& report)>;

    explicit TlsTestServer(TlsServerOptions options, Session session = {});
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    std::string portText() const { return listener_.portText(); }
    // Waits for the connection to end and returns the report.
    TlsServerReport finish();

private:
    void run();

    TlsServerOptions options_;
    Session session_;
    TestListener listener_;
    TlsServerReport report_;
    std::thread thread_;
    bool joined_ = false;
};

// Sessions.
// Echoes every byte back until the client closes. Non-blocking and
// single-threaded like a real server: it never stops reading while a write
// waits. With `keyUpdateEvery` > 0 (TLS 1.3) it asks the client for a key
// update after about that many bytes, and it sends one of its own as well.
TlsTestServer::Session echoSession(std::size_t keyUpdateEvery = 0);
// Sends `text`, then reads until the client closes; the bytes it got go to report.note.
TlsTestServer::Session sendSession(std::string text, bool closeNotify = true);
// Reads until the client closes, sending nothing; the bytes it got go to report.note.
TlsTestServer::Session silentSession(std::chrono::milliseconds limit = 10000ms);

// The common name of a certificate, empty when none.
std::string commonName(X509* cert);

}  // namespace irc::test
