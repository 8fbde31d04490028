// The environment's proxy settings: ALL_PROXY URLs and NO_PROXY exemptions.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "irc/transport/net.hpp"
#include "irc/transport/proxy.hpp"

namespace irc::transport {
namespace {

std::string_view trim(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each '%' must be followed by two hex digits: "%41" gives 'A', while "%4" at the end or "%zz"
// rejects the whole text. Decoded bytes are not looked at again, so "%3A" yields a ':' inside a
// user name.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "0".."65535" without a sign; leading zeros allowed as URLs allow them.
bool validPort(std::string_view s) {
    // Leading zeros are dropped only for the test, so "0006667" passes; the five-digit limit keeps
    // stoul from overflowing.
    if (!allDigits(s)) return false;
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s.size() <= 5 && std::stoul(std::string(s)) <= 65535;
}

bool validHostChar(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
}

// Splits an entry or a URL authority "host[:port]" / "[v6][:port]". A bare
// IPv6 literal (several colons, no brackets) is a host without a port.
struct HostPort {
    std::string_view host;
    std::string_view port;
    // Set when the host came from inside brackets, so callers accept only an IP literal there.
    bool bracketed = false;
};
// In the bracketed form only ":port" may follow ']', so "[::1]x" fails; otherwise exactly one
// colon splits host from port, and none or several leave the whole text as the host. Ports are not
// checked here and may be empty.
std::optional<HostPort> splitEntry(std::string_view s) {
    HostPort hp;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = s.substr(1, close - 1);
        hp.bracketed = true;
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            hp.port = rest.substr(1);
        }
        return hp;
    }
    auto first = s.find(':');
    if (first != std::string_view::npos && s.find(':', first + 1) == std::string_view::npos) {
        hp.host = s.substr(0, first);
        hp.port = s.substr(first + 1);
    } else {
        hp.host = s;
    }
    return hp;
}

std::string_view stripBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string normalizeName(std::string_view name) {
    std::string out = lower(name);
    while (!out.empty() && out.back() == '.') out.pop_back();  // "example.com." is "example.com"
    return out;
}

// An entry without a port matches every port. When either side is not a valid port number the two
// texts must be equal.
bool portMatches(std::string_view entryPort, std::string_view port) {
    if (entryPort.empty()) return true;
    // Compare as numbers so that "06667" and "6667" agree.
    if (!validPort(entryPort) || !validPort(port)) return entryPort == port;
    return std::stoul(std::string(entryPort)) == std::stoul(std::string(port));
}

bool entryMatches(std::string_view entry, std::string_view host, const std::optional<detail::IPAddress>& hostIP,
                  std::string_view port) {
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        auto net = detail::parseIP(entry.substr(0, slash));
        std::string_view bitsText = entry.substr(slash + 1);
        if (!net || !hostIP || !allDigits(bitsText) || bitsText.size() > 3) return false;
        unsigned bits = static_cast<unsigned>(std::stoul(std::string(bitsText)));
        if (bits > net->size() * 8) return false;
        return detail::prefixMatches(*net, *hostIP, bits);
    }
    auto hp = splitEntry(entry);
    if (!hp || hp->host.empty()) return false;
    if (!hp->port.empty() && !portMatches(hp->port, port)) return false;
    // An IP entry matches only the same address, zones ignored; a name entry never matches an IP
    // host, and a bracketed entry that is not an IP matches nothing.
    if (auto ip = detail::parseIP(hp->host)) return hostIP && *ip == *hostIP;
    if (hp->bracketed || hostIP) return false;
    std::string_view zone = hp->host;
    // "*.example.com", ".example.com" and "example.com" all become "example.com", which matches
    // itself and names ending in ".example.com": "irc.example.com" matches since h[3] is '.',
    // "badexample.com" does not.
    if (zone.substr(0, 2) == "*.") zone.remove_prefix(1);
    while (!zone.empty() && zone.front() == '.') zone.remove_prefix(1);
    std::string z = normalizeName(zone);
    std::string h = normalizeName(host);
    if (z.empty()) return false;
    if (h == z) return true;
    return h.size() > z.size() && h.compare(h.size() - z.size(), z.size(), z) == 0 &&
           h[h.size() - z.size() - 1] == '.';
}

