// The protocol handling every connection does by itself.
#include <charconv>
#include <chrono>
#include <ctime>

#include "irc/connection.hpp"
#include "irc/session/session.hpp"

namespace irc {

namespace {

// Taken once, during static initialisation; the m= part of ctcpTimeText counts up from here.
const auto kProcessStart = std::chrono::steady_clock::now();

// Reads a signed decimal; garbage counts as 0, overflow as the nearest limit.
std::int64_t parseNanos(std::string_view s) {
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Only one leading sign is consumed, so "" and "-" both leave no digits and yield 0.
    if (digits.empty()) return 0;
    // Every byte is checked before any is used, so "12x" yields 0, not 12.
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    std::int64_t v = 0;
    for (char c : digits) {
        int d = c - '0';
        if (!neg) {
            // Overflow is tested before the multiply. For 9223372036854775808, the last step has v
            // = 922337203685477580, which is above (INT64_MAX - 8) / 10 = 922337203685477579, so
            // the result is INT64_MAX.
            if (v > (INT64_MAX - d) / 10) return INT64_MAX;
            v = v * 10 + d;
        } else {
            if (v < (INT64_MIN + d) / 10) return INT64_MIN;
            // Negative input accumulates downward, so INT64_MIN can be reached without a positive
            // intermediate that overflows.
            v = v * 10 - d;
        }
    }
    return v;
}

std::int64_t wallNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The local time as "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000001".
std::string ctcpTimeText() {
    auto now = std::chrono::system_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    // Division truncates toward zero, so before the epoch the remainder is negative. Borrowing one
    // second brings frac into 0..999999999: ns = -1 gives secs -1 and frac 999999999.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        // The fraction is padded to nine digits, then trailing zeros are stripped, so 120000000
        // prints as .12; an exact second prints no fraction.
        std::string f = fmt::format("{:09}", frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    // tm_gmtoff is in seconds east of UTC: 19800 gives +0530, and -12600 gives -0330.
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::string offset = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
    std::string zone = tm.tm_zone ? tm.tm_zone : "";
    // Zones without an abbreviation show up as a numeric name like "+03".
    if (zone.empty() || zone[0] == '+' || zone[0] == '-') zone = offset;
    // The elapsed steady time since kProcessStart is split into whole seconds and nine nanosecond
    // digits, so 1.5 s prints as m=+1.500000000.
    auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kProcessStart)
                    .count();
    out += fmt::format(" {} {} m={}{}.{:09}", offset, zone, mono < 0 ? '-' : '+', std::abs(mono) / 1'000'000'000,
                       std::abs(mono) % 1'000'000'000);
    return out;
}

// Nicks longer than eight characters grow at the front instead of the end: "alice" becomes
// "alice_", but "longnick9" becomes "_longnick9". The nick-error handlers call this with mu_ held.
void Connection::modifyNick() {
    if (nickcurrent_.size() > 8) nickcurrent_ = "_" + nickcurrent_;
    else nickcurrent_ += "_";
}

void Connection::setupCallbacks() {
    events_.clear();
    tableChangedLocked();
    // The names appear in time-out log lines.
    AddCallback("PING", [this](Event* e) { SendRaw("PONG :" + e->Message()); }, "irc.pingHandler");
    AddCallback(
        "CTCP_VERSION",
        [this](Event* e) { SendRaw(fmt::format("NOTICE {} :\x01VERSION {}\x01", e->Nick, Version)); },
        "irc.ctcpVersionHandler");
    AddCallback(
        "CTCP_USERINFO",
        [this](Event* e) { SendRaw(fmt::format("NOTICE {} :\x01USERINFO {}\x01", e->Nick, user_)); },
        "irc.ctcpUserInfoHandler");
    AddCallback(
        "CTCP_CLIENTINFO",
        [this](Event* e) {
            // The listed subcommands are the five CTCP requests that get handlers in this
            // function.
            SendRaw(fmt::format("NOTICE {} :\x01" "CLIENTINFO PING VERSION TIME USERINFO CLIENTINFO\x01", e->Nick));
        },
        "irc.ctcpClientInfoHandler");
    AddCallback(
        "CTCP_TIME",
        [this](Event* e) { SendRaw(fmt::format("NOTICE {} :\x01TIME {}\x01", e->Nick, ctcpTimeText())); },
        "irc.ctcpTimeHandler");
    AddCallback(
        "CTCP_PING", [this](Event* e) { SendRaw(fmt::format("NOTICE {} :\x01{}\x01", e->Nick, e->Message())); },
        "irc.ctcpPingHandler");

    // While registering, a refused nick makes us propose the next variant.
    auto nickError = [this](bool err432) {
        // Each call builds a handler fixed to one mode. With err432 set, the handler prefixes
        // "Err"; otherwise it applies modifyNick. Starting from nick_ "bob", a 432 gives "Errbob"
        // and a 433 gives "bob_".
        return [this, err432](Event*) {
            std::lock_guard lk(mu_);
            // Once the 001 handler has set fullyConnected_, refusals no longer lead to new NICK
            // proposals.
            if (fullyConnected_) return;
            if (nickcurrent_.empty()) nickcurrent_ = nick_;
            if (err432) nickcurrent_ = "Err" + nickcurrent_;
            else modifyNick();
            // Queued with the lock held, so no other nick change interleaves.
            SendRaw("NICK " + nickcurrent_);
        };
    };
    AddCallback("433", nickError(false), "irc.nickInUseHandler");
    AddCallback("437", nickError(false), "irc.nickUnavailableHandler");
    AddCallback("431", nickError(false), "irc.noNickHandler");
    AddCallback("432", nickError(true), "irc.erroneousNickHandler");
    AddCallback("436", nickError(false), "irc.nickCollisionHandler");
    AddCallback("484", [this](Event*) { std::lock_guard lk(mu_); }, "irc.restrictedHandler");
    AddCallback(
        "PONG",
        [this](Event* e) {
            if (!Debug) return;
            // Lag is the wall clock now minus the nanosecond count carried in the PONG. A value
            // 1.5e9 ns behind now logs "Lag: 1.500 s"; unparsable text counts as 0.
            double lag = static_cast<double>(wallNanos() - parseNanos(e->Message())) / 1e9;
            log(fmt::format("Lag: {:.3f} s\n", lag));
        },
        "irc.pongHandler");
    AddCallback(
        "NICK",
        [this](Event* e) {
            std::lock_guard lk(mu_);
            // Only a rename whose old nick equals nick_ updates nickcurrent_, setting it to the
            // new nick carried in the last argument.
            if (e->Nick == nick_) nickcurrent_ = e->Message();
        },
        "irc.nickHandler");
    AddCallback(
        "001",
        [this](Event* e) {
            std::lock_guard lk(mu_);
            // A welcome without arguments still ends registration; the nick stays as it was.
            if (!e->Arguments.empty()) nickcurrent_ = e->Arguments.front();
            // Set under mu_, which the nick-error handlers also take, so once this runs they stop
            // proposing nicks.
            fullyConnected_ = true;
            // The welcomed flag is set only when session() returns a session.
            if (auto s = session()) s->welcomed = true;
        },
        "irc.welcomeHandler");
}

}  // namespace irc
