// SOCKS5 proxy dialing (RFC 1928, RFC 1929) and the environment's proxy rules.
// The parsers are pure so that tests and fuzzers can drive them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "irc/error.hpp"
#include "irc/transport/stream.hpp"

namespace irc::transport {

// A proxy named by a socks5:// or socks5h:// URL.
struct ProxyConfig {
    bool remoteDNS = false;  // socks5h: the proxy resolves the target's name
    std::string host;        // name or IP literal, without brackets
    std::string port = "1080";
    bool hasCredentials = false;  // user name and password given (RFC 1929)
    std::string user;             // percent-decoded
    std::string password;         // percent-decoded

    friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// Parses "socks5://[user[:password]@]host[:port][/]" (or socks5h://). The
// scheme is case-insensitive, an IPv6 host is in brackets, the port defaults
// to 1080. Anything else, or anything malformed, yields nullopt.
std::optional<ProxyConfig> parseProxyURL(std::string_view url);

// True when the NO_PROXY-style list `noProxy` exempts host:port from the
// proxy. Entries are comma-separated, trimmed and case-insensitive: "*"; a
// name, which also matches its sub-domains (a leading dot changes nothing);
// an IP address; a CIDR range; each but "*" and CIDR may end in ":port" to
// match that port only (IPv6 in brackets then). `host` may be in brackets.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// The text of a SOCKS5 reply code, e.g. 5 -> "connection refused".
std::string socks5ReplyText(std::uint8_t code);

// A successful reply to CONNECT.
struct Socks5Reply {
    std::string boundHost;  // BND.ADDR as text (IP literal or name)
    std::uint16_t boundPort = 0;
    std::size_t length = 0;  // bytes the reply took
};

// Parsing a CONNECT reply from the front of `bytes`: a reply, an error (a bad
// version, a failure code, a bad address type), or, when `bytes` is too short,
// neither and `needed` is how many bytes the reply needs at least.
struct Socks5ReplyParse {
    std::optional<Socks5Reply> reply;
    std::optional<Error> error;
    std::size_t needed = 0;
};
Socks5ReplyParse parseSocks5Reply(std::string_view bytes);

// Runs the SOCKS5 client side on a stream connected to the proxy: method
// choice, user/password when `proxy` has credentials, then CONNECT to
// host:port. Without remoteDNS the host is resolved here and sent as an IP.
// The caller bounds it with the stream's deadlines; `deadline` bounds the
// local name lookup.
Status socks5Handshake(Stream& stream, const ProxyConfig& proxy, std::string_view host,
                       std::string_view port, Deadline deadline);

// Dials host:port through the SOCKS5 proxy; `opts.timeout` bounds the dial
// to the proxy and the whole handshake. The stream's remoteAddress() is the
// proxy's address.
Result<std::unique_ptr<Stream>> dialSOCKS5(const ProxyConfig& proxy, std::string_view host,
                                           std::string_view port, const DialOptions& opts);

}  // namespace irc::transport
