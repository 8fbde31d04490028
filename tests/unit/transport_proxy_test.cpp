// The pure parts of proxy support: proxy URLs, NO_PROXY rules, SOCKS5 replies.
#include <gtest/gtest.h>

#include <random>

#include "irc/transport/proxy.hpp"

namespace irc::transport {
namespace {

using namespace std::string_literals;

TEST(TransportProxyURL, ParsesSocks5URLs) {
    struct Case {
        std::string url;
        bool remoteDNS;
        std::string host;
        std::string port;
        bool creds;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"socks5://127.0.0.1", false, "127.0.0.1", "1080", false, "", ""},
        {"socks5h://proxy.example:9050", true, "proxy.example", "9050", false, "", ""},
        {"SOCKS5H://Proxy.Example:9050/", true, "Proxy.Example", "9050", false, "", ""},
        {"Socks5://h:", false, "h", "1080", false, "", ""},
        {"socks5://h:0080", false, "h", "80", false, "", ""},
        {"socks5://user:pass@host:1", false, "host", "1", true, "user", "pass"},
        {"socks5://us%40er:p%3As%25s%20w@host", false, "host", "1080", true, "us@er", "p:s%s w"},
        {"socks5://user@host", false, "host", "1080", true, "user", ""},
        {"socks5://user:p@ss@host", false, "host", "1080", true, "user", "p@ss"},
        {"socks5://:@host", false, "host", "1080", false, "", ""},
        {"socks5h://[::1]:1081", true, "::1", "1081", false, "", ""},
        {"socks5://[2001:db8::7]", false, "2001:db8::7", "1080", false, "", ""},
        {"  socks5://h:1\n", false, "h", "1", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parseProxyURL(c.url);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->remoteDNS, c.remoteDNS);
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->hasCredentials, c.creds);
        EXPECT_EQ(got->user, c.user);
        EXPECT_EQ(got->password, c.password);
    }
}

TEST(TransportProxyURL, RejectsOtherSchemesAndGarbage) {
    const char* cases[] = {
        "",
        "socks5://",
        "socks5://:1080",
        "http://proxy:3128",
        "https://proxy:3128",
        "socks4://proxy:1080",
        "socks5:/proxy",
        "proxy:1080",
        "socks5://h:abc",
        "socks5://h:70000",
        "socks5://h:-1",
        "socks5://h:0",
        "socks5://::1:1080",
        "socks5://[::1",
        "socks5://[::1]x",
        "socks5://[not-an-ip]:1",
        "socks5://[127.0.0.1]:1",
        "socks5://u:%zz@h",
        "socks5://u:%4@h",
        "socks5://h/path",
        "socks5://h?x=1",
        "socks5://h#frag",
        "socks5://h:1:2",
        "socks5://bad host",
        "socks5://h\x01st",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parseProxyURL(c).has_value());
    }
}

TEST(TransportNoProxy, MatchesNamesAddressesRangesAndPorts) {
    struct Case {
        const char* noProxy;
        const char* host;
        const char* port;
        bool want;
    };
    const Case cases[] = {
        {"", "example.com", "6667", false},
        {"*", "anything.example", "6667", true},
        {"*", "10.1.1.1", "1", true},
        {"foo.org, *", "example.com", "6667", true},
        // Names match themselves and their sub-domains, with or without a leading dot.
        {"example.com", "example.com", "6667", true},
        {"example.com", "a.example.com", "6667", true},
        {"example.com", "a.b.example.com", "6667", true},
        {".example.com", "example.com", "6667", true},
        {".example.com", "a.example.com", "6667", true},
        {"*.example.com", "a.example.com", "6667", true},
        {"example.com", "badexample.com", "6667", false},
        {"example.com", "example.com.evil", "6667", false},
        {"a.example.com", "example.com", "6667", false},
        {"EXAMPLE.com", "a.Example.COM", "6667", true},
        {"localhost", "localhost.", "6667", true},
        {"  foo.org ,\texample.com  ", "example.com", "6667", true},
        {",,,", "example.com", "6667", false},
        {"example.com", "127.0.0.1", "6667", false},
        // Ports narrow an entry.
        {"example.com:6697", "example.com", "6697", true},
        {"example.com:6697", "irc.example.com", "6697", true},
        {"example.com:6697", "example.com", "6667", false},
        {"127.0.0.1:6667", "127.0.0.1", "6667", true},
        {"127.0.0.1:6667", "127.0.0.1", "6697", false},
        {"[::1]:6697", "::1", "6697", true},
        {"[::1]:6697", "[::1]", "6697", true},
        {"[::1]:6697", "::1", "6667", false},
        // Addresses compare as addresses.
        {"127.0.0.1", "127.0.0.1", "6667", true},
        {"127.0.0.1", "127.0.0.2", "6667", false},
        {"::1", "::1", "6667", true},
        {"::1", "[::1]", "6667", true},
        {"0:0::1", "::1", "6667", true},
        {"::ffff:10.0.0.1", "10.0.0.1", "6667", true},
        {"127.0.0.1", "localhost", "6667", false},
        // CIDR ranges, both families.
        {"10.0.0.0/8", "10.1.2.3", "6667", true},
        {"10.0.0.0/8", "11.0.0.1", "6667", false},
        {"10.0.0.0/8", "ten.example", "6667", false},
        {"192.168.1.128/25", "192.168.1.200", "6667", true},
        {"192.168.1.128/25", "192.168.1.100", "6667", false},
        {"0.0.0.0/0", "8.8.8.8", "6667", true},
        {"fd00::/8", "fd12::1", "6667", true},
        {"fd00::/8", "fe80::1", "6667", false},
        {"2001:db8::/32", "2001:db8:1::5", "6667", true},
        {"2001:db8::/32", "10.0.0.1", "6667", false},
        {"10.0.0.0/8", "::ffff:10.9.9.9", "6667", true},
        {"192.168.0.0/33", "192.168.0.1", "6667", false},
        {"10.0.0.0/x", "10.0.0.1", "6667", false},
        {"other.org, 10.0.0.0/8 ,example.com", "10.200.0.1", "6667", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.noProxy) + " | " + c.host + ":" + c.port);
        EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.want);
    }
}

