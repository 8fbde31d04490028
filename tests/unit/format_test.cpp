// GCC 12 with sanitizers reports a false "maybe-uninitialized" inside <regex>.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "irc/encoding.hpp"
#include "irc/protocol/format.hpp"
#include "irc/protocol/parse.hpp"

namespace {

using namespace std::chrono_literals;

// Builds a string of exactly n bytes, keeping the embedded NUL bytes at which the const char*
// constructor would stop.
std::string S(const char* s, std::size_t n) { return std::string(s, n); }

// The reference pattern is either one of six single control bytes, or 0x03 followed by an optional
// one- or two-digit foreground. Only after a foreground can a comma with a one- or two-digit
// background follow. It is built once as a function-local static.
const std::regex& formatRegex() {
    static const std::regex re("[\\x02\\x1F\\x0F\\x16\\x1D\\x1E]|\\x03(\\d\\d?(,\\d\\d?)?)?",
                               std::regex::ECMAScript);
    return re;
}

// Returns the length of a match that starts exactly at pos, or 0 when none does; match_continuous
// keeps regex_search from skipping ahead to a later code. Example: for 0x03 then "4,x", only 0x03
// and 4 match, giving 2, because the comma group needs a digit after it.
std::size_t regexMatchAt(const std::string& s, std::size_t pos) {
    std::smatch m;
    if (!std::regex_search(s.cbegin() + static_cast<std::ptrdiff_t>(pos), s.cend(), m, formatRegex(),
                           std::regex_constants::match_continuous))
        return 0;
    return static_cast<std::size_t>(m.length(0));
}

struct MatchCase {
    const char* name;
    std::string in;
    std::size_t pos;
    std::size_t want;
};

TEST(FormatCodes, MatcherTable) {
    // Colour digits are greedy but capped at two, so 0x03 then "123" matches three bytes and
    // leaves 3 as text. A background is tried only after a foreground, so 0x03 then ",5" matches
    // the bare 0x03. Only ASCII digits count, and the byte 0x83 is not the colour byte.
    const MatchCase cases[] = {
        {"bold", "\x02x", 0, 1},
        {"underline", "\x1Fx", 0, 1},
        {"reset", "\x0Fx", 0, 1},
        {"reverse", "\x16x", 0, 1},
        {"italic", "\x1Dx", 0, 1},
        {"strike", "\x1Ex", 0, 1},
        {"monospace is not a code", "\x11x", 0, 0},
        {"plain byte", "abc", 1, 0},
        {"past the end", "ab", 2, 0},
        {"colour alone", "\x03", 0, 1},
        {"colour then letter", "\x03x", 0, 1},
        {"one digit", "\x03" "4x", 0, 2},
        {"two digits", "\x03" "12x", 0, 3},
        {"three digits take two", "\x03" "123", 0, 3},
        {"fg and bg", "\x03" "4,12x", 0, 5},
        {"two and two", "\x03" "04,12", 0, 6},
        {"bg one digit", "\x03" "04,1x", 0, 5},
        {"bg three digits take two", "\x03" "4,123", 0, 5},
        {"comma without digit", "\x03" "4,x", 0, 2},
        {"comma at end", "\x03" "4,", 0, 2},
        {"comma without fg", "\x03,5", 0, 1},
        {"in the middle", "ab\x03" "7,3cd", 2, 4},
        {"non-ascii digit is not a digit", "\x03\xd9\xa1", 0, 1},
        {"high byte", "\x83" "12", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(irc::matchFormatCode(c.in, c.pos), c.want);
        // The regex cross-check runs only for positions inside the string; the past-the-end row
        // checks only that the hand matcher returns 0.
        if (c.pos < c.in.size()) {
            EXPECT_EQ(regexMatchAt(c.in, c.pos), c.want) << "table disagrees with the regex";
        }
    }
}

struct StripCase {
    const char* name;
    std::string in;
    std::string want;
};

TEST(FormatCodes, StripTable) {
    // Matches are removed left to right without overlap. In 0x03 0x03 "55", the first 0x03 finds
    // no digit and is removed alone, then the second takes 55, leaving nothing. NUL and UTF-8
    // bytes outside codes pass through.
    const StripCase cases[] = {
        {"empty", "", ""},
        {"plain", "hello world", "hello world"},
        {"bold word", "\x02hello\x02 world", "hello world"},
        {"colours", "\x03" "4,12x", "x"},
        {"colour without fg keeps comma", "\x03,5", ",5"},
        {"third digit kept", "\x03" "123", "3"},
        {"all singles", "\x02\x1F\x0F\x16\x1D\x1Eok", "ok"},
        {"adjacent colours", "\x03" "1\x03" "2,3\x03" "a", "a"},
        {"colour reset then digits", "\x03\x03" "55", ""},
        {"utf-8 untouched", "\x02h\xc3\xa9llo\x0F", "h\xc3\xa9llo"},
        {"nul kept", S("a\0\x02" "b", 4), S("a\0b", 3)},
        {"codes at end", "text\x03", "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(irc::stripFormatting(c.in), c.want);
        // regex_replace with an empty format deletes every non-overlapping match scanned from the
        // left, which stripFormatting must reproduce.
        EXPECT_EQ(std::regex_replace(c.in, formatRegex(), ""), c.want) << "table disagrees with the regex";
    }
}

TEST(FormatCodes, SameLanguageAsTheRegexOnRandomInput) {
    std::mt19937 rng(12345);
    // 0x03 and the comma are listed twice so that colour codes with backgrounds come up often. The
    // fixed seed makes any failure reproducible.
    const char alphabet[] = {'\x02', '\x03', '\x03', '\x0F', '\x16', '\x1D', '\x1E', '\x1F', '0', '1',
                             '9',    ',',    ',',    'a',    ' ',    '\xff', '\x80', '\x04', '\0', '/'};
    // The array has no terminator, so sizeof gives its 20 entries and pick covers indices 0 to 19.
    std::uniform_int_distribution<int> len(0, 14), pick(0, sizeof alphabet - 1);
    for (int iter = 0; iter < 4000; ++iter) {
        std::string s;
        for (int n = len(rng); n > 0; --n) s.push_back(alphabet[pick(rng)]);
        SCOPED_TRACE(testing::PrintToString(s));
        // Every start position must agree on match length, and then the whole-string strip must
        // agree too. ASSERT stops at the first mismatch, so the trace names one string.
        for (std::size_t pos = 0; pos < s.size(); ++pos) ASSERT_EQ(irc::matchFormatCode(s, pos), regexMatchAt(s, pos)) << pos;
        ASSERT_EQ(irc::stripFormatting(s), std::regex_replace(s, formatRegex(), ""));
    }
}

// Both strippers run 20 times over 200 copies of a mixed line. The totals must match, but the
// speed ratio is only recorded and printed, never asserted. A measured hand time of zero gives
// ratio 0 instead of a division by zero.
TEST(FormatCodes, HandMatcherSpeedAgainstRegex) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "\x02" "bold\x02 and \x03" "4,12colour\x03 plain text here ";
    constexpr int kRounds = 20;
    std::size_t a = 0, b = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) a += irc::stripFormatting(text).size();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) b += std::regex_replace(text, formatRegex(), "").size();
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(a, b);
    const double hand = std::chrono::duration<double>(t1 - t0).count();
    const double re = std::chrono::duration<double>(t2 - t1).count();
    const double ratio = hand > 0 ? re / hand : 0;
    RecordProperty("regex_over_hand_ratio", std::to_string(ratio));
    std::printf("stripFormatting: hand matcher %.1fx faster than std::regex\n", ratio);
}

