#include "notify/notify.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace irc_notify {

namespace {

// Whole lines with one write each: the library logs to the same descriptor
// from its own threads.
void writeLine(int fd, std::string_view text) {
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void panicRequire(const char* name) {
    writeLine(2, fmt::format("panic: require {}\n\ncall trace:\n\tirc_notify::getEnv(\"{}\")\n\t"
                             "irc_notify::readSettings()\n\tirc_notify::run()\n\tmain()",
                             name, name));
    std::_Exit(2);
}

}  // namespace

std::optional<std::string> getEnv(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
    if (!fallback.empty()) return std::string(fallback);
    return std::nullopt;
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return std::nullopt;
    long double total = 0;
    while (!s.empty()) {
        std::size_t i = 0;
        long double value = 0;
        bool digits = false;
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
        if (!digits) return std::nullopt;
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
        if (total > 9.2e18L) return std::nullopt;  // beyond what a duration holds
        s.remove_prefix(u);
    }
    auto ns = static_cast<std::int64_t>(std::llround(static_cast<double>(total)));
    return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string tlsServerName(std::string_view server) {
    if (!server.empty() && server[0] == '[') {
        auto close = server.find(']');
        if (close != std::string_view::npos) return std::string(server.substr(1, close - 1));
    }
    return std::string(server.substr(0, server.find(':')));
}

std::string_view describe(Phase phase) {
    switch (phase) {
        case Phase::Connecting: return "connecting";
        case Phase::WaitingForWelcome: return "waiting for the welcome";
        case Phase::WaitingForJoin: return "waiting for the join to complete";
        case Phase::Quitting: return "waiting for the server to close the connection after QUIT";
    }
    return "running";
}

irc::Status notifyIRC(const Settings& s, std::atomic<Phase>& phase, const Options& options) {
    auto conn = irc::IRC(s.nick, s.nick);
    if (!conn) return irc::Error{"Failed to create IRC connection"};
    if (!s.password.empty()) conn->Password = s.password;
    conn->UseTLS = true;
    conn->TLSConfig = std::make_shared<irc::TLSConfig>();
    conn->TLSConfig->ServerName = tlsServerName(s.server);

    irc::Connection* c = conn.get();
    conn->AddCallback(
        "001",
        [c, &s, &phase](irc::Event*) {
            phase = Phase::WaitingForJoin;
            writeLine(1, "Joining IRC channel: " + s.channel);
            c->Join(s.channel);
        },
        "notify.join");
    conn->AddCallback(
        "366",
        [c, &s, &phase](irc::Event*) {
            writeLine(1, "Posting on the IRC channel...");
            c->Privmsg(s.channel, s.message);
            phase = Phase::Quitting;
            c->Quit();
        },
        "notify.post");
    if (options.configure) options.configure(*conn);
    struct Release {
        const Options& o;
        ~Release() {
            if (o.release) o.release();
        }
    } release{options};

    phase = Phase::Connecting;
    if (auto err = conn->Connect(s.server)) return err;
    Phase expected = Phase::Connecting;
    phase.compare_exchange_strong(expected, Phase::WaitingForWelcome);
    conn->Loop();
    conn->Quit();
    return std::nullopt;
}

int run() {
    Settings s;
    s.server = *getEnv("PLUGIN_IRC_SERVER", kDefaultServer);
    auto require = [](const char* name) {
        auto v = getEnv(name);
        if (!v) panicRequire(name);
        return *v;
    };
    s.channel = require("PLUGIN_IRC_CHANNEL");
    s.nick = require("PLUGIN_IRC_NICK");
    if (const char* pw = std::getenv("PLUGIN_IRC_PASSWORD")) s.password = pw;
    s.message = require("PLUGIN_IRC_MSG");
    std::string timeoutText = *getEnv("PLUGIN_IRC_TIMEOUT", kDefaultTimeout);
    auto timeout = parseDuration(timeoutText);
    if (!timeout || timeout->count() <= 0) {
        // The value itself is not echoed: settings may carry secrets by mistake.
        writeLine(1, "Error: PLUGIN_IRC_TIMEOUT is not a positive duration such as \"90s\" or \"5m\"");
        return 2;
    }
    s.timeout = *timeout;

    std::atomic<Phase> phase{Phase::Connecting};
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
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

    // The run is bounded: a server that never welcomes, never completes the
    // join or never closes must not hold the pipeline for ever.
    std::thread watchdog([&] {
        std::unique_lock lk(m);
        if (cv.wait_for(lk, s.timeout, [&] { return finished; })) return;
        std::string last;
        {
            std::lock_guard clk(currentMu);
            if (current)
                if (auto err = current->LastError()) last = "; last error: " + err->message;
        }
        writeLine(1, fmt::format("Error: no success within {} while {}{}", timeoutText, describe(phase.load()), last));
        std::_Exit(1);
    });

    auto err = notifyIRC(s, phase, options);
    {
        std::lock_guard lk(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();

    if (err) {
        writeLine(1, "Error: " + err->message);
        return 1;
    }
    writeLine(2, irc::logTimestamp() + "Message sent successfully");
    return 0;
}

}  // namespace irc_notify
