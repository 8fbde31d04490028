// Text helpers of the protocol layer: IRC formatting codes, Go-style quoting
// and durations for log lines, and the debug dump of an Event.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "irc/event.hpp"

namespace irc {

// Length of the formatting code starting at `pos`, 0 when none starts there.
// A code is one of the bytes 0x02 0x0F 0x16 0x1D 0x1E 0x1F, or 0x03 followed
// by an optional colour "F" or "FF", itself optionally followed by ",B" or
// ",BB" (digits are ASCII; the comma only counts when a digit follows it).
std::size_t matchFormatCode(std::string_view s, std::size_t pos) noexcept;

// Removes every formatting code, scanning left to right.
std::string stripFormatting(std::string_view s);

// Double-quoted form of `s` with escapes, as Go's strconv.Quote writes it:
// \" and \\; \a \b \t \n \v \f \r; \xHH for other control bytes, DEL and every
// byte that is not part of valid UTF-8; \uHHHH / \UHHHHHHHH for a valid code
// point that is not printable. Not printable: C1 controls, the space
// separators other than ' ' (U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F,
// U+3000), line/paragraph separators, the format characters (U+00AD,
// U+0600-0605, U+061C, U+06DD, U+070F, U+0890-0891, U+08E2, U+180E,
// U+200B-200F, U+202A-202E, U+2060-206F, U+FEFF, U+FFF9-FFFB, U+110BD,
// U+110CD, U+13430-1343F, U+1BCA0-1BCA3, U+1D173-1D17A, U+E0001,
// U+E0020-E007F), private use (U+E000-F8FF, planes 15-16) and the
// noncharacters (U+FDD0-FDEF, U+xFFFE/U+xFFFF). Unassigned code points are
// treated as printable.
std::string quoteGo(std::string_view s);

// A duration as Go's time.Duration prints it: "0s", "12ns", "1.5µs",
// "350.2ms", "3.5s", "2m3.5s", "1h0m0s"; negative ones with a leading '-'.
std::string formatDuration(std::chrono::nanoseconds d);

// The Go "%#v" form of an Event pointer, for debug logging:
// &irc.Event{Code:"...", ..., Tags:map[string]string{...}, Connection:(*irc.Connection)(0x...), Ctx:(*sync.Context)(nil)}
std::string dumpEvent(const Event& e);

// What a UTF-8 lead byte above 0x7F promises: the sequence's length (2-4)
// and the range its second byte must lie in, which rules out overlong forms,
// surrogates and values above U+10FFFF. Length 0 when it leads nothing.
struct Utf8Lead {
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
};
Utf8Lead utf8Lead(unsigned char b0) noexcept;

// Length (1-4) of the well-formed UTF-8 sequence at `pos`, storing its code
// point in `cp`; 0 when the byte at `pos` does not start one (overlong forms,
// surrogates and values above U+10FFFF are not well-formed).
std::size_t decodeUtf8(std::string_view s, std::size_t pos, char32_t& cp) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace irc
