// One parsed server line.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "irc/sync/context.hpp"

namespace irc {

class Connection;

// IRCv3 message tags: key as received, value unescaped.
using Tags = std::map<std::string, std::string, std::less<>>;
using TagMap = Tags;

// A line from the server. Made by the reader thread for every line; every
// callback of the line gets the same record at the same time, so callbacks
// must treat it as read-only. Copyable: keep a copy if you need it later.
struct Event {
    std::string Code;                    // command upper-cased, or the numeric
    std::string Raw;                     // the line less its line ending
    std::string Nick;                    // from a nick!user@host source
    std::string Host;
    std::string Source;                  // the whole source, without ':'
    std::string User;
    std::vector<std::string> Arguments;  // middle parameters, then the trailing one
    std::optional<irc::Tags> Tags;           // absent when the line had no tag section
    irc::Connection* Connection = nullptr;   // the connection that received the line (not owned)
    std::shared_ptr<sync::Context> Ctx;  // done when the callbacks should give up

    // The last argument, or "" when there is none.
    const std::string& Message() const;
    // Message() with the IRC formatting codes (bold, colours, ...) removed.
    std::string MessageWithoutFormat() const;
};

}  // namespace irc
