// Socket plumbing shared by the TCP dialer, the SOCKS5 client and the proxy
// rules: descriptors, IP literals, name resolution, errno texts.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "irc/error.hpp"
#include "irc/transport/stream.hpp"

namespace irc::transport::detail {

// Owns one descriptor; closes it when destroyed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses are kept as IPv4 so
// that "::ffff:10.0.0.1" and "10.0.0.1" compare equal.
struct IPAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 hold an IPv4 address
    std::uint32_t scope = 0;               // IPv6 zone index, 0 when none

    std::size_t size() const noexcept { return v6 ? 16 : 4; }
    friend bool operator==(const IPAddress& a, const IPAddress& b) noexcept {
        return a.v6 == b.v6 && a.bytes == b.bytes;  // zones do not make addresses differ
    }
};

// Parses an IPv4 or IPv6 literal (no brackets; an IPv6 zone "%name" is allowed).
std::optional<IPAddress> parseIP(std::string_view text);

// True when the first `bits` bits of `a` and `b` agree (same family required).
bool prefixMatches(const IPAddress& a, const IPAddress& b, unsigned bits) noexcept;

// A socket address as returned by the resolver.
struct SockAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const noexcept { return storage.ss_family; }
};

// "1.2.3.4:5" or "[::1]:5".
std::string formatSockAddr(const SockAddr& addr);
// The address part only, without brackets or port.
std::string formatIP(const SockAddr& addr);
std::uint16_t sockAddrPort(const SockAddr& addr);
SockAddr toSockAddr(const IPAddress& ip, std::uint16_t port);

// Resolves host and port to stream socket addresses with the system resolver.
// A host that is an IP literal is used as it is. A name lookup still running at
// `deadline` is abandoned (it finishes on its own thread) with "i/o timeout".
// Errors read "lookup HOST: REASON", or "address PORT: invalid port".
Result<std::vector<SockAddr>> resolve(std::string_view host, std::string_view port,
                                      Deadline deadline);

// strerror text with a lower-case first letter, e.g. "connection refused".
std::string errnoText(int err);

// Joins host and port the way addresses are written: brackets around IPv6.
std::string joinHostPort(std::string_view host, std::string_view port);

// Splits "host:port" at the last colon, removing brackets around the host.
// Fails with "address X: missing port in address" and the like.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace irc::transport::detail
