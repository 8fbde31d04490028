// Turning one server line into an Event.
#pragma once

#include <string>
#include <string_view>

#include "irc/error.hpp"
#include "irc/event.hpp"

namespace irc {

// Parses one line as received (a trailing LF, then a trailing CR, are dropped).
// Pure: no state, no logging. Fails with "malformed msg from server" when the
// line is too short or a tag or source section has no space after it.
// Connection and Ctx of the result are left empty for the caller to fill.
Result<Event> parseToEvent(std::string_view line);

// Undoes the escaping of a message-tag value in one left-to-right pass:
// \: ; \s space, \\ backslash, \r CR, \n LF. Any other backslash is kept
// together with the byte after it, and a lone trailing backslash is kept.
std::string unescapeTagValue(std::string_view value);

// Upper-cases a command: ASCII letters, and the letters of the Latin-1
// Supplement, Latin Extended-A, Latin Extended Additional, Greek, Cyrillic
// and fullwidth Latin blocks by simple (one-to-one) case mapping. Everything
// else, including bytes that are not valid UTF-8, is copied unchanged.
std::string upperCommand(std::string_view code);

}  // namespace irc
