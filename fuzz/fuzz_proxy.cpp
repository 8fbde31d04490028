// Fuzzes what the proxy dialer reads from outside: the ALL_PROXY URL, the
// NO_PROXY list and the SOCKS5 server's CONNECT reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "irc/transport/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    // A parsed URL always names a host and a numeric port.
    if (auto cfg = irc::transport::parseProxyURL(in)) {
        if (cfg->host.empty() || cfg->port.empty()) std::abort();
        for (char c : cfg->port)
            if (c < '0' || c > '9') std::abort();
        if (!cfg->hasCredentials && (!cfg->user.empty() || !cfg->password.empty())) std::abort();
    }

    // The first line is the list, the rest the host:port tried against it.
    auto nl = in.find('\n');
    std::string_view list = in.substr(0, nl);
    std::string_view target = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto colon = target.rfind(':');
    std::string_view host = target.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? std::string_view() : target.substr(colon + 1);
    bool match = irc::transport::noProxyMatches(list, host, port);
    // "*" alone exempts everything.
    if (list == "*" && !match) std::abort();

    // A reply is complete, failed or short, never two of these; a complete one
    // never claims more bytes than it was given.
    auto r = irc::transport::parseSocks5Reply(in);
    int outcomes = (r.reply ? 1 : 0) + (r.error ? 1 : 0) + (r.needed ? 1 : 0);
    if (outcomes != 1) std::abort();
    if (r.reply && r.reply->length > size) std::abort();
    if (r.needed && r.needed <= size) std::abort();
    return 0;
}
