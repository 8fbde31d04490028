/*
 * A test server that injects transport faults. It offers small socket buffers, plain or TLS
 * streams, raw reads past the TLS layer, byte-by-byte and non-blocking partial writes, and either
 * an orderly close or a reset. Accepting (acceptTcp) and the TLS handshake are separate steps, so
 * a test can act between them. readLine and clientClosed share buffered_, and both read through
 * recvSome, which uses ssl_ once a handshake has made one. serveUntilPrefix answers the client's
 * PINGs while collecting the other lines.
 */
#include "support/fault_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace irc::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 and narrows to int for poll: a passed deadline gives 0, so poll returns at once.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// The buffer sizes go on the listening socket before any accept, since accepted sockets take these
// options from it; a size of 0 or less keeps the default.
FaultServer::FaultServer(int rcvbuf, int sndbuf) {
    if (rcvbuf > 0) ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (sndbuf > 0) ::setsockopt(listener_.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

FaultServer::FaultServer(const CertFiles& cert, int rcvbuf, int sndbuf) : FaultServer(rcvbuf, sndbuf) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
}

FaultServer::~FaultServer() {
    freeSsl();
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void FaultServer::freeSsl() {
    if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
    ssl_ = nullptr;
}

// TCP_NODELAY turns off Nagle's algorithm, so small writes such as drip's single bytes leave at
// once instead of being held back.
bool FaultServer::acceptTcp(std::chrono::milliseconds timeout) {
    freeSsl();
    buffered_.clear();
    client_ = listener_.accept(timeout);
    if (!client_.valid()) return false;
    int one = 1;
    ::setsockopt(client_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds the blocking TLS calls below.
    timeval tv{5, 0};
    ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(client_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

// Needs a client from acceptTcp. Any earlier SSL is freed first, so repeating the handshake starts
// a new session.
bool FaultServer::handshake() {
    if (!ctx_ || !client_.valid()) return false;
    freeSsl();
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, client_.get());
    ssl_ = ssl;
    return SSL_accept(ssl) == 1;
}

long FaultServer::recvSome(char* buf, std::size_t n) {
    if (ssl_) return SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(n));
    return ::recv(client_.get(), buf, n, 0);
}

// Reads the socket directly, bypassing both SSL and buffered_, so under TLS it returns record
// bytes. With quiet = 100 and limit = 2000 it waits up to 2000 ms for the first bytes, then stops
// after 100 ms with nothing new.
std::string FaultServer::readRaw(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    while (client_.valid() && Clock::now() < deadline) {
        pollfd p{client_.get(), POLLIN, 0};
        // The first bytes may take a while (a loaded machine); after them,
        // a short silence ends the read.
        int wait = out.empty() ? msLeft(deadline) : std::min(static_cast<int>(quiet.count()), msLeft(deadline));
        if (::poll(&p, 1, wait) <= 0) break;
        char buf[4096];
        long n = ::recv(client_.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> FaultServer::readLine(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto lf = buffered_.find('\n'); lf != std::string::npos) {
            std::string line = buffered_.substr(0, lf);
            buffered_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (!client_.valid()) return std::nullopt;
        // The deadline is checked only when no decrypted bytes are pending, so data already inside
        // the SSL object is returned even after time has run out.
        bool pending = ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0;
        if (!pending) {
            int left = msLeft(deadline);
            if (left <= 0) return std::nullopt;
            pollfd p{client_.get(), POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return std::nullopt;
        }
        char buf[16384];
        long n = recvSome(buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

// Each readLine gets only the time left; on time-out the last element need not start with
// `prefix`.
std::vector<std::string> FaultServer::readUntilPrefix(std::string_view prefix, std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto line = readLine(std::chrono::milliseconds(msLeft(deadline)));
        if (!line) break;
        out.push_back(*line);
        if (line->starts_with(prefix)) break;
    }
    return out;
}

std::vector<std::string> FaultServer::serveUntilPrefix(std::string_view prefix, std::chrono::milliseconds timeout) {
    std::vector<std::string> out;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto line = readLine(std::chrono::milliseconds(msLeft(deadline)));
        if (!line) break;
        // Both "PING :x" and "PING x" are answered with ":srv PONG srv :x" and are left out of the
        // returned lines.
        if (line->starts_with("PING ")) {
            std::string token = line->substr(5);
            if (!token.empty() && token[0] == ':') token.erase(0, 1);
            sendLine(":srv PONG srv :" + token);
            continue;
        }
        out.push_back(*line);
        if (line->starts_with(prefix)) break;
    }
    return out;
}

// Under TLS the deadline is checked only between chunks, so a single blocked SSL_write can still
// run for up to its SO_SNDTIMEO of five seconds.
bool FaultServer::send(std::string_view raw, std::chrono::milliseconds timeout) {
    if (!client_.valid()) return false;
    if (ssl_) {
        // Blocking SSL_write bounded by SO_SNDTIMEO; chunked so a slow reader
        // cannot hold one call for long.
        auto deadline = Clock::now() + timeout;
        while (!raw.empty()) {
            if (Clock::now() >= deadline) return false;
            int chunk = static_cast<int>(std::min<std::size_t>(raw.size(), 16384));
            int n = SSL_write(static_cast<SSL*>(ssl_), raw.data(), chunk);
            if (n <= 0) return false;
            raw.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    return writeAllFd(client_.get(), raw, timeout);
}

// Each byte is a separate send bounded by two seconds, and under TLS each becomes its own record;
// the whole call lasts at least raw.size() times `gap`.
bool FaultServer::drip(std::string_view raw, std::chrono::microseconds gap) {
    for (char c : raw) {
        if (!send(std::string_view(&c, 1), 2000ms)) return false;
        std::this_thread::sleep_for(gap);
    }
    return true;
}

// Non-blocking: returns how many bytes the kernel took before its buffer filled. It returns 0
// under TLS or with no client. MSG_NOSIGNAL turns a vanished peer into an error instead of
// SIGPIPE, and EINTR is retried.
std::size_t FaultServer::sendSome(std::string_view raw) {
    if (!client_.valid() || ssl_) return 0;
    std::size_t sent = 0;
    while (sent < raw.size()) {
        ssize_t n = ::send(client_.get(), raw.data() + sent, raw.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// SSL_free sends no TLS close_notify, so the client sees only the TCP stream end.
void FaultServer::drop() {
    freeSsl();
    if (client_.valid()) ::shutdown(client_.get(), SHUT_RDWR);
    client_.reset();
}

// Lingering on with a zero time makes the close in client_.reset() send a TCP reset instead of an
// orderly FIN.
void FaultServer::reset() {
    freeSsl();
    if (client_.valid()) {
        linger l{1, 0};
        ::setsockopt(client_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    client_.reset();
}

// Polls in 50 ms slices. Data that arrives before the close stays in buffered_, and the first read
// returning zero or less counts as closed.
bool FaultServer::clientClosed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    char buf[16384];
    while (client_.valid() && Clock::now() < deadline) {
        pollfd p{client_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        long n = recvSome(buf, sizeof buf);
        if (n <= 0) return true;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace irc::test
