// Byte streams under a session: plain TCP, TLS over it, each with deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "irc/error.hpp"
#include "irc/tls_config.hpp"

namespace irc::transport {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // nullopt: no deadline

// Error texts shared by every stream, so callers can tell what happened.
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kTimeout = "i/o timeout";
inline constexpr std::string_view kClosed = "use of closed network connection";

// A connected byte stream. One reader thread and one writer thread may use it
// at the same time (read() beside writeAll()); everything else is thread-safe
// too. Read and write deadlines are separate and can be set and cleared at any
// time; a deadline that passes fails the call waiting on it with "... i/o
// timeout". interrupt() makes every pending and later read or write fail at
// once (the session is over); the descriptor is closed by the destructor.
class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte, at most `n`. Result 0 never happens: end of
    // stream is the error "EOF".
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // Writes all of `data` or fails.
    virtual Status writeAll(std::string_view data) = 0;

    virtual void setReadDeadline(Deadline d) = 0;
    virtual void setWriteDeadline(Deadline d) = 0;
    virtual void interrupt() = 0;

    // The peer's address and port as text, e.g. "127.0.0.1:6697" or "[::1]:6697".
    virtual std::string remoteAddress() const = 0;
};

// Options of a direct TCP dial.
struct DialOptions {
    std::chrono::nanoseconds timeout{std::chrono::minutes(1)};  // whole dial; <= 0: none
    std::string localIP;  // bind the local end to this address when it parses
};

// Dials host:port directly. `host` is a name or an IP literal without brackets.
// Names are resolved with the system resolver; each address is tried in turn
// within the one time-out. The result is a non-blocking socket in a Stream.
Result<std::unique_ptr<Stream>> dialTCP(std::string_view host, std::string_view port,
                                        const DialOptions& opts);

// Dials through the proxy named in the environment (ALL_PROXY/all_proxy with a
// socks5:// or socks5h:// URL) unless NO_PROXY/no_proxy exempts the host, else
// directly. `address` is "host:port" with an IPv6 host in brackets.
Result<std::unique_ptr<Stream>> dialFromEnvironment(std::string_view address,
                                                    const DialOptions& opts);

// Wraps a connected stream in a TLS client. Nothing is exchanged here: the
// handshake runs on the first read or write, and its failure is that call's error.
Result<std::unique_ptr<Stream>> wrapTLS(std::unique_ptr<Stream> inner, const TLSConfig& config);

}  // namespace irc::transport