TEST(FormatCodes, EventMessageWithoutFormat) {
    // Message keeps the codes in the trailing parameter and MessageWithoutFormat strips them; a
    // default Event yields an empty string.
    const auto r = irc::parseToEvent(":n!u@h PRIVMSG #c :\x02" "build\x02 \x03" "3,1passed\x03 on main");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Message(), "\x02" "build\x02 \x03" "3,1passed\x03 on main");
    EXPECT_EQ(r->MessageWithoutFormat(), "build passed on main");
    EXPECT_EQ(irc::Event{}.MessageWithoutFormat(), "");
}

struct QuoteCase {
    const char* name;
    std::string in;
    std::string want;
};

TEST(QuoteGo, Table) {
    const QuoteCase cases[] = {
        {"empty", "", R"("")"},
        {"plain", "hello world", R"("hello world")"},
        {"ctcp marker", "\x01VERSION", R"("\x01VERSION")"},
        {"ctcp action", "\x01" "ACTION waves\x01", R"("\x01ACTION waves\x01")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"named escapes", "\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
        {"nul", S("\0", 1), R"("\x00")"},
        {"escape byte", "\x1b[0m", R"("\x1b[0m")"},
        {"unit separator", "\x1f", R"("\x1f")"},
        {"del", "\x7f", R"("\x7f")"},
        {"single quote and tilde stay", "'~`", R"("'~`")"},
        {"latin letter", "\xc3\xa9", "\"\xc3\xa9\""},
        {"cjk", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
        {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"replacement char itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"invalid byte", "\xff", R"("\xff")"},
        {"truncated sequence", "a\xc3", R"("a\xc3")"},
        {"bad continuation", "\xc3(", R"("\xc3(")"},
        {"lone continuation", "\x80", R"("\x80")"},
        {"overlong nul", "\xc0\x80", R"("\xc0\x80")"},
        {"overlong slash", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"above max", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"c1 control", "\xc2\x85", R"("\u0085")"},
        {"no-break space", "\xc2\xa0", R"("\u00a0")"},
        {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
        {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
        {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
        {"rtl override", "\xe2\x80\xae", R"("\u202e")"},
        {"word joiner", "\xe2\x81\xa0", R"("\u2060")"},
        {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
        {"interlinear anchor", "\xef\xbf\xb9", R"("\ufff9")"},
        {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
        {"private use", "\xee\x80\x80", R"("\ue000")"},
        {"language tag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
        {"supplementary letter", "\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
        {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        {"mixed", "caf\xc3\xa9\x01\xff\"", "\"caf\xc3\xa9\\x01\\xff\\\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(irc::quoteGo(c.in), c.want);
    }
}

TEST(QuoteGo, OutputIsPrintableAsciiOrValidUtf8AndUnquotes) {
    // Every quoted string must be free of raw control bytes and invalid UTF-8.
    std::mt19937 rng(99);
    // The inputs are random strings of 0 to 12 bytes drawn from all 256 values, with a fixed seed.
    std::uniform_int_distribution<int> len(0, 12), byte(0, 255);
    for (int iter = 0; iter < 2000; ++iter) {
        std::string s;
        for (int n = len(rng); n > 0; --n) s.push_back(static_cast<char>(byte(rng)));
        SCOPED_TRACE(testing::PrintToString(s));
        const std::string q = irc::quoteGo(s);
        ASSERT_GE(q.size(), 2u);
        EXPECT_EQ(q.front(), '"');
        EXPECT_EQ(q.back(), '"');
        for (std::size_t i = 0; i < q.size();) {
            char32_t cp = 0;
            // decodeUtf8 returns the bytes consumed for one code point, or 0 for an invalid
            // sequence. The assert on 0 also keeps the loop from stalling.
            const std::size_t n = irc::decodeUtf8(q, i, cp);
            ASSERT_NE(n, 0u) << "invalid UTF-8 in output at " << i;
            EXPECT_FALSE(cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) << "control in output";
            i += n;
        }
    }
}

struct DurationCase {
    const char* name;
    std::chrono::nanoseconds d;
    std::string want;
};

TEST(FormatDuration, MatchesGo) {
    // Results below 1 µs are in ns, below 1 ms in µs, below 1 s in ms and below a minute in s,
    // with trailing fraction zeros trimmed. From a minute on the form is h, m, s, and zero parts
    // are kept under a larger unit: 10000 s gives 2h46m40s and 3600 s gives 1h0m0s. Zero prints
    // 0s. INT64_MIN, which is 9223372036854775808 ns, gives 2562047h47m16.854775808s, so its
    // magnitude must be computed without overflow.
    const DurationCase cases[] = {
        {"zero", 0ns, "0s"},
        {"one ns", 1ns, "1ns"},
        {"999 ns", 999ns, "999ns"},
        {"one us", 1us, "1\u00b5s"},
        {"1.1 us", 1100ns, "1.1\u00b5s"},
        {"1.5 us", 1500ns, "1.5\u00b5s"},
        {"1.001 us", 1001ns, "1.001\u00b5s"},
        {"999.999 us", 999999ns, "999.999\u00b5s"},
        {"one ms", 1ms, "1ms"},
        {"350.2 ms", 350200us, "350.2ms"},
        {"ms with ns", 1000001ns, "1.000001ms"},
        {"one s", 1s, "1s"},
        {"1.5 s", 1500ms, "1.5s"},
        {"3.5 s", 3500ms, "3.5s"},
        {"just under a minute", 59999999999ns, "59.999999999s"},
        {"90 s", 90s, "1m30s"},
        {"2m3.5s", 123500ms, "2m3.5s"},
        {"one hour", 3600s, "1h0m0s"},
        {"1h2m0.5s", 3720500ms, "1h2m0.5s"},
        {"1h1m1s", 3661s, "1h1m1s"},
        {"10000 s", 10000s, "2h46m40s"},
        {"100 h", 100h, "100h0m0s"},
        {"minus one ns", -1ns, "-1ns"},
        {"minus 1.5 s", -1500ms, "-1.5s"},
        {"minus 2.5 ms", -2500us, "-2.5ms"},
        {"minus hour", -3600s, "-1h0m0s"},
        {"max", std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
        {"min", std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(irc::formatDuration(c.d), c.want);
    }
}

// Renders an address with printf's %p so that the expected Ctx text follows whatever form the
// platform prints.
std::string ptr(const void* p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

TEST(DumpEvent, FullEvent) {
    // The dump drops the CRLF from Raw and unescapes tag values, so x\sy becomes x y. It also
    // lists the tags sorted by key, although b came first. Strings are quoted with backslashes
    // doubled and quote marks escaped.
    auto r = irc::parseToEvent("@b=2;a=x\\sy :nick!user@host PRIVMSG #c :hi \"there\"\r\n");
    ASSERT_TRUE(r.ok());
    irc::Event e = r.value();
    e.Connection = reinterpret_cast<irc::Connection*>(std::uintptr_t{0x1234abcd});
    e.Ctx = std::make_shared<irc::sync::Context>();
    EXPECT_EQ(irc::dumpEvent(e),
              "&irc.Event{Code:\"PRIVMSG\", Raw:\"@b=2;a=x\\\\sy :nick!user@host PRIVMSG #c :hi \\\"there\\\"\", "
              "Nick:\"nick\", Host:\"host\", Source:\"nick!user@host\", User:\"user\", "
              "Arguments:[]string{\"#c\", \"hi \\\"there\\\"\"}, Tags:map[string]string{\"a\":\"x y\", \"b\":\"2\"}, "
              "Connection:(*irc.Connection)(0x1234abcd), Ctx:(*sync.Context)(" +
                  ptr(e.Ctx.get()) + ")}");
}

struct DumpCase {
    const char* name;
    irc::Event event;
    std::string want;
};

TEST(DumpEvent, EmptyAndEdgeForms) {
    // Absent Tags print as (nil) and present but empty Tags as {}. Arguments with no entries
    // prints (nil), while a single empty string prints {""}.
    irc::Event emptyTags;
    emptyTags.Tags.emplace();
    irc::Event sorted;
    sorted.Code = "X";
    sorted.Arguments = {""};
    // Keys sort bytewise, so the empty key comes first and the two-byte UTF-8 key comes last. That
    // key stays raw, while the 0x01 value is escaped.
    sorted.Tags = irc::Tags{{"b", "1"}, {"a", "2"}, {"", "3"}, {"\xc3\xa9", "\x01"}};
    const DumpCase cases[] = {
        {"default event", irc::Event{},
         "&irc.Event{Code:\"\", Raw:\"\", Nick:\"\", Host:\"\", Source:\"\", User:\"\", Arguments:[]string(nil), "
         "Tags:map[string]string(nil), Connection:(*irc.Connection)(nil), Ctx:(*sync.Context)(nil)}"},
        {"present but empty tags", emptyTags,
         "&irc.Event{Code:\"\", Raw:\"\", Nick:\"\", Host:\"\", Source:\"\", User:\"\", Arguments:[]string(nil), "
         "Tags:map[string]string{}, Connection:(*irc.Connection)(nil), Ctx:(*sync.Context)(nil)}"},
        {"sorted keys, quoted values", sorted,
         "&irc.Event{Code:\"X\", Raw:\"\", Nick:\"\", Host:\"\", Source:\"\", User:\"\", Arguments:[]string{\"\"}, "
         "Tags:map[string]string{\"\":\"3\", \"a\":\"2\", \"b\":\"1\", \"\xc3\xa9\":\"\\x01\"}, "
         "Connection:(*irc.Connection)(nil), Ctx:(*sync.Context)(nil)}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(irc::dumpEvent(c.event), c.want);
    }
}

// ---- encodings ----

TEST(Encoding, IdentityPassesBytesThrough) {
    // Both calls return the same shared object. Both directions pass all 256 byte values through
    // unchanged, whether they come in one call or two.
    const auto enc = irc::IdentityEncoding();
    ASSERT_NE(enc, nullptr);
    EXPECT_TRUE(enc->IsIdentity());
    EXPECT_EQ(enc.get(), irc::IdentityEncoding().get());
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    auto dec = enc->NewDecoder();
    auto en = enc->NewEncoder();
    EXPECT_EQ(dec->Transform(all, false), all);
    EXPECT_EQ(en->Transform(all.substr(0, 100), false) + en->Transform(all.substr(100), true), all);
    EXPECT_EQ(dec->Transform("", true), "");
}

struct Latin1Case {
    const char* name;
    std::string utf8;
    std::string latin1;
};

TEST(Encoding, Latin1EncodeTable) {
    const auto enc = irc::Latin1Encoding();
    ASSERT_NE(enc, nullptr);
    EXPECT_FALSE(enc->IsIdentity());
    const Latin1Case cases[] = {
        {"ascii", "hello", "hello"},
        {"e acute", "caf\xc3\xa9", "caf\xe9"},
        {"y diaeresis", "\xc3\xbf", "\xff"},
        {"c1 control", "\xc2\x85", "\x85"},
        {"euro unmappable", "\xe2\x82\xac" "5", "?5"},
        {"emoji unmappable", "a\xf0\x9f\x98\x80" "b", "a?b"},
        {"invalid byte", "a\xff" "b", "a?b"},
        {"overlong", "\xc0\x80", "??"},
        {"truncated at end", "ab\xc3", "ab?"},
        {"nul", S("a\0b", 3), S("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enc->NewEncoder()->Transform(c.utf8, true), c.latin1);
    }
}

TEST(Encoding, Latin1DecodesEveryByteAndRoundTrips) {
    const auto enc = irc::Latin1Encoding();
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string text = enc->NewDecoder()->Transform(all, true);
    // The 128 bytes below 0x80 decode to themselves, and each of the other 128 becomes two UTF-8
    // bytes: 128 + 256 = 384 bytes, which must encode back to the original 256.
    EXPECT_EQ(text.size(), 128u + 2u * 128u);
    const Latin1Case cases[] = {
        {"ascii", "A~", "A~"},
        {"first high byte", "\xc2\x80", "\x80"},
        {"e acute", "caf\xc3\xa9", "caf\xe9"},
        {"last byte", "\xc3\xbf", "\xff"},
        {"nul", S("\0", 1), S("\0", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enc->NewDecoder()->Transform(c.latin1, true), c.utf8);
    }
    EXPECT_EQ(enc->NewEncoder()->Transform(text, true), all);
}

TEST(Encoding, Latin1EncoderKeepsSplitSequencesAcrossCalls) {
    const auto enc = irc::Latin1Encoding();
    const std::string inputs[] = {"caf\xc3\xa9!", "\xe2\x82\xac\xc3\xbf", "x\xf0\x9f\x98\x80y", "\xc3\xa9\xc3\xa9",
                                  "bad\xc3(ok"};
    for (const auto& in : inputs) {
        const std::string whole = enc->NewEncoder()->Transform(in, true);
        // Cutting the input anywhere, from 0 to the full length, with a non-final first call must
        // equal one final call. So a partial sequence is held over, not turned into ?.
        for (std::size_t cut = 0; cut <= in.size(); ++cut) {
            SCOPED_TRACE(testing::PrintToString(in) + " cut at " + std::to_string(cut));
            auto e = enc->NewEncoder();
            std::string out = e->Transform(in.substr(0, cut), false);
            out += e->Transform(in.substr(cut), true);
            EXPECT_EQ(out, whole);
        }
    }
    // One byte per call.
    auto e = enc->NewEncoder();
    std::string out;
    const std::string in = "\xe6\x97\xa5\xc3\xa9";
    // Fed one byte per call, the three-byte sequence above U+00FF comes out as one ? and the
    // two-byte one as 0xE9.
    for (char ch : in) out += e->Transform(std::string(1, ch), false);
    out += e->Transform("", true);
    EXPECT_EQ(out, "?\xe9");
    // Reset drops a pending partial sequence.
    auto r = enc->NewEncoder();
    // The trailing lead byte is held back, so only a is returned. After Reset, the final call
    // emits no ? for it.
    EXPECT_EQ(r->Transform("a\xc3", false), "a");
    r->Reset();
    EXPECT_EQ(r->Transform("b", true), "b");
}

}  // namespace
