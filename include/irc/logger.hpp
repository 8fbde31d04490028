// Where the library writes its log lines.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

namespace irc {

// A sink for whole log lines. Implementations must be thread-safe: every
// thread of a connection logs through the same logger.
class Logger {
public:
    virtual ~Logger() = default;
    // `text` is one message; it may or may not end in a line feed.
    virtual void Print(std::string_view text) = 0;
};

// Writes each message as one line, headed by the local date and time
// ("2006/01/02 15:04:05 "), with a line feed added when the text lacks one.
// One write(2) per line under a lock, so lines from threads never interleave.
class StdLogger final : public Logger {
public:
    explicit StdLogger(int fd = 1) : fd_(fd) {}
    void Print(std::string_view text) override;

private:
    int fd_;
    std::mutex m_;
};

// Formats the local-time header, "YYYY/MM/DD HH:MM:SS ".
std::string logTimestamp();

}  // namespace irc
