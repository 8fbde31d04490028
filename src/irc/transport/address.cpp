// Socket plumbing shared by the TCP dialer, the SOCKS5 client and the proxy rules.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "irc/transport/net.hpp"

namespace irc::transport::detail {

// A self-move does nothing; otherwise reset closes our own descriptor before adopting o's, and o
// is left at -1, so only one object owns it.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

// Gives up ownership without closing; the caller must close the returned descriptor.
int UniqueFd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);  // close(2) on Linux frees the descriptor even on EINTR
    fd_ = fd;
}

// A text without any colon is tried only as IPv4; any colon makes it IPv6, with an optional zone
// after '%'. Texts over 64 characters are rejected before any copy.
std::optional<IPAddress> parseIP(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::string s(text);
    IPAddress ip;
    in_addr a4{};
    if (s.find(':') == std::string::npos) {
        // inet_pton accepts only the dotted-quad form, which is what we want.
        if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
        std::memcpy(ip.bytes.data(), &a4, 4);
        return ip;
    }
    std::string zone;
    // The zone is cut off before inet_pton, which does not accept '%'; "fe80::1%" with nothing
    // after the '%' fails.
    if (auto pct = s.find('%'); pct != std::string::npos) {
        zone = s.substr(pct + 1);
        s.resize(pct);
        if (zone.empty()) return std::nullopt;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
        std::memcpy(ip.bytes.data(), a6.s6_addr + 12, 4);
        return ip;
    }
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), a6.s6_addr, 16);
    if (!zone.empty()) {
        bool numeric = std::all_of(zone.begin(), zone.end(),
                                   [](unsigned char c) { return std::isdigit(c) != 0; });
        // An all-digit zone under ten digits is the index itself, e.g. "%3" gives scope 3 without
        // asking the system; anything else must name an existing interface, since if_nametoindex
        // returns 0 otherwise.
        if (numeric && zone.size() < 10) {
            ip.scope = static_cast<std::uint32_t>(std::stoul(zone));
        } else {
            ip.scope = if_nametoindex(zone.c_str());
            if (ip.scope == 0) return std::nullopt;
        }
    }
    return ip;
}

// Compares whole bytes, then the top bits of the next one: for bits 20, full is 2 and rest 4, so
// mask 0xf0 checks the high nibble of the third byte. Zones are not compared.
bool prefixMatches(const IPAddress& a, const IPAddress& b, unsigned bits) noexcept {
    if (a.v6 != b.v6 || bits > a.size() * 8) return false;
    unsigned full = bits / 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, b.bytes.begin())) return false;
    unsigned rest = bits % 8;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

std::string formatIP(const SockAddr& addr) {
    char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (addr.family() == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(&addr.storage);
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        return buf;
    }
    if (addr.family() == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
        inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        std::string out = buf;
        // A nonzero scope is written as the interface name, or as its number when no interface has
        // that index.
        if (sin6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            out += '%';
            out += if_indextoname(sin6->sin6_scope_id, name) != nullptr
                       ? std::string(name)
                       : std::to_string(sin6->sin6_scope_id);
        }
        return out;
    }
    return "?";
}

std::uint16_t sockAddrPort(const SockAddr& addr) {
    if (addr.family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr.storage)->sin_port);
    if (addr.family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr.storage)->sin6_port);
    return 0;
}

std::string formatSockAddr(const SockAddr& addr) {
    return joinHostPort(formatIP(addr), std::to_string(sockAddrPort(addr)));
}

// The scope is kept only for IPv6; length is set to the size of the family's structure.
SockAddr toSockAddr(const IPAddress& ip, std::uint16_t port) {
    SockAddr out;
    if (ip.v6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        sin6.sin6_scope_id = ip.scope;
        std::memcpy(sin6.sin6_addr.s6_addr, ip.bytes.data(), 16);
        std::memcpy(&out.storage, &sin6, sizeof sin6);
        out.length = sizeof sin6;
    } else {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr, ip.bytes.data(), 4);
        std::memcpy(&out.storage, &sin, sizeof sin);
        out.length = sizeof sin;
    }
    return out;
}

std::string errnoText(int err) {
    const char* desc = strerrordesc_np(err);  // not localised, thread-safe
    std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
    // The first letter is lowered only when the second is not a capital too, so a text opening
    // with an acronym keeps its case.
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(port);
    return out;
}

