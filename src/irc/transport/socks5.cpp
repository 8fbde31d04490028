// SOCKS5 client: RFC 1928 CONNECT with RFC 1929 user/password authentication.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "irc/transport/net.hpp"
#include "irc/transport/proxy.hpp"

namespace irc::transport {
namespace {

// The version byte opens the greeting and the CONNECT request, and must open both the method reply
// and the CONNECT reply; any other first byte from the proxy is rejected.
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthVersion = 1;  // RFC 1929 sub-negotiation
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
// The proxy sends this in place of a method when it accepts none of those offered; socks5Handshake
// turns it into an error before looking at anything else.
constexpr std::uint8_t kMethodNoAcceptable = 0xff;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

// Every error made here carries the same prefix, including wrapped resolver and TCP dial errors.
Error socksError(std::string_view what) { return Error{"socks5: " + std::string(what)}; }

// Reads exactly `n` bytes; `what` names the message for a clear error.
Status readFull(Stream& s, std::string& out, std::size_t n, std::string_view what) {
    // Appends to `out` instead of replacing it, because the CONNECT reply loop calls this
    // repeatedly with only the count still missing. For example, with 2 bytes held and n = 3,
    // `out` grows to 5 and the reads fill positions 2 to 4.
    std::size_t have = out.size();
    out.resize(have + n);
    while (have < out.size()) {
        auto got = s.read(out.data() + have, out.size() - have);
        if (!got) {
            // On failure the unfilled tail is cut off, so `out` keeps only bytes that arrived and
            // `have` counts them for the message.
            out.resize(have);
            // A stream reports end of data as the error kEOF, never as a zero-byte read, so a
            // proxy that hung up is told apart from other read failures.
            if (got.error().message == kEOF)
                return socksError("proxy closed the connection in the " + std::string(what) + " (short read: got " +
                                  std::to_string(have) + " bytes)");
            return socksError("reading " + std::string(what) + ": " + got.error().message);
        }
        have += got.value();
    }
    return std::nullopt;
}

// Sends the whole message or returns the stream's error, tagged with the message that failed.
Status writeMsg(Stream& s, const std::string& msg, std::string_view what) {
    if (auto e = s.writeAll(msg)) return socksError("writing " + std::string(what) + ": " + e->message);
    return std::nullopt;
}

// RFC 1929 sub-negotiation, run after the proxy picked user/password: one request of version, user
// and password, then a two-byte reply of version and status.
Status authenticate(Stream& s, const ProxyConfig& proxy) {
    // Each length travels in one byte, so nothing above 255 can be encoded; an empty user name is
    // refused while an empty password is allowed.
    if (proxy.user.empty() || proxy.user.size() > 255)
        return socksError("user name must be 1 to 255 bytes long");
    if (proxy.password.size() > 255) return socksError("password must be at most 255 bytes long");
    std::string msg;
    msg += static_cast<char>(kAuthVersion);
    msg += static_cast<char>(proxy.user.size());
    msg += proxy.user;
    msg += static_cast<char>(proxy.password.size());
    msg += proxy.password;
    if (auto e = writeMsg(s, msg, "authentication request")) return e;
    std::string reply;
    if (auto e = readFull(s, reply, 2, "authentication reply")) return e;
    if (static_cast<std::uint8_t>(reply[0]) != kAuthVersion)
        return socksError("unexpected authentication reply version " +
                          std::to_string(static_cast<std::uint8_t>(reply[0])));
    // Any non-zero status counts as failure.
    if (reply[1] != 0) return socksError("authentication failed");
    return std::nullopt;
}

// The CONNECT request's address part: ATYP, address, port.
Result<std::string> encodeTarget(const ProxyConfig& proxy, std::string_view host, std::string_view port,
                                 Deadline deadline) {
    // An IP literal in `host` is sent as an address as it is; only a name faces the choice between
    // local and remote resolution.
    std::optional<detail::IPAddress> ip = detail::parseIP(host);
    std::uint16_t portNum = 0;
    // Without remote DNS a name is resolved here and only the first address is sent. The port then
    // comes from the resolved address, so on this path `port` need not be numeric.
    if (!ip && !proxy.remoteDNS) {
        auto addrs = detail::resolve(host, port, deadline);
        if (!addrs) return socksError(addrs.error().message);
        const detail::SockAddr& a = addrs.value().front();
        // Goes through text to turn the sockaddr into an IPAddress; if parseIP cannot read it, the
        // unusable-address error below is returned.
        ip = detail::parseIP(detail::formatIP(a));
        portNum = detail::sockAddrPort(a);
        if (!ip) return socksError("lookup " + std::string(host) + ": unusable address");
    } else {
        // The proxy takes the port as a number.
        bool numeric = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string_view::npos;
        // The five-digit limit keeps stoul within range, so it cannot throw; an empty port fails
        // the numeric test, and 0 or values such as "70000" are rejected next.
        unsigned long value = numeric ? std::stoul(std::string(port)) : 0;
        if (!numeric || value == 0 || value > 65535) return socksError("invalid port " + std::string(port));
        portNum = static_cast<std::uint16_t>(value);
    }
    std::string out;
    if (ip) {
        // IPv4 sends 4 address bytes and IPv6 sends 16, the count taken from ip->size().
        out += static_cast<char>(ip->v6 ? kAtypIPv6 : kAtypIPv4);
        out.append(reinterpret_cast<const char*>(ip->bytes.data()), ip->size());
    } else {
        // Reached only for a name under remote DNS; its single length byte limits it to 255 bytes.
        if (host.empty() || host.size() > 255) return socksError("host name must be 1 to 255 bytes long");
        out += static_cast<char>(kAtypDomain);
        out += static_cast<char>(host.size());
        out.append(host);
    }
    // The port goes out big-endian: 6697 (0x1A29) becomes the bytes 0x1A, 0x29.
    out += static_cast<char>(portNum >> 8);
    out += static_cast<char>(portNum & 0xff);
    return out;
}

}  // namespace

// Turns the REP byte of a CONNECT reply into text for error messages; unknown codes show their
// number.
std::string socks5ReplyText(std::uint8_t code) {
    switch (code) {
        case 0: return "succeeded";
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown code " + std::to_string(code);
    }
}

// Incremental parser of the CONNECT reply. From the bytes so far it returns an error, a complete
// reply, or `needed`, the total length (not the extra count) it must see before it can decide
// more.
Socks5ReplyParse parseSocks5Reply(std::string_view bytes) {
    Socks5ReplyParse out;
    auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // Empty input asks for 2 bytes, the version and the reply code.
    if (bytes.empty()) {
        out.needed = 2;
        return out;
    }
    if (byteAt(0) != kVersion) {
        out.error = socksError("unexpected reply version " + std::to_string(byteAt(0)));
        return out;
    }
    if (bytes.size() < 2) {
        out.needed = 2;
        return out;
    }
    // A failure is final whatever follows it.
    if (byteAt(1) != 0) {
        out.error = socksError("connect failed: " + socks5ReplyText(byteAt(1)));
        return out;
    }
    // VER REP RSV ATYP and the first address byte (the length of a name).
    if (bytes.size() < 5) {
        out.needed = 5;
        return out;
    }
    // IP addresses start at offset 4; for a domain, offset 4 holds the name's length and the name
    // starts at 5.
    std::size_t addrLen = 0;
    std::size_t addrStart = 4;
    switch (byteAt(3)) {
        case kAtypIPv4: addrLen = 4; break;
        case kAtypIPv6: addrLen = 16; break;
        case kAtypDomain:
            addrLen = byteAt(4);
            addrStart = 5;
            break;
        default:
            out.error = socksError("unknown address type " + std::to_string(byteAt(3)) + " in reply");
            return out;
    }
    // The address start, its length and two port bytes: IPv4 gives 4+4+2 = 10, IPv6 gives 4+16+2 =
    // 22, a 9-byte name gives 5+9+2 = 16.
    std::size_t total = addrStart + addrLen + 2;
    if (bytes.size() < total) {
        out.needed = total;
        return out;
    }
    Socks5Reply r;
    std::string_view addr = bytes.substr(addrStart, addrLen);
    if (byteAt(3) == kAtypDomain) {
        r.boundHost = std::string(addr);
    } else {
        // Sized for the longest IPv6 text, which also holds any IPv4 text.
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(byteAt(3) == kAtypIPv4 ? AF_INET : AF_INET6, addr.data(), text, sizeof text);
        r.boundHost = text;
    }
    r.boundPort = static_cast<std::uint16_t>(byteAt(total - 2) << 8 | byteAt(total - 1));
    // Tells the caller where the reply ends within `bytes`.
    r.length = total;
    out.reply = std::move(r);
    return out;
}

// The steps run in protocol order: greeting, method choice, optional authentication, CONNECT
// request, CONNECT reply.
Status socks5Handshake(Stream& stream, const ProxyConfig& proxy, std::string_view host, std::string_view port,
                       Deadline deadline) {
    // Everything that can fail locally fails before a byte goes to the proxy.
    auto target = encodeTarget(proxy, host, port, deadline);
    if (!target) return target.error();

    // User/password is offered only when credentials are configured, and then always beside no
    // authentication.
    std::string greeting{static_cast<char>(kVersion)};
    if (proxy.hasCredentials) {
        greeting += static_cast<char>(2);
        greeting += static_cast<char>(kMethodNone);
        greeting += static_cast<char>(kMethodUserPass);
    } else {
        greeting += static_cast<char>(1);
        greeting += static_cast<char>(kMethodNone);
    }
    if (auto e = writeMsg(stream, greeting, "greeting")) return e;

    std::string choice;
    if (auto e = readFull(stream, choice, 2, "method reply")) return e;
    if (static_cast<std::uint8_t>(choice[0]) != kVersion)
        return socksError("unexpected reply version " + std::to_string(static_cast<std::uint8_t>(choice[0])));
    auto method = static_cast<std::uint8_t>(choice[1]);
    if (method == kMethodNoAcceptable) return socksError("no acceptable authentication methods");
    // User/password is followed only if it was offered. Any other method except none is refused,
    // including user/password when no credentials were offered.
    if (method == kMethodUserPass && proxy.hasCredentials) {
        if (auto e = authenticate(stream, proxy)) return e;
    } else if (method != kMethodNone) {
        return socksError("proxy chose authentication method " + std::to_string(method) + ", which was not offered");
    }

    // VER, CMD and the reserved zero byte, followed by the address part built by encodeTarget.
    std::string request{static_cast<char>(kVersion), static_cast<char>(kCmdConnect), 0};
    request += target.value();
    if (auto e = writeMsg(stream, request, "connect request")) return e;

    std::string reply;
    // Only as many bytes as the parser asks for are read, so nothing after the reply is taken from
    // the stream. For a reply with a 9-byte name the totals go 2, then 5, then 16.
    std::size_t need = 2;
    for (;;) {
        if (auto e = readFull(stream, reply, need - reply.size(), "connect reply")) return e;
        Socks5ReplyParse p = parseSocks5Reply(reply);
        if (p.error) return p.error;
        if (p.reply) return std::nullopt;
        need = p.needed;
    }
}

Result<std::unique_ptr<Stream>> dialSOCKS5(const ProxyConfig& proxy, std::string_view host, std::string_view port,
                                           const DialOptions& opts) {
    // The deadline is fixed before dialing, so the handshake only gets the time the TCP dial
    // leaves of opts.timeout; a non-positive timeout means no deadline.
    Deadline deadline;
    if (opts.timeout > std::chrono::nanoseconds::zero())
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.timeout);
    auto conn = dialTCP(proxy.host, proxy.port, opts);
    if (!conn) return socksError(conn.error().message);
    Stream& s = *conn.value();
    // Bounds every handshake read and write.
    s.setReadDeadline(deadline);
    s.setWriteDeadline(deadline);
    // On failure the stream in `conn` is destroyed on return, which closes the connection to the
    // proxy.
    if (auto e = socks5Handshake(s, proxy, host, port, deadline)) return *e;
    // Cleared after success, so the session that follows starts without deadlines.
    s.setReadDeadline(std::nullopt);
    s.setWriteDeadline(std::nullopt);
    return std::move(conn.value());
}

}  // namespace irc::transport
