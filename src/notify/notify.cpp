/*
 * Posts a configured message to one or more IRC channels and waits for the server to prove it
 * processed it. run reads settings from the environment through readSettings, starts a watchdog
 * thread that bounds the whole run, and calls notifyIRC. notifyIRC registers callbacks on the
 * library connection that move each channel through a state machine kept in RunState under one
 * mutex. The welcome starts the joins, end-of-names marks a channel ready, a poster thread sends
 * its lines plus a PING, and the matching PONG confirms the post. Refusal numerics share one fail
 * path that records the first error, quits and wakes the watchdog, while helpers parse durations
 * and booleans and split text to fit the 512-byte line.
 */
#include "notify/notify.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#ifndef IRC_NOTIFY_VERSION
// The build may define the version; otherwise versionText reports it as unknown.
#define IRC_NOTIFY_VERSION "unknown"
#endif

namespace irc_notify {

namespace {

// Whole lines with one write each: the library logs to the same descriptor
// from its own threads.
void writeLine(int fd, std::string_view text) {
    // Copies the text so a newline can be appended when it is missing; text that already ends in
    // one is left as it is.
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::size_t off = 0;
    while (off < line.size()) {
        // write may take fewer bytes than asked, so the loop resumes from off until the whole line
        // is out; EINTR retries, and any other error drops the rest without a report.
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

// Writes to stderr a panic-style report naming the missing variable, with a fixed call trace; run
// uses it only when readSettings reports a required variable as missing.
void panicRequire(const std::string& name) {
    writeLine(2, fmt::format("panic: require {}\n\ncall trace:\n\tirc_notify::getEnv(\"{}\")\n\t"
                             "irc_notify::readSettings()\n\tirc_notify::run()\n\tmain()",
                             name, name));
}

std::string upper(std::string_view s) {
    std::string r(s);
    // Casting to unsigned char keeps toupper defined for bytes above 0x7f.
    for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// RFC 1459 case mapping, what servers use to compare channel names.
std::string foldName(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        // Only ASCII is folded: "#Foo[1]" and "#foo{1}" both become "#foo{1}", so they count as
        // the same channel.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == '[') c = '{';
        else if (c == ']') c = '}';
        else if (c == '\\') c = '|';
        else if (c == '~') c = '^';
    }
    return r;
}

std::vector<std::string> splitAt(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        // Empty fields are kept: "#a,,#b" gives three items with an empty middle one, and "" gives
        // one empty item, so callers can reject them.
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

// Blanks, commas and control characters cannot appear in a channel name or key.
bool badToken(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Control bytes are 0x00 to 0x1f and DEL; bytes from 0x80 up pass, so UTF-8 names are
        // allowed.
        return c == ' ' || c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

bool readableFile(const std::string& path) {
    std::error_code ec;
    // Rejects directories and missing paths; the error_code overload keeps a failed check from
    // throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // One byte is peeked so that a file which opens but cannot be read is caught; an empty file
    // sets eof, not bad, and still counts as readable.
    in.peek();
    return !in.bad();
}

}  // namespace

// Returns the variable when set and non-empty, else the fallback when that is non-empty, else no
// value, so an empty variable is treated as unset.
std::optional<std::string> getEnv(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
    if (!fallback.empty()) return std::string(fallback);
    return std::nullopt;
}

// Parses an optional sign and then number-unit pairs into nanoseconds: "1h30m" is 3600e9 + 30 *
// 60e9 = 5.4e12 ns, and "1.5s" is 1.5e9 ns.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare zero is the only number accepted without a unit; "5" fails later because its unit is
    // empty.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return std::nullopt;
    long double total = 0;
    while (!s.empty()) {
        std::size_t i = 0;
        long double value = 0;
        bool digits = false;
        // The integer part may be absent when a fraction follows, as in ".5s".
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + (s[i] - '0');
            ++i;
            digits = true;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            long double scale = 0.1L;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                value += (s[i] - '0') * scale;
                scale /= 10;
                ++i;
                digits = true;
            }
        }
        // A lone dot or a unit with no number, such as "ms" or ".s", is rejected.
        if (!digits) return std::nullopt;
        // The unit runs up to the next digit or dot, so in "1h30m" the first unit is "h" and
        // parsing resumes at "30m".
        std::size_t u = i;
        while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
        std::string_view unit = s.substr(i, u - i);
        long double mult;
        if (unit == "ns") mult = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
        else if (unit == "ms") mult = 1e6L;
        else if (unit == "s") mult = 1e9L;
        else if (unit == "m") mult = 60e9L;
        else if (unit == "h") mult = 3600e9L;
        else return std::nullopt;
        total += value * mult;
        // Checked after each pair, before the next one can add more; the bound stays just under
        // the int64 nanosecond limit of about 9.22e18.
        if (total > 9.2e18L) return std::nullopt;  // beyond what a duration holds
        s.remove_prefix(u);
    }
    // Rounds the accumulated value to whole nanoseconds before the sign is applied.
    auto ns = static_cast<std::int64_t>(std::llround(static_cast<double>(total)));
    return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::optional<bool> parseBool(std::string_view text) {
    // Case-insensitive, so "Yes" and "yes" both match; anything else, such as "on", gives no value
    // and the caller reports it.
    std::string v = upper(text);
    if (v == "TRUE" || v == "1" || v == "YES") return true;
    if (v == "FALSE" || v == "0" || v == "NO") return false;
    return std::nullopt;
}

// Strips the port to get the host name for TLS: "[::1]:6697" gives "::1" and "host:6697" gives
// "host".
std::string tlsServerName(std::string_view server) {
    if (!server.empty() && server[0] == '[') {
        auto close = server.find(']');
        // An opening bracket without a closing one falls through to the colon rule.
        if (close != std::string_view::npos) return std::string(server.substr(1, close - 1));
    }
    return std::string(server.substr(0, server.find(':')));
}

// Counts how many text bytes fit in one message as the server relays it to other clients, assuming
// a host part of 63 bytes.
std::size_t textBudget(std::string_view command, std::string_view nick, std::string_view user,
                       std::string_view target) {
    // ":" nick "!~" user "@" host " " COMMAND " " target " :" text CR LF
    constexpr std::size_t kLine = 512, kHost = 63;
    // For PRIVMSG with nick "ci", user "ci" and target "#b": 1+2+2+2+1+63+1+7+1+2+2+2 = 86,
    // leaving 426 bytes.
    std::size_t fixed = 1 + nick.size() + 2 + user.size() + 1 + kHost + 1 + command.size() + 1 + target.size() + 2 + 2;
    // Zero when the prefix alone fills the line; splitText then works with a budget of 1.
    return fixed >= kLine ? 0 : kLine - fixed;
}

// Splits text into pieces of at most budget bytes, preferring the last blank before the limit and
// never cutting inside a UTF-8 character; the blank at a cut is dropped.
std::vector<std::string> splitText(std::string_view text, std::size_t budget) {
    std::vector<std::string> out;
    // A zero budget would never shrink the text; 1 makes progress one character at a time.
    if (budget == 0) budget = 1;
    while (text.size() > budget) {
        // The longest prefix that ends at a character boundary: back off over
        // continuation bytes (10xxxxxx) of a character cut in the middle.
        std::size_t cut = budget;
        std::size_t back = 0;
        // text[cut] exists because the loop only runs while the size exceeds budget; at most three
        // steps back, the longest run of continuation bytes in one valid character.
        while (cut > 0 && back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
            ++back;
        }
        // Still on a continuation byte after three steps means the bytes are not valid UTF-8, so
        // the plain byte limit is used.
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = budget;  // not UTF-8: cut anywhere
        // cut reaches 0 only when the first character is longer than budget, such as a 3-byte
        // character with budget 1; that character is then emitted whole, over budget.
        if (cut == 0) {
            // Not even one character fits: take it whole rather than stall.
            cut = 1;
            while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        }
        std::size_t next = cut;
        // With budget 5 on "ab cdefg": text[5] is 'e', the last blank before it is at 2, so "ab"
        // is emitted and "cdefg" remains as the final piece.
        if (text[cut] == ' ') {
            next = cut + 1;  // the piece ends right before a blank
        } else {
            auto blank = text.substr(0, cut).rfind(' ');
            // A blank at position 0 is ignored, since cutting there would emit an empty piece; the
            // piece is then cut mid-word.
            if (blank != std::string_view::npos && blank > 0) {
                cut = blank;
                next = blank + 1;
            }
        }
        out.emplace_back(text.substr(0, cut));
        text.remove_prefix(next);
    }
    if (!text.empty()) out.emplace_back(text);
    return out;
}

// Single-line mode turns each CR and LF into a blank; multiline mode splits on CR, LF or CRLF and
// drops empty lines. Each line is then split to the budget.
std::vector<std::string> messageLines(std::string_view message, bool multiline, std::size_t budget) {
    std::vector<std::string> lines;
    if (!multiline) {
        std::string one(message);
        std::replace(one.begin(), one.end(), '\r', ' ');
        std::replace(one.begin(), one.end(), '\n', ' ');
        lines.push_back(std::move(one));
    } else {
        std::size_t start = 0;
        // The <= comparison makes a message without a final break still yield its last line; a
        // trailing break causes one more pass whose empty line is skipped.
        while (start <= message.size()) {
            auto end = message.find_first_of("\r\n", start);
            std::string_view line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!line.empty()) lines.emplace_back(line);
            if (end == std::string_view::npos) break;
            start = end + 1;
            // CRLF counts as one break, so "a\r\nb" gives two lines and no empty one between them.
            if (message[end] == '\r' && start < message.size() && message[start] == '\n') ++start;
        }
    }
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // In single-line mode an empty message is dropped here, so no line is produced for it.
        if (l.empty()) continue;
        for (auto& piece : splitText(l, budget)) out.push_back(std::move(piece));
    }
    return out;
}

// Validates in a fixed order and stops at the first problem, returning a SettingsError that holds
// either the missing variable's name or a message starting with "Error: ".
std::variant<Settings, SettingsError> readSettings(const Lookup& lookup) {
    auto get = [&](const char* name) -> std::optional<std::string> {
        auto v = lookup(name);
        // Every variable read through get treats set-but-empty as unset.
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    auto error = [](std::string text) { return SettingsError{{}, "Error: " + std::move(text)}; };
    Settings s;
    // An unset server falls back to kDefaultServer; channel, nick and message are required in that
    // order, so only the first missing one is reported.
    s.server = get("PLUGIN_IRC_SERVER").value_or(std::string(kDefaultServer));
    auto channel = get("PLUGIN_IRC_CHANNEL");
    if (!channel) return SettingsError{"PLUGIN_IRC_CHANNEL", {}};
    s.channel = *channel;
    auto nick = get("PLUGIN_IRC_NICK");
    if (!nick) return SettingsError{"PLUGIN_IRC_NICK", {}};
    s.nick = *nick;
    // The password may be set to an empty value on purpose: it is sent as given.
    if (auto pw = lookup("PLUGIN_IRC_PASSWORD")) s.password = *pw;
    auto msg = get("PLUGIN_IRC_MSG");
    if (!msg) return SettingsError{"PLUGIN_IRC_MSG", {}};
    s.message = *msg;

    s.timeoutText = get("PLUGIN_IRC_TIMEOUT").value_or(std::string(kDefaultTimeout));
    // The text as given is kept for the watchdog's time-out message; a zero or negative duration
    // such as "0s" or "-5m" is refused.
    auto timeout = parseDuration(s.timeoutText);
    // The value itself is never echoed: settings may carry secrets by mistake.
    if (!timeout || timeout->count() <= 0)
        return error("PLUGIN_IRC_TIMEOUT is not a positive duration such as \"90s\" or \"5m\"");
    s.timeout = *timeout;

    struct Flag {
        const char* name;
        bool* target;
    };
    // A flag changes only when its variable is set, so otherwise the default in Settings stays;
    // the pointers let one loop validate all four.
    for (auto [name, target] : {Flag{"PLUGIN_IRC_TLS", &s.tls}, Flag{"PLUGIN_IRC_NOTICE", &s.notice},
                                Flag{"PLUGIN_IRC_MULTILINE", &s.multiline}, Flag{"PLUGIN_IRC_DEBUG", &s.debug}}) {
        if (auto v = get(name)) {
            auto b = parseBool(*v);
            if (!b) return error(fmt::format("{} is not a boolean (true/false, 1/0, yes/no)", name));
            *target = *b;
        }
    }

    // Channels, and their keys.
    if (s.channel.find(',') == std::string::npos) {
        s.channels = {s.channel};  // one channel: taken as given, as always
    } else {
        s.channels = splitAt(s.channel, ',');
        for (std::size_t i = 0; i < s.channels.size(); ++i) {
            if (s.channels[i].empty() || badToken(s.channels[i]))
                return error("PLUGIN_IRC_CHANNEL must be channel names separated by commas, without blanks");
            // Names are compared after folding, so "#A" with "#a", or "#x[" with "#x{", is refused
            // as a duplicate.
            for (std::size_t j = 0; j < i; ++j)
                if (foldName(s.channels[j]) == foldName(s.channels[i]))
                    return error("PLUGIN_IRC_CHANNEL names a channel twice");
        }
    }
    // Keys start empty, one per channel, so notifyIRC can index keys by channel.
    s.keys.assign(s.channels.size(), std::string());
    if (auto key = get("PLUGIN_IRC_CHANNEL_KEY")) {
        auto keys = splitAt(*key, ',');
        // One key is shared by every channel: channels "#a,#b,#c" with key "k" give k, k, k, while
        // "k1,k2" against three channels is refused.
        if (keys.size() == 1) {
            if (badToken(keys[0])) return error("PLUGIN_IRC_CHANNEL_KEY must not contain blanks or control characters");
            s.keys.assign(s.channels.size(), keys[0]);
        } else if (keys.size() == s.channels.size()) {
            for (const auto& k : keys)
                if (badToken(k)) return error("PLUGIN_IRC_CHANNEL_KEY must not contain blanks or control characters");
            // An empty entry, as in "k1,,k3", passes badToken, and that channel then joins without
            // a key.
            s.keys = keys;
        } else {
            return error("PLUGIN_IRC_CHANNEL_KEY must be one key, or one per channel of PLUGIN_IRC_CHANNEL (comma-separated)");
        }
    }

    // TLS files.
    struct File {
        const char* name;
        std::string* target;
    };
    // Each path is accepted only with TLS on and only if it can be opened for reading at this
    // moment.
    for (auto [name, target] : {File{"PLUGIN_IRC_CA_FILE", &s.caFile}, File{"PLUGIN_IRC_TLS_CERT", &s.certFile},
                                File{"PLUGIN_IRC_TLS_KEY", &s.keyFile}}) {
        if (auto v = get(name)) {
            if (!s.tls) return error(fmt::format("{} needs TLS (PLUGIN_IRC_TLS is false)", name));
            if (!readableFile(*v)) return error(fmt::format("{} is not a readable file", name));
            *target = *v;
        }
    }
    // A certificate without a separate key file passes this check.
    if (!s.keyFile.empty() && s.certFile.empty()) return error("PLUGIN_IRC_TLS_KEY needs PLUGIN_IRC_TLS_CERT");

    // SASL.
    s.saslLogin = get("PLUGIN_IRC_SASL_LOGIN").value_or("");
    s.saslPassword = get("PLUGIN_IRC_SASL_PASSWORD").value_or("");
    // An explicit mechanism is upper-cased first, so "plain" is accepted; with none given, any
    // login or password implies PLAIN.
    if (auto mech = get("PLUGIN_IRC_SASL_MECHANISM")) {
        s.saslMechanism = upper(*mech);
        if (s.saslMechanism != "PLAIN" && s.saslMechanism != "EXTERNAL")
            return error("PLUGIN_IRC_SASL_MECHANISM must be PLAIN or EXTERNAL");
    } else if (!s.saslLogin.empty() || !s.saslPassword.empty()) {
        s.saslMechanism = "PLAIN";
    }
    // PLAIN needs both the login and the password; EXTERNAL authenticates with the client
    // certificate, so it needs TLS and a certificate file.
    if (s.saslMechanism == "PLAIN") {
        if (s.saslLogin.empty()) return error("PLUGIN_IRC_SASL_LOGIN is required for SASL PLAIN");
        if (s.saslPassword.empty()) return error("PLUGIN_IRC_SASL_PASSWORD is required for SASL PLAIN");
    } else if (s.saslMechanism == "EXTERNAL") {
        if (!s.tls) return error("PLUGIN_IRC_SASL_MECHANISM EXTERNAL needs TLS (PLUGIN_IRC_TLS is false)");
        if (s.certFile.empty()) return error("PLUGIN_IRC_SASL_MECHANISM EXTERNAL needs PLUGIN_IRC_TLS_CERT");
    }

    // Only multiline mode can turn a non-empty message such as "\n\r\n" into no lines at all; the
    // budget here only decides emptiness.
    if (s.multiline && messageLines(s.message, true, 400).empty())
        return error("PLUGIN_IRC_MSG has no text to post");
    return s;
}

// Phrases a phase for the watchdog's time-out message, completing "while ...".
std::string_view describe(Phase phase) {
    switch (phase) {
        case Phase::Connecting: return "connecting";
        case Phase::WaitingForWelcome: return "waiting for the welcome";
        case Phase::WaitingForJoin: return "waiting for the join to complete";
        case Phase::Confirming: return "waiting for the server to confirm the message";
        case Phase::Quitting: return "waiting for the server to close the connection after QUIT";
    }
    // Reached only for a value outside the enumerators.
    return "running";
}

namespace {

// Where each channel stands. A post counts only once the server has answered
// the PING sent after its lines: servers answer in order, so by then every
// line was processed and a refusal (404) has already arrived.
enum class ChannelState { Pending, Joining, Ready, Posting, Awaiting, Confirmed };

// What the callbacks and the poster share during one run.
struct RunState {
    std::mutex m;
    std::condition_variable cv;
    // The first refusal recorded by fail; later ones are ignored.
    std::optional<irc::Error> failure;
    std::uint64_t session = 0;  // welcomes seen; a new one voids unconfirmed posts
    // One entry per channel, at the same index as channels, keys and folded.
    std::vector<ChannelState> state;
    std::vector<std::string> token;                            // the PING that confirms a channel's post
    // Filled by the 366 callback and drained by the poster; cleared on each welcome, and entries
    // tagged with an older session are skipped.
    std::deque<std::pair<std::size_t, std::uint64_t>> ready;  // (channel, session) for the poster
    // Number of channels in Confirmed; reaching the channel count ends the run.
    std::size_t confirmed = 0;
    bool stop = false;  // failed, or every channel confirmed
    // The last token issued, kept so that tokens stay unique even if the clock repeats or steps
    // back.
    std::int64_t lastToken = 0;
};

// A static empty string stands in for a missing argument, so callers can always take a reference
// to the last one.
const std::string& lastArgument(const irc::Event* e) {
    static const std::string none;
    return e->Arguments.empty() ? none : e->Arguments.back();
}

// Wall-clock nanoseconds, like the library's keep-alive PING, so that its
// lag line in the debug log stays meaningful; strictly increasing.
std::string nextToken(RunState& st) {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A clock reading of 100 after a token of 100 gives 101, so two posts in the same nanosecond
    // still get different tokens.
    st.lastToken = std::max<std::int64_t>(now, st.lastToken + 1);
    return std::to_string(st.lastToken);
}

}  // namespace

// Returns no value only when every channel confirmed its post; otherwise the first recorded
// refusal, the connect error, or an error saying the session ended too early.
irc::Status notifyIRC(const Settings& s, std::atomic<Phase>& phase, const Options& options) {
    // Settings with no channel list fall back to the single channel field.
    std::vector<std::string> channels = s.channels.empty() ? std::vector<std::string>{s.channel} : s.channels;
    std::vector<std::string> keys = s.keys;
    // Missing keys become empty, so keys[i] is valid for each channel.
    keys.resize(channels.size());
    std::vector<std::string> folded;
    for (const auto& ch : channels) folded.push_back(foldName(ch));
    const bool single = channels.size() == 1;
    // Maps a name sent by the server back to its channel index through a folded comparison; a name
    // the run did not ask for gives no value.
    auto indexOf = [&folded](std::string_view name) -> std::optional<std::size_t> {
        auto f = foldName(name);
        for (std::size_t i = 0; i < folded.size(); ++i)
            if (folded[i] == f) return i;
        return std::nullopt;
    };
    RunState st;
    st.state.assign(channels.size(), ChannelState::Pending);
    st.token.assign(channels.size(), std::string());

    // Declared after everything its callbacks use, so it is destroyed first.
    auto conn = irc::IRC(s.nick, s.nick);
    if (!conn) return irc::Error{"Failed to create IRC connection"};
    if (!s.password.empty()) conn->Password = s.password;
    conn->UseTLS = s.tls;
    if (s.tls) {
        conn->TLSConfig = std::make_shared<irc::TLSConfig>();
        conn->TLSConfig->ServerName = tlsServerName(s.server);
        conn->TLSConfig->CAFile = s.caFile;
        conn->TLSConfig->CertFile = s.certFile;
        conn->TLSConfig->KeyFile = s.keyFile;
    }
    if (!s.saslMechanism.empty()) {
        conn->UseSASL = true;
        conn->SASLMech = s.saslMechanism;
        conn->SASLLogin = s.saslLogin;
        conn->SASLPassword = s.saslPassword;
    }
    conn->Debug = s.debug;
    // The callbacks capture this raw pointer; they are stored in the connection, so it is valid
    // whenever they run.
    irc::Connection* c = conn.get();

    // A refusal ends the run at once: record it (the first one counts), quit
    // so that Loop returns when the server closes, and tell the caller.
    auto fail = [&st, c, &options](std::string text) {
        {
            std::lock_guard lk(st.m);
            // Checking stop as well keeps a refusal that arrives after every channel confirmed
            // from turning success into failure.
            if (st.failure || st.stop) return;
            st.failure = irc::Error{std::move(text)};
            st.stop = true;
        }
        st.cv.notify_all();
        // Quit and the failed hook run after the lock is released; st.failure can be read here
        // because it is set only once.
        c->Quit();
        // Lets run's watchdog start its grace period without waiting for Loop to return.
        if (options.failed) options.failed(irc::Error{*st.failure});
    };

    conn->AddCallback(
        "001",
        [c, &channels, &keys, &st, &phase](irc::Event*) {
            std::vector<std::size_t> join;
            {
                std::lock_guard lk(st.m);
                if (st.stop) return;
                // A new session: whatever was not confirmed on the last one
                // may not have reached the channel, so it is joined and posted again.
                ++st.session;
                // Entries queued in the previous session are dropped; the poster would skip them
                // by session anyway.
                st.ready.clear();
                for (std::size_t i = 0; i < channels.size(); ++i) {
                    if (st.state[i] == ChannelState::Confirmed) continue;
                    st.state[i] = ChannelState::Joining;
                    st.token[i].clear();
                    join.push_back(i);
                }
            }
            st.cv.notify_all();
            phase = Phase::WaitingForJoin;
            for (std::size_t i : join) {
                writeLine(1, "Joining IRC channel: " + channels[i]);
                // A keyed join is sent raw as "JOIN #chan key"; channel names and keys were
                // checked for blanks and commas when parsed from lists.
                if (keys[i].empty()) c->Join(channels[i]);
                else c->SendRaw("JOIN " + channels[i] + " " + keys[i]);
            }
        },
        "notify.join");
    conn->AddCallback(
        "366",
        [&st, single, &indexOf](irc::Event* e) {
            // With one channel the end of any names list starts the post;
            // with several, each channel's own (argument 2) starts its post.
            std::optional<std::size_t> i;
            if (single) i = 0;
            else if (e->Arguments.size() >= 2) i = indexOf(e->Arguments[1]);
            if (!i) return;
            {
                std::lock_guard lk(st.m);
                // A duplicate 366, or one after the channel has moved past Joining, is ignored, so
                // a channel is queued at most once per session.
                if (st.stop || st.state[*i] != ChannelState::Joining) return;
                st.state[*i] = ChannelState::Ready;
                st.ready.emplace_back(*i, st.session);
            }
            st.cv.notify_all();
        },
        "notify.post");
    conn->AddCallback(
        "PONG",
        [&st, c, &phase, &channels](irc::Event* e) {
            // The PING sends the token as its trailing argument, which the server echoes in the
            // PONG.
            const std::string& token = lastArgument(e);
            {
                std::lock_guard lk(st.m);
                if (st.stop || token.empty()) return;
                std::size_t i = 0;
                while (i < channels.size() && !(st.state[i] == ChannelState::Awaiting && st.token[i] == token)) ++i;
                if (i == channels.size()) return;  // the keep-alive's, or a voided session's
                st.state[i] = ChannelState::Confirmed;
                // A channel is confirmed once because its state leaves Awaiting; the last
                // confirmation sets stop and quits.
                if (++st.confirmed < channels.size()) return;
                st.stop = true;
            }
            st.cv.notify_all();
            phase = Phase::Quitting;
            c->Quit();
        },
        "notify.confirmed");
    // Each of these numerics names the channel in argument 2; a reply about a channel the run did
    // not ask for is ignored through indexOf.
    for (const char* code : {"403", "405", "471", "473", "474", "475", "477"}) {
        conn->AddCallback(
            code,
            [&indexOf, &channels, &st, fail](irc::Event* e) {
                if (e->Arguments.size() < 2) return;
                auto i = indexOf(e->Arguments[1]);
                if (!i) return;
                // 477 also refuses a message to a channel that only lets
                // identified users speak (InspIRCd's +M), after the join.
                bool posting;
                {
                    std::lock_guard lk(st.m);
                    // The state when the numeric arrives chooses the wording: a channel in Posting
                    // or Awaiting was refused a message, any other a join.
                    posting = st.state[*i] == ChannelState::Posting || st.state[*i] == ChannelState::Awaiting;
                }
                fail(fmt::format("cannot {} {}: {} ({})", posting ? "post to" : "join", channels[*i], lastArgument(e),
                                 e->Code));
            },
            "notify.joinRefused");
    }
    conn->AddCallback(
        "404",
        [&indexOf, &channels, fail](irc::Event* e) {
            if (e->Arguments.size() < 2) return;
            auto i = indexOf(e->Arguments[1]);
            if (!i) return;
            fail(fmt::format("cannot post to {}: {} (404)", channels[*i], lastArgument(e)));
        },
        "notify.postRefused");
    // Not tied to a channel, so any 465 ends the run.
    conn->AddCallback(
        "465", [fail](irc::Event* e) { fail(fmt::format("refused by the server: {} (465)", lastArgument(e))); },
        "notify.banned");
    // The library ends a first attempt that fails SASL by itself; on a
    // reconnection it would retry every ReconnectDelay until the time bound.
    for (const char* code : {"901", "902", "904"}) {
        conn->AddCallback(
            code,
            [fail](irc::Event* e) {
                // Uses the server's text in argument 2 when there is some, else a generic message
                // with the numeric.
                const std::string& text = e->Arguments.size() >= 2 ? e->Arguments[1] : std::string();
                fail(text.empty() ? "SASL authentication failed (" + e->Code + ")" : text);
            },
            "notify.saslFailed");
    }
    conn->AddCallback(
        "ERROR",
        [c, fail](irc::Event* e) {
            // After the welcome an ERROR is the normal end of a session (the
            // answer to QUIT, or a kill the library reconnects from).
            if (c->Connected()) return;
            // Before the welcome there is no session to recover, so the server's reason becomes
            // the failure.
            fail("closed by the server before the welcome: " + lastArgument(e));
        },
        "notify.closedEarly");

    // The poster: sends each ready channel its lines, paced, then the PING
    // that confirms them. It never sleeps in a callback, so the reader keeps
    // answering the server meanwhile. A line is queued under the state lock
    // after checking the session is still the one the channel was joined on.
    std::thread poster([&] {
        // Lines sent across all channels in this run; pacing starts once kBurstLines of them have
        // gone out.
        std::size_t sent = 0;
        auto lastSend = std::chrono::steady_clock::now();
        const char* command = s.notice ? "NOTICE" : "PRIVMSG";
        for (;;) {
            std::size_t i;
            std::uint64_t session;
            {
                std::unique_lock lk(st.m);
                // Waits for work or for stop, which fail, the last confirmation or Finish sets.
                st.cv.wait(lk, [&] { return st.stop || !st.ready.empty(); });
                if (st.stop) return;
                std::tie(i, session) = st.ready.front();
                st.ready.pop_front();
                // Entries from an older session, or for a channel no longer Ready, are dropped.
                if (session != st.session || st.state[i] != ChannelState::Ready) continue;
                st.state[i] = ChannelState::Posting;
            }
            // Built outside the lock; the budget uses the connection's current nick for the prefix
            // and the configured nick as the user name.
            auto lines = messageLines(s.message, s.multiline, textBudget(command, c->GetNick(), s.nick, channels[i]));
            writeLine(1, single ? std::string("Posting on the IRC channel...")
                                : "Posting on the IRC channel " + channels[i] + "...");
            // Holding the lock while sending keeps a welcome from starting a new session between
            // the check and the send; wait_until releases it while pacing.
            std::unique_lock lk(st.m);
            auto current = [&] { return st.session == session && c->Connected(); };
            bool voided = false;
            for (const auto& line : lines) {
                if (sent >= kBurstLines)
                    st.cv.wait_until(lk, lastSend + options.lineInterval, [&] { return st.stop || !current(); });
                if (st.stop) return;
                if (!current()) {
                    voided = true;  // the next welcome posts it again
                    break;
                }
                if (s.notice) c->Notice(channels[i], line);
                else c->Privmsg(channels[i], line);
                lastSend = std::chrono::steady_clock::now();
                ++sent;
            }
            // A voided channel stays in Posting until the next welcome resets it to Joining, and
            // it is then posted again in full.
            if (voided || !current()) continue;
            st.token[i] = nextToken(st);
            st.state[i] = ChannelState::Awaiting;
            // The token is stored before the PING goes out, and the PONG callback takes the same
            // lock, so it cannot miss the token.
            c->SendRaw("PING :" + st.token[i]);
            // The phase moves to Confirming once no channel is still before Awaiting; Confirmed
            // channels count as done.
            if (std::none_of(st.state.begin(), st.state.end(), [](ChannelState x) {
                    return x == ChannelState::Pending || x == ChannelState::Joining || x == ChannelState::Ready ||
                           x == ChannelState::Posting;
                }))
                phase = Phase::Confirming;
        }
    });
    // Declared after conn and poster, so on any return it is destroyed first: it stops and joins
    // the poster while the connection still exists, then clears run's pointer through release.
    struct Finish {
        RunState& st;
        std::thread& poster;
        const Options& o;
        ~Finish() {
            {
                std::lock_guard lk(st.m);
                st.stop = true;
            }
            st.cv.notify_all();
            poster.join();
            if (o.release) o.release();
        }
    } finish{st, poster, options};
    // Runs before Connect, so run's watchdog can ask this connection for its last error during the
    // whole run.
    if (options.configure) options.configure(*conn);

    phase = Phase::Connecting;
    // A refusal already recorded by fail wins over the generic connect error.
    if (auto err = conn->Connect(s.server)) {
        std::lock_guard lk(st.m);
        return st.failure ? st.failure : err;
    }
    Phase expected = Phase::Connecting;
    // Moves only from Connecting, so a welcome handled during Connect keeps its later phase.
    phase.compare_exchange_strong(expected, Phase::WaitingForWelcome);
    // Blocks the calling thread until the connection ends.
    conn->Loop();
    conn->Quit();
    std::lock_guard lk(st.m);
    if (st.failure) return st.failure;
    // A session that ended without a refusal but with channels unconfirmed still counts as a
    // failure.
    if (st.confirmed < channels.size()) return irc::Error{"the session ended before the server confirmed the message"};
    return std::nullopt;
}

// Joined with the version macro at compile time.
std::string versionText() { return "irc-notify " IRC_NOTIFY_VERSION; }

// Fills the defaults and pacing constants into the usage text, so it shows the values the code
// uses.
std::string helpText() {
    return fmt::format(
        R"(Usage: irc-notify [--help | --version]

Posts one message to IRC channels and quits: a CI pipeline step. Every setting
comes from an environment variable; an empty variable counts as unset.

Required:
  PLUGIN_IRC_CHANNEL        channel, or several separated by commas (#a,#b)
  PLUGIN_IRC_NICK           nick, also the user name
  PLUGIN_IRC_MSG            the message

Optional (default):
  PLUGIN_IRC_SERVER         host:port, IPv6 host in brackets ({})
  PLUGIN_IRC_PASSWORD       server password, sent with PASS (none)
  PLUGIN_IRC_TIMEOUT        bound on the whole run: 90s, 5m, 1h30m ({})
  PLUGIN_IRC_TLS            TLS with certificate verification; false: plain TCP (true)
  PLUGIN_IRC_CA_FILE        PEM bundle trusted besides the system's roots (none)
  PLUGIN_IRC_TLS_CERT       client certificate, PEM (none)
  PLUGIN_IRC_TLS_KEY        its private key, PEM (the certificate file)
  PLUGIN_IRC_SASL_LOGIN     SASL PLAIN account (none: no SASL)
  PLUGIN_IRC_SASL_PASSWORD  SASL PLAIN password (none)
  PLUGIN_IRC_SASL_MECHANISM PLAIN or EXTERNAL (PLAIN when a login is set)
  PLUGIN_IRC_CHANNEL_KEY    key of +k channels: one for all, or one per channel (none)
  PLUGIN_IRC_NOTICE         post with NOTICE instead of PRIVMSG (false)
  PLUGIN_IRC_MULTILINE      each line of the message is its own message;
                            otherwise line breaks become blanks (false)
  PLUGIN_IRC_DEBUG          log every line sent and received, secrets masked (false)
Booleans: true/false, 1/0, yes/no, any case. Long lines are split to fit the
512-byte IRC line; several lines are paced ({} at once, then one per {}ms).

Exit status: 0 posted, confirmed by the server (a PING answered after the
message) and quit; 1 the notification failed (connection, TLS, SASL, a refused
join or message, time-out); 2 a missing or malformed setting.

Example:
  PLUGIN_IRC_SERVER=irc.libera.chat:6697 PLUGIN_IRC_CHANNEL='#builds' \
  PLUGIN_IRC_NICK=ci-bot PLUGIN_IRC_MSG='build 42 passed' irc-notify
)",
        kDefaultServer, kDefaultTimeout, kBurstLines, kLineInterval.count());
}

// Handles arguments, then settings, then runs notifyIRC under a watchdog; returns 0 on confirmed
// success, 1 on a failed notification and 2 on bad usage or settings.
int run(int argc, char** argv) {
    // Only the first argument is examined; any unknown one exits with status 2 before settings are
    // read.
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            writeLine(1, helpText());
            return 0;
        }
        if (a == "--version") {
            writeLine(1, versionText());
            return 0;
        }
        writeLine(1, "Error: unknown argument (try --help)");
        return 2;
    }