// The upper-case name wins; an empty value counts as unset, so the lower-case one is tried next.
std::string envFirst(const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

}  // namespace

std::optional<ProxyConfig> parseProxyURL(std::string_view url) {
    url = trim(url);
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme = lower(url.substr(0, sep));
    ProxyConfig cfg;
    if (scheme == "socks5") {
        cfg.remoteDNS = false;
    } else if (scheme == "socks5h") {
        cfg.remoteDNS = true;
    } else {
        return std::nullopt;
    }
    std::string_view rest = url.substr(sep + 3);
    // One trailing slash is allowed; any other path, query or fragment rejects the URL.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;

    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        std::string_view user = userinfo, pass;
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            user = userinfo.substr(0, colon);
            pass = userinfo.substr(colon + 1);
        }
        auto u = percentDecode(user);
        auto p = percentDecode(pass);
        if (!u || !p) return std::nullopt;
        cfg.user = std::move(*u);
        cfg.password = std::move(*p);
        cfg.hasCredentials = !cfg.user.empty() || !cfg.password.empty();
    }

    auto hp = splitEntry(rest);
    if (!hp || hp->host.empty()) return std::nullopt;
    // A bracketed host must be an IPv6 literal; a bracketed IPv4 or IPv4-mapped address fails
    // because parseIP returns it with v6 false. A bare host allows only letters, digits, '-', '.'
    // and '_'.
    if (hp->bracketed) {
        auto ip = detail::parseIP(hp->host);
        if (!ip || !ip->v6) return std::nullopt;
    } else if (hp->host.find(':') != std::string_view::npos ||
               !std::all_of(hp->host.begin(), hp->host.end(),
                            [](unsigned char c) { return validHostChar(c); })) {
        return std::nullopt;
    }
    cfg.host = std::string(hp->host);
    // Port 0 is rejected and leading zeros are dropped, so "01080" is stored as "1080"; "host:"
    // with an empty port keeps the default.
    if (!hp->port.empty()) {
        if (!validPort(hp->port) || std::stoul(std::string(hp->port)) == 0) return std::nullopt;
        cfg.port = std::to_string(std::stoul(std::string(hp->port)));
    }
    return cfg;
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
    // The host is trimmed, unbracketed and parsed once for all entries; empty entries such as
    // those from ",," are skipped, and the first match wins.
    host = stripBrackets(trim(host));
    std::optional<detail::IPAddress> hostIP = detail::parseIP(host);
    while (!noProxy.empty()) {
        auto comma = noProxy.find(',');
        std::string_view entry = trim(noProxy.substr(0, comma));
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (!entry.empty() && entryMatches(entry, host, hostIP, port)) return true;
    }
    return false;
}

// A malformed address fails before the environment is read. An ALL_PROXY value that is not a valid
// socks5 or socks5h URL is ignored and the dial goes direct, as does a host exempted by NO_PROXY.
Result<std::unique_ptr<Stream>> dialFromEnvironment(std::string_view address, const DialOptions& opts) {
    auto split = detail::splitHostPort(address);
    if (!split) return Error{"dial tcp: " + split.error().message};
    const auto& [host, port] = split.value();

    std::string proxyURL = envFirst("ALL_PROXY", "all_proxy");
    if (!proxyURL.empty()) {
        auto proxy = parseProxyURL(proxyURL);
        if (proxy && !noProxyMatches(envFirst("NO_PROXY", "no_proxy"), host, port))
            return dialSOCKS5(*proxy, host, port, opts);
    }
    return dialTCP(host, port, opts);
}

}  // namespace irc::transport
