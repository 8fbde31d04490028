/*
 * Provides text helpers for events: UTF-8 lead classification, decoding and encoding; detecting
 * and stripping formatting codes; escaped quoting; duration text; and a one-line dump of an Event.
 * decodeUtf8 takes each lead byte's length and second-byte range from utf8Lead. quoteGo combines
 * decodeUtf8 with isPrintableRune to decide whether to copy a code point or escape it.
 * stripFormatting is built on matchFormatCode, and dumpEvent quotes each string field through
 * quoteGo and each pointer through appendPointer.
 */
#include "irc/protocol/format.hpp"

#include <charconv>
#include <cstdint>

namespace irc {

namespace {

// Bounds-checked, so callers may probe past the end: any position at or beyond size() is not a
// digit.
bool isDigit(std::string_view s, std::size_t i) noexcept { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` lowercase hex digits, most significant first and zero-padded: v 7 with
// digits 2 gives "07". Bits above that width are dropped.
void appendHex(std::string& out, std::uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Decides which code points quoteGo copies unchanged. Controls, DEL, C1 controls, the listed
// format and space characters, surrogates, private use and noncharacters are escaped; all others
// pass.
bool isPrintableRune(char32_t c) noexcept {
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    if (c <= 0xA0 || c == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
    if (c < 0x600) return true;
    if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 || c == 0x891 ||
        c == 0x8E2 || c == 0x180E || c == 0x1680)
        return false;
    if (c >= 0x2000 && c <= 0x200F) return false;
    if (c >= 0x2028 && c <= 0x202F) return false;
    if (c >= 0x205F && c <= 0x206F) return false;
    if (c == 0x3000) return false;
    if (c >= 0xD800 && c <= 0xF8FF) return false;  // surrogates, private use
    if (c >= 0xFDD0 && c <= 0xFDEF) return false;
    if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
    // Catches U+xFFFE and U+xFFFF in every plane, since the mask ignores bit 0 and the plane bits.
    if ((c & 0xFFFE) == 0xFFFE) return false;
    if (c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
        (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F))
        return false;
    if (c >= 0xF0000) return false;  // private use planes
    return true;
}

void appendQuotedString(std::string& out, std::string_view s) { out += quoteGo(s); }

void appendPointer(std::string& out, std::string_view type, const void* p) {
    out += "(*";
    out += type;
    out += ")(";
    if (p == nullptr) {
        out += "nil";
    } else {
        // Holds two hex digits per pointer byte; to_chars writes only the digits, and "0x" is
        // added separately.
        char buf[2 + 2 * sizeof(std::uintptr_t)];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
        (void)ec;
        out += "0x";
        out.append(buf, end);
    }
    out += ')';
}

// Appends ".fff" for `frac` out of 10^digits, without trailing zeros.
void appendFraction(std::string& out, std::uint64_t frac, int digits) {
    // frac 500 with digits 3 fills "500", and trimming the trailing zeros leaves ".5". A zero frac
    // appends nothing at all.
    if (frac == 0) return;
    char buf[20];
    // Filled right to left so leading zeros stay: frac 5 with digits 3 gives "005".
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    int len = digits;
    while (len > 0 && buf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

// Gives len 0 for bytes that cannot start a multibyte sequence: ASCII, continuation bytes, C0, C1
// and F5 upward. Otherwise lo and hi keep their defaults, except where the second byte is
// narrowed: after E0 and F0 to refuse overlong forms, after ED to refuse surrogates, and after F4
// to stay at or below U+10FFFF.
Utf8Lead utf8Lead(unsigned char b0) noexcept {
    Utf8Lead lead;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        lead.len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        lead.len = 3;
        if (b0 == 0xE0) lead.lo = 0xA0;
        if (b0 == 0xED) lead.hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        lead.len = 4;
        if (b0 == 0xF0) lead.lo = 0x90;
        if (b0 == 0xF4) lead.hi = 0x8F;
    }
    return lead;
}

// Returns the sequence length and stores the code point, or returns 0 and leaves cp untouched for
// an invalid or truncated sequence. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, with length 2.
std::size_t decodeUtf8(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
    if (pos >= s.size()) return 0;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    const auto [len, lo, hi] = utf8Lead(b0);
    // The truncation check comes before any continuation byte is read.
    if (len == 0 || s.size() - pos < len) return 0;
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    // Only the second byte has a range that depends on the lead byte; later bytes just need the
    // 10xxxxxx pattern.
    if (b1 < lo || b1 > hi) return 0;
    char32_t v = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    v = (v << 6) | (b1 & 0x3F);
    for (std::size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3F);
    }
    cp = v;
    return len;
}

// Picks the sequence length from the code point's range: 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Returns the byte length of the formatting code at pos, or 0 if there is none. Single-byte
// toggles count 1. \x03 takes up to two foreground digits and, only when a digit follows a comma,
// up to two background digits. "\x0312,4x" gives 5, while "\x034," gives 2 and leaves the comma as
// text.
std::size_t matchFormatCode(std::string_view s, std::size_t pos) noexcept {
    if (pos >= s.size()) return 0;
    switch (s[pos]) {
        case '\x02': case '\x0F': case '\x16': case '\x1D': case '\x1E': case '\x1F': return 1;
        case '\x03': break;
        default: return 0;
    }
    std::size_t i = pos + 1;
    if (!isDigit(s, i)) return 1;
    i += isDigit(s, i + 1) ? 2 : 1;
    if (i < s.size() && s[i] == ',' && isDigit(s, i + 1)) i += isDigit(s, i + 2) ? 3 : 2;
    return i - pos;
}

// Copies the text between codes as whole runs: "a\x02b" gives "ab".
std::string stripFormatting(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = matchFormatCode(s, i);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(s.substr(runStart, i - runStart));
        i += n;
        runStart = i;
    }
    out.append(s.substr(runStart));
    return out;
}

std::string quoteGo(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (isPrintableRune(cp)) {
            out.append(s.substr(i, n));
        } else {
            switch (cp) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\v': out += "\\v"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        out += "\\x";
                        appendHex(out, cp, 2);
                    } else if (cp < 0x10000) {
                        out += "\\u";
                        appendHex(out, cp, 4);
                    } else {
                        out += "\\U";
                        appendHex(out, cp, 8);
                    }
            }
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

// Below a second, uses a single unit (ns, µs or ms) with a fraction; from one second up, uses
// h/m/s, and hours force minutes even when they are zero. 1500 ns gives "1.5µs", 90.5 s gives
// "1m30.5s", and 3600 s gives "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d) {
    const std::int64_t v = d.count();
    // Unsigned negation keeps INT64_MIN exact.
    const std::uint64_t u = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    if (u == 0) return "0s";

    std::string out;
    if (v < 0) out.push_back('-');
    constexpr std::uint64_t kSecond = 1'000'000'000;
    if (u < kSecond) {
        if (u < 1000) {
            out += std::to_string(u);
            out += "ns";
        } else if (u < 1'000'000) {
            out += std::to_string(u / 1000);
            appendFraction(out, u % 1000, 3);
            out += "\u00b5s";
        } else {
            out += std::to_string(u / 1'000'000);
            appendFraction(out, u % 1'000'000, 6);
            out += "ms";
        }
        return out;
    }
    const std::uint64_t secs = u / kSecond;
    const std::uint64_t hours = secs / 3600;
    const std::uint64_t mins = (secs / 60) % 60;
    if (hours > 0) {
        out += std::to_string(hours);
        out += 'h';
    }
    if (hours > 0 || mins > 0) {
        out += std::to_string(mins);
        out += 'm';
    }
    out += std::to_string(secs % 60);
    // The sub-second part keeps nanosecond precision, trimmed of trailing zeros.
    appendFraction(out, u % kSecond, 9);
    out += 's';
    return out;
}

// Fields appear in a fixed order. Empty Arguments print as (nil). A null Tags pointer prints as
// (nil), while an empty map prints as {}.
std::string dumpEvent(const Event& e) {
    std::string out;
    // Reserves room for the fixed text plus Raw twice over, since escaping can grow it; this is
    // only a capacity hint.
    out.reserve(128 + 2 * e.Raw.size());
    out += "&irc.Event{Code:";
    appendQuotedString(out, e.Code);
    out += ", Raw:";
    appendQuotedString(out, e.Raw);
    out += ", Nick:";
    appendQuotedString(out, e.Nick);
    out += ", Host:";
    appendQuotedString(out, e.Host);
    out += ", Source:";
    appendQuotedString(out, e.Source);
    out += ", User:";
    appendQuotedString(out, e.User);
    out += ", Arguments:[]string";
    if (e.Arguments.empty()) {
        out += "(nil)";
    } else {
        out += '{';
        for (std::size_t i = 0; i < e.Arguments.size(); ++i) {
            if (i) out += ", ";
            appendQuotedString(out, e.Arguments[i]);
        }
        out += '}';
    }
    out += ", Tags:map[string]string";
    if (!e.Tags) {
        out += "(nil)";
    } else {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : *e.Tags) {  // std::map: already sorted by key
            if (!first) out += ", ";
            first = false;
            appendQuotedString(out, k);
            out += ':';
            appendQuotedString(out, v);
        }
        out += '}';
    }
    out += ", Connection:";
    appendPointer(out, "irc.Connection", e.Connection);
    out += ", Ctx:";
    appendPointer(out, "sync.Context", e.Ctx.get());
    out += '}';
    return out;
}

}  // namespace irc
