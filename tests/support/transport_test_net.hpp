// Loopback sockets, fd I/O with time-outs and environment guards for transport tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace irc::test {

using namespace std::chrono_literals;

// An owned descriptor (closed when destroyed).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();

private:
    int fd_ = -1;
};

// A listening TCP socket on a loopback address and a free port.
class TestListener {
public:
    explicit TestListener(const std::string& address = "127.0.0.1", int backlog = 16);
    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    int fd() const { return fd_.get(); }
    // Accepts one connection within `timeout` (invalid Fd on time-out). The
    // peer's address ("ip") goes to `peerIP` when given.
    Fd accept(std::chrono::milliseconds timeout = 5000ms, std::string* peerIP = nullptr);

private:
    Fd fd_;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 nobody listens on (bound and released again).
std::uint16_t unusedLoopbackPort();

// Blocking-style helpers on a descriptor, each bounded by `timeout`.
bool writeAllFd(int fd, std::string_view data, std::chrono::milliseconds timeout = 5000ms);
// Reads exactly n bytes; fewer when the peer closes or the time runs out.
std::string readExactFd(int fd, std::size_t n, std::chrono::milliseconds timeout = 5000ms);
// Reads until the peer closes or the time runs out.
std::string readUntilEOF(int fd, std::chrono::milliseconds timeout = 5000ms);
// Reads until `needle` has arrived (or EOF / time-out); returns all read.
std::string readUntil(int fd, std::string_view needle, std::chrono::milliseconds timeout = 5000ms);

// Sets or unsets one environment variable and restores it when destroyed.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// True when this process can use ::1.
bool haveIPv6Loopback();

}  // namespace irc::test
