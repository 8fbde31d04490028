/*
 * A scripted IRC server on loopback, optionally speaking TLS, plus a log collector and a peer that
 * reaches into Connection's internals. accept() must run first; it installs the client socket and,
 * for a TLS server, the SSL session that recvSome and send then use instead of the raw socket.
 * Received bytes collect in buffered_, which readLine splits into lines; readUntilPrefix and
 * readUntilQuitAnsweringPings are loops over readLine. clientClosed also appends to buffered_, so
 * bytes it sees stay readable. ConnectionTestPeer reads and writes Connection fields under the
 * mutex each field is guarded by.
 */
#include "support/fake_irc_server.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "irc/dispatch/pool.hpp"
#include "irc/session/session.hpp"

namespace irc::test {

FakeIrcServer::FakeIrcServer() = default;

// The context only holds the certificate chain and key; no SSL session exists until accept() has a
// client to hand it.
FakeIrcServer::FakeIrcServer(const CertFiles& cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
}

// The per-client SSL is freed before the context it was created from.
FakeIrcServer::~FakeIrcServer() {
    if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// A previous client's SSL is freed first and buffered_ is cleared, so nothing from an earlier
// client leaks into the new one's reads.
bool FakeIrcServer::accept(std::chrono::milliseconds timeout) {
    if (ssl_) {
        SSL_free(static_cast<SSL*>(ssl_));
        ssl_ = nullptr;
    }
    if (!listener_) return false;
    client_ = listener_->accept(timeout);
    buffered_.clear();
    // For a plain server the result is only whether a client arrived; with TLS, a missing client
    // returns false before any SSL is made.
    if (!client_.valid() || !ctx_) return client_.valid();
    // Blocking handshake bounded by socket time-outs; the test thread alone uses the SSL.
    timeval tv{5, 0};
    ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(client_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // ssl_ is stored before SSL_accept, so even after a failed handshake the next accept() or the
    // destructor frees it.
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, client_.get());
    ssl_ = ssl;
    return SSL_accept(ssl) == 1;
}

// Both paths keep one convention: a positive byte count, or zero or less on end of stream or
// error, which every caller treats as the end.
long FakeIrcServer::recvSome(char* buf, std::size_t n) {
    if (ssl_) return SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(n));
    return ::recv(client_.get(), buf, n, 0);
}

// Complete lines already in buffered_ are served before the socket is touched: one read of
// "A\r\nB\r\n" yields "A", then "B" with no second read.
std::optional<std::string> FakeIrcServer::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto lf = buffered_.find('\n'); lf != std::string::npos) {
            std::string line = buffered_.substr(0, lf);
            buffered_.erase(0, lf + 1);
            // Only a trailing CR is removed, so a bare LF also ends a line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !client_.valid()) return std::nullopt;
        pollfd p{client_.get(), POLLIN, 0};
        // Decrypted bytes held inside the SSL object do not make the socket readable, so poll
        // would wait for data already here; it is skipped while SSL_pending reports any.
        bool pending = ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0;
        if (!pending && ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        long n = recvSome(buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

// Each readLine gets only the time left. On time-out the loop stops, so the last element need not
// start with `prefix`.
std::vector<std::string> FakeIrcServer::readUntilPrefix(std::string_view prefix, std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = readLine(left);
        if (!line) break;
        out.push_back(*line);
        if (line->starts_with(prefix)) break;
    }
    return out;
}

// Bytes already buffered count as speech. A closed link makes poll report readable, so it also
// fails the silence test.
bool FakeIrcServer::silentFor(std::chrono::milliseconds quiet) {
    if (!buffered_.empty()) return false;
    pollfd p{client_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

// Polls in 50 ms slices so the deadline is rechecked; any data read before the close is kept in
// buffered_ for later readLine calls.
bool FakeIrcServer::clientClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{client_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        long n = recvSome(buf, sizeof buf);
        if (n <= 0) return true;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

bool FakeIrcServer::send(std::string_view raw) {
    if (!client_.valid()) return false;
    // Under TLS an empty write succeeds without calling SSL_write; a non-empty one is a single
    // SSL_write call.
    if (ssl_) return raw.empty() || SSL_write(static_cast<SSL*>(ssl_), raw.data(), static_cast<int>(raw.size())) > 0;
    return writeAllFd(client_.get(), raw);
}

// Shutting down both directions makes the client see end of stream; ssl_ stays until the next
// accept() or the destructor.
void FakeIrcServer::drop() {
    if (client_.valid()) ::shutdown(client_.get(), SHUT_RDWR);
    client_.reset();
}

// Each readLine gets the full `timeout`, so with the cap of 100 lines the whole call can last up
// to 100 times that. "PING :abc" is answered with ":srv PONG srv :abc"; a PING without the colon
// is recorded as an ordinary line.
std::vector<std::string> FakeIrcServer::readUntilQuitAnsweringPings(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        auto line = readLine(timeout);
        if (!line) break;
        if (line->starts_with("PING :")) {
            sendLine(":srv PONG srv :" + line->substr(6));
            lines.push_back("PING");
            continue;
        }
        lines.push_back(*line);
        if (line->starts_with("QUIT")) break;
    }
    return lines;
}

// With nick "bot" this sends ":srv 001 bot :Welcome to the test network".
bool FakeIrcServer::welcome(std::string_view nick) {
    return sendLine(":srv 001 " + std::string(nick) + " :Welcome to the test network");
}

// lines() returns a copy taken under the mutex, so joining runs unlocked. A newline is added only
// where one is missing: "a" and "b\n" join to "a\nb\n".
std::string CaptureLogger::joined() const {
    std::string all;
    for (const auto& l : lines()) {
        all += l;
        if (all.empty() || all.back() != '\n') all += '\n';
    }
    return all;
}

bool CaptureLogger::contains(std::string_view needle) const { return joined().find(needle) != std::string::npos; }

// The whole log is rejoined every 5 ms; one last check after the deadline counts a line that
// arrived during the final sleep.
bool CaptureLogger::waitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(needle)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return contains(needle);
}

}  // namespace irc::test

namespace irc {

// The session shares the connection's end_, so endGiven reflects it. It is installed under
// sessionMu_ and replaces any earlier session. The queue is returned so the test can inspect what
// handlers queued.
std::shared_ptr<LineQueue> ConnectionTestPeer::attachQueue(Connection& c, std::size_t capacity) {
    auto s = std::make_shared<Connection::Session>();
    s->pwrite = std::make_shared<LineQueue>(capacity);
    s->end = c.end_;
    std::lock_guard lk(c.sessionMu_);
    c.session_ = s;
    return s->pwrite;
}

std::string ConnectionTestPeer::nickcurrent(Connection& c) {
    std::lock_guard lk(c.mu_);
    return c.nickcurrent_;
}

void ConnectionTestPeer::setNickcurrent(Connection& c, std::string nick) {
    std::lock_guard lk(c.mu_);
    c.nickcurrent_ = std::move(nick);
}

bool ConnectionTestPeer::fullyConnected(Connection& c) {
    std::lock_guard lk(c.mu_);
    return c.fullyConnected_;
}

std::int64_t ConnectionTestPeer::idCounter(Connection& c) {
    std::lock_guard lk(c.eventsMutex_);
    return c.idCounter_;
}

// Uses find rather than operator[], so asking about an unknown code returns 0 without adding an
// entry.
std::size_t ConnectionTestPeer::callbackCount(Connection& c, std::string_view code) {
    std::lock_guard lk(c.eventsMutex_);
    auto it = c.events_.find(code);
    return it == c.events_.end() ? 0 : it->second.size();
}

bool ConnectionTestPeer::endGiven(Connection& c) {
    std::lock_guard lk(c.sessionMu_);
    return c.end_->given();
}

bool ConnectionTestPeer::quitting(Connection& c) { return c.isQuitting(); }

// The watcher, when alive, counts as one more thread on top of the workers.
std::size_t ConnectionTestPeer::poolThreads(Connection& c) {
    return c.pool_->threadCount() + (c.pool_->watcherAlive() ? 1 : 0);
}

}  // namespace irc