TEST(TransportSocks5Reply, ParsesRepliesAndSaysWhatIsMissing) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t needed;      // 0: complete or error
        std::string host;        // of a complete reply
        std::uint16_t port;
        std::size_t length;
        std::string error;       // whole message of an error
    };
    const std::string v4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s;
    const std::string v6 = "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01"s + "\x00\x50"s;
    const Case cases[] = {
        {"empty", "", 2, "", 0, 0, ""},
        {"version only", "\x05", 2, "", 0, 0, ""},
        {"no address type yet", "\x05\x00"s, 5, "", 0, 0, ""},
        {"IPv4 cut", v4.substr(0, 7), 10, "", 0, 0, ""},
        {"IPv4", v4, 0, "127.0.0.1", 8080, 10, ""},
        {"IPv4 and more bytes", v4 + "hello", 0, "127.0.0.1", 8080, 10, ""},
        {"IPv6", v6, 0, "::1", 80, 22, ""},
        {"IPv6 cut", v6.substr(0, 21), 22, "", 0, 0, ""},
        {"domain", "\x05\x00\x00\x03\x04host\x00\x50"s, 0, "host", 80, 11, ""},
        {"domain cut", "\x05\x00\x00\x03\x04ho"s, 11, "", 0, 0, ""},
        {"empty domain", "\x05\x00\x00\x03\x00\x01\x02"s, 0, "", 258, 7, ""},
        {"version 4", "\x04\x5a"s, 0, "", 0, 0, "socks5: unexpected reply version 4"},
        {"version 0 alone", "\x00"s, 0, "", 0, 0, "socks5: unexpected reply version 0"},
        {"refused", "\x05\x05"s, 0, "", 0, 0, "socks5: connect failed: connection refused"},
        {"bad address type", "\x05\x00\x00\x09\x00"s, 0, "", 0, 0, "socks5: unknown address type 9 in reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socks5ReplyParse p = parseSocks5Reply(c.bytes);
        if (!c.error.empty()) {
            ASSERT_TRUE(p.error);
            EXPECT_EQ(p.error->message, c.error);
            EXPECT_FALSE(p.reply);
        } else if (c.needed != 0) {
            EXPECT_FALSE(p.error);
            EXPECT_FALSE(p.reply);
            EXPECT_EQ(p.needed, c.needed);
        } else {
            ASSERT_TRUE(p.reply) << (p.error ? p.error->message : "incomplete");
            EXPECT_EQ(p.reply->boundHost, c.host);
            EXPECT_EQ(p.reply->boundPort, c.port);
            EXPECT_EQ(p.reply->length, c.length);
        }
    }
}

TEST(TransportSocks5Reply, CodesHaveTheirRFCNames) {
    const std::pair<int, const char*> cases[] = {
        {1, "general SOCKS server failure"}, {2, "connection not allowed by ruleset"},
        {3, "network unreachable"},          {4, "host unreachable"},
        {5, "connection refused"},           {6, "TTL expired"},
        {7, "command not supported"},        {8, "address type not supported"},
        {9, "unknown code 9"},               {255, "unknown code 255"},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(socks5ReplyText(static_cast<std::uint8_t>(code)), text);
        std::string reply{'\x05', static_cast<char>(code)};
        auto p = parseSocks5Reply(reply);
        ASSERT_TRUE(p.error);
        EXPECT_EQ(p.error->message, "socks5: connect failed: "s + text);
    }
}

TEST(TransportSocks5Reply, ArbitraryBytesNeverBreakTheParser) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes(rng() % 40, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        if (i % 2 == 0 && bytes.size() >= 4) {  // mostly-valid heads reach the deeper branches
            bytes[0] = 5;
            bytes[1] = 0;
            bytes[3] = static_cast<char>("\x01\x03\x04"[rng() % 3]);
        }
        Socks5ReplyParse p = parseSocks5Reply(bytes);
        int outcomes = (p.reply ? 1 : 0) + (p.error ? 1 : 0) + (p.needed > 0 ? 1 : 0);
        ASSERT_EQ(outcomes, 1) << "bytes " << i;
        if (p.reply) {
            ASSERT_LE(p.reply->length, bytes.size());
            // The reply is complete at exactly its length and not one byte before.
            EXPECT_TRUE(parseSocks5Reply(std::string_view(bytes).substr(0, p.reply->length)).reply);
            EXPECT_FALSE(parseSocks5Reply(std::string_view(bytes).substr(0, p.reply->length - 1)).reply);
        }
        if (p.needed > 0) {
            ASSERT_GT(p.needed, bytes.size());
        }
    }
}

}  // namespace
}  // namespace irc::transport
