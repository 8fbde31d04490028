// The CI notifier: settings from PLUGIN_IRC_* variables, one notification.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "irc/connection.hpp"

namespace irc_notify {

inline constexpr std::string_view kDefaultServer = "irc.libera.chat:6697";
inline constexpr std::string_view kDefaultTimeout = "5m";

// Line pacing: the first kBurstLines lines go out at once, then one line per
// kLineInterval, so that servers' flood protection (ngIRCd's command
// penalties, InspIRCd's fake lag) never disconnects the notifier.
inline constexpr std::size_t kBurstLines = 4;
inline constexpr std::chrono::milliseconds kLineInterval{1100};

struct Settings {
    std::string server;
    std::string channel;                // as given: one channel or several, comma-separated
    std::string nick;
    std::string password;
    std::string message;
    std::chrono::nanoseconds timeout{std::chrono::minutes(5)};
    std::string timeoutText{kDefaultTimeout};

    // Optional settings; the defaults keep the original behaviour.
    bool tls = true;
    std::string caFile;                 // extra trusted CA bundle
    std::string certFile, keyFile;      // client certificate and key
    std::string saslMechanism;          // "", "PLAIN" or "EXTERNAL"
    std::string saslLogin, saslPassword;
    std::vector<std::string> channels;  // `channel` split at commas
    std::vector<std::string> keys;      // one per channel, empty for none
    bool notice = false;
    bool multiline = false;
    bool debug = false;
};

// A setting that stops the run before any connection: `missing` names a
// required variable ("panic: require NAME"), else `message` is the whole
// "Error: ..." line. Both exit with status 2.
struct SettingsError {
    std::string missing;
    std::string message;
};

// Reads and checks every setting through `lookup` (the environment in the
// program, a table in tests). Values are never echoed in error texts.
using Lookup = std::function<std::optional<std::string>(const char*)>;
std::variant<Settings, SettingsError> readSettings(const Lookup& lookup);

// The variable's value when set and not empty, else `fallback` when not
// empty, else nothing: the caller stops with "require NAME".
std::optional<std::string> getEnv(const char* name, std::string_view fallback = {});

// A duration like "90s", "5m", "1h30m", "1.5h", "250ms" (units ns, us, µs, ms,
// s, m, h); nothing when malformed. A bare "0" is zero.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// true/false/1/0/yes/no, any case; nothing otherwise.
std::optional<bool> parseBool(std::string_view text);

// The name to verify the server's certificate against: the host part of
// "host:port", without the brackets of an IPv6 literal.
std::string tlsServerName(std::string_view server);

// Bytes of text that fit in one "COMMAND target :text" line as other clients
// receive it: 512 bytes with CR LF and the prefix the server adds, budgeted as
// ":" nick "!~" user "@" + a 63-byte host + " ". Zero when nothing fits.
std::size_t textBudget(std::string_view command, std::string_view nick, std::string_view user,
                       std::string_view target);

// Splits one line of text into pieces of at most `budget` bytes, cut at UTF-8
// character boundaries, at the last blank of a piece where there is one (that
// blank is dropped). Never returns an empty piece for a non-empty text.
std::vector<std::string> splitText(std::string_view text, std::size_t budget);

// The lines to post: CR and LF become blanks, or with `multiline` each line of
// the message is its own (empty lines are skipped); then each is split to the
// budget.
std::vector<std::string> messageLines(std::string_view message, bool multiline, std::size_t budget);

// Where a run stands, for the message of a run that times out.
enum class Phase { Connecting, WaitingForWelcome, WaitingForJoin, Confirming, Quitting };
std::string_view describe(Phase phase);

// Hooks for tests: the connection is made by the notifier, and a test may
// adjust it (shorter delays, a logger) before it connects.
struct Options {
    std::function<void(irc::Connection&)> configure;
    // Called before the connection is destroyed.
    std::function<void()> release;
    // Called once when the server refused something (join, message, the
    // registration): the run is failing and the session is being ended.
    std::function<void(const irc::Error&)> failed;
    // Pause between paced lines (tests shorten it).
    std::chrono::milliseconds lineInterval = kLineInterval;
};

// Runs one notification: connect, register, join, post, confirm with a PING
// (its PONG proves the server processed the lines), quit. A session that ends
// before the confirmation is reconnected and posts again. Returns the error
// that stopped it, or nothing once every channel's post was confirmed and
// the session ended after QUIT.
irc::Status notifyIRC(const Settings& settings, std::atomic<Phase>& phase, const Options& options = {});

// The text of --help and of --version.
std::string helpText();
std::string versionText();

// The whole program: reads the settings, notifies, reports. Returns the exit
// status: 0 success, 1 failure, 2 a missing or malformed setting.
int run(int argc = 0, char** argv = nullptr);

}  // namespace irc_notify
