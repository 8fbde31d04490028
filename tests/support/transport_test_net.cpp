// Loopback sockets, fd I/O with time-outs and environment guards for transport tests.
#include "support/transport_test_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace irc::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 so poll() gets a zero wait rather than a negative one, which poll treats as waiting
// forever.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// An EINTR restarts poll with only the time still left, so signals never stretch the total wait.
// rc > 0 also covers error or hang-up flags, which callers then meet in recv or send.
bool waitFd(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, msLeft(deadline));
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

sockaddr_storage makeAddr(const std::string& ip, std::uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (ip.find(':') != std::string::npos) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr) != 1) throw std::runtime_error("bad address " + ip);
        len = sizeof(sockaddr_in6);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) != 1) throw std::runtime_error("bad address " + ip);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

}  // namespace

// Skips self-move; without the check reset() would close the descriptor and release() would then
// hand back -1.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() { reset(); }

// Once fd_ is -1, further calls do nothing.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Port 0 lets the kernel pick a free port; the real one is read back with getsockname below.
TestListener::TestListener(const std::string& address, int backlog) {
    socklen_t len = 0;
    sockaddr_storage ss = makeAddr(address, 0, len);
    fd_ = Fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        throw std::runtime_error("bind failed: " + std::string(std::strerror(errno)));
    if (::listen(fd_.get(), backlog) != 0) throw std::runtime_error("listen failed");
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// Polls first, so accept4 never blocks past the time-out. An invalid Fd means a time-out or a
// failed accept.
Fd TestListener::accept(std::chrono::milliseconds timeout, std::string* peerIP) {
    if (!waitFd(fd_.get(), POLLIN, Clock::now() + timeout)) return Fd{};
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Fd conn(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (conn.valid() && peerIP != nullptr) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (peer.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, buf, sizeof buf);
        else
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, buf, sizeof buf);
        *peerIP = buf;
    }
    return conn;
}

std::uint16_t unusedLoopbackPort() {
    TestListener l("127.0.0.1");
    return l.port();  // closed again when `l` goes
}

// Sends without blocking, and when the buffer is full (EAGAIN) waits for POLLOUT against one
// shared deadline. MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE. On
// false, part of the data may already have gone.
bool writeAllFd(int fd, std::string_view data, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFd(fd, POLLOUT, deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Asks recv only for the bytes still missing: with n = 10 and 6 read, at most 4 more, so nothing
// past n is consumed.
std::string readExactFd(int fd, std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string out;
    while (out.size() < n) {
        if (!waitFd(fd, POLLIN, deadline)) break;
        char buf[4096];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    return out;
}

// On a time-out it returns what has arrived so far, so the result alone does not tell EOF from a
// time-out.
std::string readUntilEOF(int fd, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string out;
    for (;;) {
        if (!waitFd(fd, POLLIN, deadline)) break;
        char buf[4096];
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    return out;
}

// Searches the whole accumulated buffer after each read, so a needle split across two reads is
// still found. Bytes after the needle in the same read are returned as well.
std::string readUntil(int fd, std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string out;
    while (out.find(needle) == std::string::npos) {
        if (!waitFd(fd, POLLIN, deadline)) break;
        char buf[4096];
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    return out;
}

// The old value is saved before the change; an empty old_ means the variable was unset, which
// differs from set to "".
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// Any exception from binding ::1 counts as no IPv6 loopback. The listener closes again on return.
bool haveIPv6Loopback() {
    try {
        TestListener l("::1");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace irc::test