    // Unlike getEnv, this lookup has no fallback and returns empty values, which readSettings
    // treats as unset except for the password.
    auto parsed = readSettings([](const char* name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name)) return std::string(v);
        return std::nullopt;
    });
    if (auto* bad = std::get_if<SettingsError>(&parsed)) {
        // A missing required variable gets the panic-style report on stderr; other setting errors
        // go to stdout.
        if (!bad->missing.empty()) panicRequire(bad->missing);
        else writeLine(1, bad->message);
        return 2;
    }
    const Settings& s = std::get<Settings>(parsed);

    std::atomic<Phase> phase{Phase::Connecting};
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::optional<irc::Error> failure;
    // Set by configure and cleared by release, so the watchdog queries the connection only while
    // it exists.
    irc::Connection* current = nullptr;
    std::mutex currentMu;
    Options options;
    options.configure = [&](irc::Connection& c) {
        std::lock_guard lk(currentMu);
        current = &c;
    };
    options.release = [&] {
        std::lock_guard lk(currentMu);
        current = nullptr;
    };
    options.failed = [&](const irc::Error& e) {
        {
            std::lock_guard lk(m);
            failure = e;
        }
        cv.notify_all();
    };

    // The run is bounded: a server that never welcomes, never completes the
    // join or never closes must not hold the pipeline for ever. After a
    // refusal the server gets a short grace to close the link.
    std::thread watchdog([&] {
        auto deadline = std::chrono::steady_clock::now() + s.timeout;
        std::unique_lock lk(m);
        // Returns at once when notifyIRC finished in time; the predicate keeps spurious wakeups
        // from ending the wait early.
        if (cv.wait_until(lk, deadline, [&] { return finished || failure.has_value(); }) && finished) return;
        if (failure) {
            // A refusal 1s before a 90s deadline gets only that 1s; one early in the run gets the
            // full 2s.
            auto grace = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
            if (cv.wait_until(lk, grace, [&] { return finished; })) return;
            writeLine(1, "Error: " + failure->message);
            // _Exit skips the join and the destructors, since notifyIRC has not finished and may
            // still be blocked in the connection.
            std::_Exit(1);
        }
        // Reached at the deadline with no failure: the message names the phase and, when a
        // connection exists, its last error.
        std::string last;
        {
            std::lock_guard clk(currentMu);
            if (current)
                if (auto err = current->LastError()) last = "; last error: " + err->message;
        }
        writeLine(1, fmt::format("Error: no success within {} while {}{}", s.timeoutText, describe(phase.load()), last));
        std::_Exit(1);
    });

    auto err = notifyIRC(s, phase, options);
    {
        std::lock_guard lk(m);
        finished = true;
    }
    cv.notify_all();
    // finished is set before the join, so the watchdog returns through one of its waits instead of
    // exiting the process.
    watchdog.join();

    if (err) {
        writeLine(1, "Error: " + err->message);
        return 1;
    }
    // Success is reported on stderr with the library's timestamp.
    writeLine(2, irc::logTimestamp() + "Message sent successfully");
    return 0;
}

}  // namespace irc_notify
