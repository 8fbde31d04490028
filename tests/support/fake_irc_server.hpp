// A scripted IRC server on loopback for session tests: the test accepts the
// client, reads the lines it sent and writes the server's lines by hand.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "irc/connection.hpp"
#include "support/tls_test_certs.hpp"
#include "support/transport_test_net.hpp"

namespace irc::test {

struct CertFiles;

class FakeIrcServer {
public:
    FakeIrcServer();
    // A TLS server presenting `cert`; the handshake runs in accept().
    explicit FakeIrcServer(const CertFiles& cert);
    ~FakeIrcServer();
    FakeIrcServer(const FakeIrcServer&) = delete;
    FakeIrcServer& operator=(const FakeIrcServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    // Closes the listening socket: later connection attempts are refused.
    void stopListening() { listener_.reset(); }

    // Accepts the next client; false on time-out.
    bool accept(std::chrono::milliseconds timeout = 5000ms);
    // The next line the client sent, without CR LF; nothing on time-out or EOF.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5000ms);
    // Reads lines until one starts with `prefix`; returns every line read, that one last.
    std::vector<std::string> readUntilPrefix(std::string_view prefix, std::chrono::milliseconds timeout = 5000ms);
    // Lines up to and including QUIT (at most 100), answering each PING the
    // client sends as a server does; such a PING shows as "PING".
    std::vector<std::string> readUntilQuitAnsweringPings(std::chrono::milliseconds timeout = 5000ms);
    // True when the client sends nothing (and keeps the link) for `quiet`.
    bool silentFor(std::chrono::milliseconds quiet);
    // True when the client closed its end within `timeout`.
    bool clientClosed(std::chrono::milliseconds timeout = 5000ms);
    // Writes raw bytes; `sendLine` appends CR LF.
    bool send(std::string_view raw);
    bool sendLine(std::string_view line) { return send(std::string(line) + "\r\n"); }
    // Closes the current client's connection.
    void drop();
    // The welcome a real server sends after NICK and USER.
    bool welcome(std::string_view nick = "bot");

private:
    long recvSome(char* buf, std::size_t n);

    std::unique_ptr<TestListener> listener_ = std::make_unique<TestListener>();
    std::uint16_t port_ = listener_->port();
    Fd client_;
    std::string buffered_;
    void* ctx_ = nullptr;  // SSL_CTX, only for a TLS server
    void* ssl_ = nullptr;  // SSL of the current client
};

// A logger that keeps every line, for assertions.
class CaptureLogger : public Logger {
public:
    void Print(std::string_view text) override {
        std::lock_guard lk(m_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lk(m_);
        return lines_;
    }
    std::string joined() const;
    bool contains(std::string_view needle) const;
    // Waits up to `timeout` for a line containing `needle`.
    bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = 5000ms) const;

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace irc::test

namespace irc {

// Reaches the internals a test needs to drive, without a network where none is needed.
struct ConnectionTestPeer {
    // Gives the connection a session with a write queue and no threads or
    // stream, so handlers and queuing operations can be checked alone.
    static std::shared_ptr<LineQueue> attachQueue(Connection& c, std::size_t capacity = 10);
    static std::string nickcurrent(Connection& c);
    static void setNickcurrent(Connection& c, std::string nick);
    static bool fullyConnected(Connection& c);
    static std::int64_t idCounter(Connection& c);
    static std::size_t callbackCount(Connection& c, std::string_view code);
    static bool endGiven(Connection& c);
    static bool quitting(Connection& c);
    static void setKeepAliveCheck(Connection& c, Duration d) { c.keepAliveCheck_ = d; }
    static void setCapWait(Connection& c, Duration d) { c.capWait_ = d; }
    static int runningTasks(Connection& c) { return c.tasks_.count(); }
    static std::size_t poolThreads(Connection& c);  // workers and the watcher
    static Status negotiateCaps(Connection& c) { return c.negotiateCaps(); }
    static std::vector<CallbackID> setupSASLCallbacks(Connection& c,
                                                      std::shared_ptr<sync::BoundedQueue<SASLResult>> q) {
        return c.setupSASLCallbacks(std::move(q));
    }
};

}  // namespace irc