// Splits at the last colon and does not check the port, which may be empty. "[::1]:6667" gives
// "::1" and "6667"; "::1:6667" fails with too many colons, as the host part "::1" still holds a
// colon; ":6667" gives an empty host.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
    auto fail = [&](std::string_view why) {
        return Error{"address " + std::string(address) + ": " + std::string(why)};
    };
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return fail("missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of("[]") != std::string_view::npos) {
        return fail("unexpected bracket in address");
    } else if (host.find(':') != std::string_view::npos) {
        return fail("too many colons in address");
    }
    return std::pair{std::string(host), std::string(port)};
}

namespace {

// Shared by resolve and a lookup thread that may outlive it; every field is written under mu, and
// done tells the waiter the rest is final.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    int sysErrno = 0;
    std::vector<SockAddr> addrs;
};

// getaddrinfo runs without the lock; the results are gathered in a local vector and published in
// one locked step, followed by notify_all.
void runLookup(const std::string& host, const std::string& port, int flags, Lookup& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    // errno is saved at once: for EAI_SYSTEM it is the only record of the cause, and later calls
    // may change it.
    int savedErrno = errno;
    std::vector<SockAddr> addrs;
    if (rc == 0) {
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            // Only IPv4 and IPv6 entries that fit in sockaddr_storage are kept, and an address
            // returned twice is kept once, in first-seen order.
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
            SockAddr a;
            std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
            a.length = ai->ai_addrlen;
            bool dup = std::any_of(addrs.begin(), addrs.end(), [&](const SockAddr& b) {
                return b.length == a.length && std::memcmp(&b.storage, &a.storage, a.length) == 0;
            });
            if (!dup) addrs.push_back(a);
        }
        ::freeaddrinfo(res);
    }
    std::lock_guard lk(out.mu);
    out.status = rc;
    out.sysErrno = savedErrno;
    out.addrs = std::move(addrs);
    out.done = true;
    out.cv.notify_all();
}

}  // namespace

Result<std::vector<SockAddr>> resolve(std::string_view host, std::string_view port,
                                      Deadline deadline) {
    const std::string what = "lookup " + std::string(host);
    // The length test runs before stoul so a long digit string cannot overflow it; "70000" fails
    // as an invalid port. A non-numeric port is passed to getaddrinfo as a service name.
    bool numericPort = !port.empty() && std::all_of(port.begin(), port.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
    });
    if (numericPort && (port.size() > 5 || std::stoul(std::string(port)) > 65535))
        return Error{"address " + std::string(port) + ": invalid port"};
    if (port.empty()) return Error{"address " + joinHostPort(host, port) + ": missing port"};
    int flags = numericPort ? AI_NUMERICSERV : 0;

    auto state = std::make_shared<Lookup>();
    std::string h(host), p(port);
    // An IP literal needs no network, so it is resolved inline with AI_NUMERICHOST and the
    // deadline does not apply.
    if (auto ip = parseIP(host)) {
        runLookup(h, p, flags | AI_NUMERICHOST, *state);
    } else if (!deadline) {
        runLookup(h, p, flags, *state);
    } else {
        // getaddrinfo cannot be cancelled: run it on its own thread and stop
        // waiting at the deadline. The thread owns a share of the state.
        try {
            // The thread holds its own copies of state, host and port, so a timed-out resolve can
            // return while the lookup finishes into memory that stays alive.
            std::thread([state, h, p, flags] { runLookup(h, p, flags, *state); }).detach();
        } catch (const std::system_error&) {
            // When no thread can be started the lookup runs inline; done is then already set and
            // the wait below returns at once.
            runLookup(h, p, flags, *state);
        }
        std::unique_lock lk(state->mu);
        if (!state->cv.wait_until(lk, *deadline, [&] { return state->done; }))
            return Error{what + ": " + std::string(kTimeout)};
    }

    std::lock_guard lk(state->mu);
    if (state->status != 0) {
        std::string reason = state->status == EAI_SYSTEM ? errnoText(state->sysErrno)
                                                         : ::gai_strerror(state->status);
        return Error{what + ": " + reason};
    }
    // Success can still leave nothing after the filtering in runLookup, which is reported rather
    // than returned as an empty list.
    if (state->addrs.empty()) return Error{what + ": no suitable address found"};
    return std::move(state->addrs);
}

}  // namespace irc::transport::detail
