// The notifier's handling of what CI users put in its environment: durations,
// every setting at once, and the splitting of a message into protocol lines.
// Input: fields separated by '\n' (values of settings in a fixed order),
// and the whole input as a message to split.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "irc/protocol/format.hpp"
#include "notify/notify.hpp"

namespace {

// Aborts the run when a property fails, printing its name and the offending text; the text is
// printed with an explicit length because a string_view need not end in NUL.
void check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
        std::abort();
    }
}

// Settings that may carry secrets (or are documented as never echoed): each
// value gets this marker, which no error text may contain.
constexpr std::string_view kMarker = "\x7fSEKRIT";

// Walks the string with irc::decodeUtf8 and advances by the byte count it returns. A count of 0
// means an invalid sequence at i. An empty string counts as valid.
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = irc::decodeUtf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Drops only ' ' bytes, so texts compared this way may differ in blanks but in nothing else.
std::string withoutBlanks(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

// Only durations the library accepts are checked; a refused text ends the check at once.
void checkDuration(std::string_view text) {
    auto d = irc_notify::parseDuration(text);
    if (!d) return;
    std::string_view body = text;
    // One leading sign is ignored, so "+5" and "-5" are both judged by the body "5".
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    // An accepted body must be exactly "0" or hold a byte other than a digit or '.'. For example,
    // "12s" passes at the 's', while an accepted "12" aborts.
    check(body == "0" || body.find_first_not_of("0123456789.") != std::string_view::npos,
          "a number without a unit was accepted", text);
    // A text that does not start with '-' must not give a negative count.
    if (text[0] != '-') check(d->count() >= 0, "a duration without '-' came out negative", text);
    // What the library prints for a duration reads back as the same duration.
    const auto n = d->count();
    // The round trip is tried only for counts whose magnitude is below 2^52. Larger counts skip
    // it.
    if (n > -(std::int64_t{1} << 52) && n < (std::int64_t{1} << 52)) {
        const std::string printed = irc::formatDuration(*d);
        auto back = irc_notify::parseDuration(printed);
        check(back.has_value(), "a printed duration does not parse", printed);
        // The value read back may differ from the original by at most one tick.
        check(std::llabs(back->count() - n) <= 1, "a printed duration reads back different", printed);
    }
}

void checkSplit(std::string_view text, std::size_t budget) {
    const auto pieces = irc_notify::splitText(text, budget);
    // Empty text still goes through splitText, but it is not required to give any piece.
    if (text.empty()) return;
    check(!pieces.empty(), "a non-empty text gave no piece");
    std::string joined;
    // Pieces must keep characters whole only when the input itself is valid UTF-8.
    const bool utf8 = validUtf8(text);
    for (const auto& p : pieces) {
        check(!p.empty(), "an empty piece");
        check(p.size() <= budget, "a piece over the budget", p);
        if (utf8) check(validUtf8(p), "a piece cut inside a character", p);
        joined += p;
    }
    // Only the blanks where the text was cut may go missing.
    check(withoutBlanks(joined) == withoutBlanks(text), "splitting lost or changed text");

    // Both modes of messageLines must give non-empty lines within the budget that hold no CR or
    // LF.
    for (bool multiline : {false, true}) {
        for (const auto& line : irc_notify::messageLines(text, multiline, budget)) {
            check(!line.empty() && line.size() <= budget, "a message line is empty or over the budget", line);
            check(line.find_first_of("\r\n") == std::string::npos, "a message line holds CR or LF", line);
        }
    }
}

}  // namespace

// Splitting on '\n' always yields at least one field. Empty input gives one empty field, and
// "a\nb\n" gives "a", "b" and "". So fields[0] always exists.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> fields;
    for (std::string_view rest = input;;) {
        std::size_t nl = rest.find('\n');
        fields.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }

    checkDuration(fields[0]);
    // The budget is 4 + (data[0] % 64) * 8, which lies between 4 and 508 in steps of 8. For
    // example, a first byte of 65 gives 65 % 64 = 1, so the budget is 12.
    if (size > 0) checkSplit(input, 4 + data[0] % 64 * 8);

    // Field i fills setting kNames[i], so field 0 is both the duration checked above and the
    // timeout.
    static const char* const kNames[] = {
        "PLUGIN_IRC_TIMEOUT",       "PLUGIN_IRC_CHANNEL",   "PLUGIN_IRC_NICK",          "PLUGIN_IRC_MSG",
        "PLUGIN_IRC_PASSWORD",      "PLUGIN_IRC_TLS",       "PLUGIN_IRC_NOTICE",        "PLUGIN_IRC_MULTILINE",
        "PLUGIN_IRC_DEBUG",         "PLUGIN_IRC_CHANNEL_KEY", "PLUGIN_IRC_SASL_LOGIN",  "PLUGIN_IRC_SASL_PASSWORD",
        "PLUGIN_IRC_SASL_MECHANISM", "PLUGIN_IRC_SERVER"};
    static const std::string_view kSecret[] = {"PLUGIN_IRC_TIMEOUT", "PLUGIN_IRC_PASSWORD", "PLUGIN_IRC_CHANNEL_KEY",
                                               "PLUGIN_IRC_SASL_PASSWORD", "PLUGIN_IRC_SASL_LOGIN"};
    std::map<std::string, std::string, std::less<>> env;
    // Fields past the fourteenth are ignored. Names without a field stay absent, so the lookup
    // returns nullopt for them.
    for (std::size_t i = 0; i < fields.size() && i < std::size(kNames); ++i) {
        std::string value(fields[i]);
        // Empty values stay unmarked, so an empty setting remains empty rather than becoming the
        // bare marker.
        if (std::find(std::begin(kSecret), std::end(kSecret), kNames[i]) != std::end(kSecret) && !value.empty())
            value = std::string(kMarker) + value;
        env[kNames[i]] = value;
    }
    auto result = irc_notify::readSettings([&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
    // An error must be exactly one kind, either a list of missing names or a message, and its
    // message must not contain the marker.
    if (auto* bad = std::get_if<irc_notify::SettingsError>(&result)) {
        check(bad->missing.empty() != bad->message.empty(), "a settings error is both or neither kind");
        check(bad->message.find(kMarker) == std::string::npos, "a settings error echoes a secret value",
              bad->message);
        if (!bad->message.empty()) check(bad->message.starts_with("Error: "), "an error without \"Error: \"");
    } else {
        const auto& s = std::get<irc_notify::Settings>(result);
        // A success needs a positive timeout and exactly one key for each channel.
        check(s.timeout.count() > 0, "a run bound that is not positive");
        check(!s.channels.empty() && s.keys.size() == s.channels.size(), "channels and keys do not pair up");
    }
    return 0;
}
