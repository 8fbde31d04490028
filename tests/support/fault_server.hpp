// A loopback IRC server for fault injection: it can cut the connection at any
// point (before or during the TLS handshake, mid-line), stall, drip bytes one
// at a time, stop reading while the client writes, and write without blocking
// so a test can see how much the client has taken. Plain or TLS.
//
// Every operation is bounded in time; the server is driven by one thread at a
// time (usually a script thread of the test).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/tls_test_certs.hpp"
#include "support/transport_test_net.hpp"

namespace irc::test {

class FaultServer {
public:
    // A plain server; `rcvbuf` > 0 shrinks the receive buffer of accepted
    // clients (set on the listener, so it shapes the TCP window from the start).
    // `sndbuf` > 0 likewise pins the server's send buffer.
    explicit FaultServer(int rcvbuf = 0, int sndbuf = 0);
    // A TLS server presenting `cert` (its handshake runs in handshake()).
    explicit FaultServer(const CertFiles& cert, int rcvbuf = 0, int sndbuf = 0);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::string address() const { return "127.0.0.1:" + listener_.portText(); }
    std::uint16_t port() const { return listener_.port(); }
    bool tls() const { return ctx_ != nullptr; }

    // Accepts the next TCP connection without any TLS; false on time-out.
    bool acceptTcp(std::chrono::milliseconds timeout = 5000ms);
    // Runs the server side of the TLS handshake on the accepted socket.
    bool handshake();
    // acceptTcp, then the handshake for a TLS server.
    bool accept(std::chrono::milliseconds timeout = 5000ms) { return acceptTcp(timeout) && (!tls() || handshake()); }

    // Raw bytes the client sent: waits up to `limit` for the first, then reads
    // until nothing more arrives for `quiet`; used to swallow a ClientHello.
    std::string readRaw(std::chrono::milliseconds quiet = 100ms, std::chrono::milliseconds limit = 3000ms);
    // The next line without CR LF; nothing on time-out or EOF.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5000ms);
    // Lines up to and including the first that starts with `prefix`.
    std::vector<std::string> readUntilPrefix(std::string_view prefix, std::chrono::milliseconds timeout = 5000ms);
    // Lines up to and including the first that starts with `prefix`,
    // answering each PING with a PONG as a server does (PINGs not returned).
    std::vector<std::string> serveUntilPrefix(std::string_view prefix, std::chrono::milliseconds timeout = 5000ms);
    // Bytes read but not yet returned as a line.
    std::size_t buffered() const { return buffered_.size(); }

    // Writes all of `raw` within `timeout`.
    bool send(std::string_view raw, std::chrono::milliseconds timeout = 5000ms);
    bool sendLine(std::string_view line, std::chrono::milliseconds timeout = 5000ms) {
        return send(std::string(line) + "\r\n", timeout);
    }
    // One byte per write (one TLS record per byte on a TLS server), `gap` apart.
    bool drip(std::string_view raw, std::chrono::microseconds gap);
    // Plain only: writes what the kernel takes right now without waiting.
    std::size_t sendSome(std::string_view raw);
    bool welcome(std::string_view nick = "bot") {
        return sendLine(":srv 001 " + std::string(nick) + " :Welcome to the fault network");
    }

    // Closes the client with a FIN (shutdown first, so a blocked peer sees it).
    void drop();
    // Closes the client with a reset (SO_LINGER 0).
    void reset();
    // True when the client closed its end within `timeout` (data is buffered).
    bool clientClosed(std::chrono::milliseconds timeout = 5000ms);
    bool connected() const { return client_.valid(); }

private:
    long recvSome(char* buf, std::size_t n);
    void freeSsl();

    TestListener listener_;
    Fd client_;
    std::string buffered_;
    void* ctx_ = nullptr;  // SSL_CTX of a TLS server
    void* ssl_ = nullptr;  // SSL of the current client once handshake() ran
};

}  // namespace irc::test
