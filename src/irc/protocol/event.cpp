/*
 * Gives an Event its last argument as the message, either raw or with formatting codes stripped.
 */
#include "irc/event.hpp"

#include "irc/protocol/format.hpp"

namespace irc {

const std::string& Event::Message() const {
    // A function-local static lets a reference be returned even when there are no arguments.
    static const std::string kEmpty;
    return Arguments.empty() ? kEmpty : Arguments.back();
}

std::string Event::MessageWithoutFormat() const { return stripFormatting(Message()); }

}  // namespace irc
