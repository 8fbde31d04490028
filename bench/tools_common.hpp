// Small helpers shared by the benchmark's C++ tools (not part of the library).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include <openssl/err.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// Converts the interval from a to b into fractional seconds; for example, 1500 ms gives 1.5.
inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// "--key value" and bare "--flag" options into a map; anything else is fatal.
class Options {
public:
    // A value is taken only when the next argument does not start with "--": "--tls --ca x.pem"
    // gives tls = "" and ca = "x.pem". When a key repeats, the last value wins.
    Options(int argc, char** argv, std::string_view usage) : usage_(usage) {
        for (int i = 1; i < argc; ++i) {
            std::string_view a = argv[i];
            if (a == "-h" || a == "--help") fail("");
            if (!a.starts_with("--")) fail("unexpected argument: " + std::string(a));
            std::string key(a.substr(2));
            if (i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--") {
                values_[key] = argv[++i];
            } else {
                values_[key] = "";
            }
        }
    }
    bool has(const std::string& k) const { return values_.count(k) != 0; }
    std::string str(const std::string& k, std::string def = {}) const {
        auto it = values_.find(k);
        return it == values_.end() ? def : it->second;
    }
    // A bare flag counts as missing here, because its stored value is empty.
    std::string need(const std::string& k) const {
        if (!has(k) || values_.at(k).empty()) fail("missing --" + k);
        return values_.at(k);
    }
    // A bare "--timeout" yields 0, not def, and text that is not a number also parses as 0.
    long num(const std::string& k, long def) const {
        auto it = values_.find(k);
        return it == values_.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
    }
    // Usage errors exit with 2, which sets them apart from a run's own failures (exit 1).
    [[noreturn]] void fail(const std::string& why) const {
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        std::fprintf(stderr, "%.*s", static_cast<int>(usage_.size()), usage_.data());
        std::exit(2);
    }

private:
    // Points at the caller's text, which must outlive this object.
    std::string_view usage_;
    std::map<std::string, std::string> values_;
};

// The OpenSSL error queue as text (emptied).
inline std::string sslErrors() {
    std::string out;
    // Pops the queued errors oldest first and joins them with "; ". When the queue is empty, a
    // fixed text is returned, so an error message is never blank.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "no OpenSSL error" : out;
}

// Minimal JSON string escaping for the RESULT lines.
inline std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Counts line feeds in a buffer (the floor's whole job).
inline std::size_t countLF(const char* p, std::size_t n) {
    std::size_t count = 0;
    const char* end = p + n;
    // Each memchr scans only the bytes left after the previous hit. For "a\nb\nc" the count is 2,
    // because text after the last LF is not counted.
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
        ++count;
        ++p;
    }
    return count;
}

}  // namespace bench
