// Turning one server line into an Event.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "irc/error.hpp"
#include "irc/event.hpp"

namespace irc {

// Parses one line as received (a trailing LF, then a trailing CR, are dropped).
// Pure: no state, no logging. Fails with "malformed msg from server" when the
// line is too short or a tag or source section has no space after it.
// Connection and Ctx of the result are left empty for the caller to fill.
Result<Event> parseToEvent(std::string_view line);

// Parses line after line into the same Event, with the same result as
// parseToEvent. The strings, the argument vector and the tag map nodes of the
// previous line are reused, so a reader on a busy server allocates nothing per
// line once the buffers have grown. Connection and Ctx are left as they are;
// after a failure the event's fields are unspecified. One parser per thread.
class EventParser {
public:
    Status parse(std::string_view line, Event& ev);

private:
    // Caps on what is kept for later lines, so one odd line cannot pin much memory.
    static constexpr std::size_t kMaxSpareTags = 32;
    static constexpr std::size_t kMaxSpareArgs = 32;

    void parseTags(std::string_view section, Tags& tags);

    std::vector<Tags::node_type> spareTags_;  // nodes of earlier tag maps
    std::vector<std::string> spareArgs_;      // arguments of earlier, longer lines
};

// Undoes the escaping of a message-tag value in one left-to-right pass:
// \: ; \s space, \\ backslash, \r CR, \n LF. Any other backslash is kept
// together with the byte after it, and a lone trailing backslash is kept.
std::string unescapeTagValue(std::string_view value);
// The same, into `out` (replacing its content, keeping its capacity).
void unescapeTagValue(std::string_view value, std::string& out);

// Upper-cases a command: ASCII letters, and the letters of the Latin-1
// Supplement, Latin Extended-A, Latin Extended Additional, Greek, Cyrillic
// and fullwidth Latin blocks by simple (one-to-one) case mapping. Everything
// else, including bytes that are not valid UTF-8, is copied unchanged.
std::string upperCommand(std::string_view code);
// The same, into `out` (replacing its content, keeping its capacity).
void upperCommand(std::string_view code, std::string& out);

}  // namespace irc
