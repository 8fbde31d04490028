// The CI notifier: settings from PLUGIN_IRC_* variables, one notification.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "irc/connection.hpp"

namespace irc_notify {

inline constexpr std::string_view kDefaultServer = "irc.libera.chat:6697";
inline constexpr std::string_view kDefaultTimeout = "5m";

struct Settings {
    std::string server;
    std::string channel;
    std::string nick;
    std::string password;
    std::string message;
    std::chrono::nanoseconds timeout{std::chrono::minutes(5)};
};

// The variable's value when set and not empty, else `fallback` when not
// empty, else nothing: the caller stops with "require NAME".
std::optional<std::string> getEnv(const char* name, std::string_view fallback = {});

// A duration like "90s", "5m", "1h30m", "1.5h", "250ms" (units ns, us, µs, ms,
// s, m, h); nothing when malformed. A bare "0" is zero.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The name to verify the server's certificate against: the host part of
// "host:port", without the brackets of an IPv6 literal.
std::string tlsServerName(std::string_view server);

// Where a run stands, for the message of a run that times out.
enum class Phase { Connecting, WaitingForWelcome, WaitingForJoin, Quitting };
std::string_view describe(Phase phase);

// Hooks for tests: the connection is made by the notifier, and a test may
// adjust it (shorter delays, a logger) before it connects.
struct Options {
    std::function<void(irc::Connection&)> configure;
    // Called before the connection is destroyed.
    std::function<void()> release;
};

// Runs one notification: connect, register, join, post, quit. Returns the
// error that stopped it, or nothing once the session ended after QUIT.
irc::Status notifyIRC(const Settings& settings, std::atomic<Phase>& phase, const Options& options = {});

// The whole program: reads the settings, notifies, reports. Returns the exit
// status: 0 success, 1 failure, 2 a missing or malformed setting.
int run();

}  // namespace irc_notify
