/*
 * Checks irc::logTimestamp and irc::StdLogger::Print by capturing what the logger writes to a
 * pipe. A PipeReader owns the pipe and a thread that drains its read end into a string. A test
 * passes fd() to a StdLogger and lets the logger go out of scope, then calls finish() to close the
 * write end, join the thread and collect the bytes. Stamps are compared with stampOf for every
 * second between clock readings taken before and after the call, so crossing a second boundary
 * mid-test still matches.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "irc/logger.hpp"

namespace {

// True when `s` starts with "dddd/dd/dd dd:dd:dd " (d a digit).
bool startsWithStamp(std::string_view s) {
    // Twenty bytes: nineteen for the date and time plus the trailing blank; a shorter string fails
    // before any byte is examined.
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (s.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A 'd' position accepts any digit, and every other position needs the exact byte, so a
        // '-' where '/' is expected fails.
        const bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// Formats t the way a stamp should look, in local time: nineteen bytes of date and time plus a
// blank, twenty in all, well inside the 64-byte buffer.
std::string stampOf(std::time_t t) {
    std::tm tm{};
    // localtime_r fills this caller-owned tm, so concurrent callers do not share the static result
    // that localtime uses.
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

// A pipe whose read end is drained by a thread, so writers never block on it.
class PipeReader {
public:
    // startDelay postpones the first read, so writes can fill the pipe's buffer before anything
    // drains it.
    explicit PipeReader(std::chrono::milliseconds startDelay = std::chrono::milliseconds(0))
        : delay_(startDelay) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        rd_ = fds[0];
        wr_ = fds[1];
        ::signal(SIGPIPE, SIG_IGN);  // if the reader gives up, writers must fail, not kill the process
        // The thread starts only after rd_, wr_ and delay_ are set, so drain sees their final
        // values.
        thread_ = std::thread([this] { drain(); });
    }
    // Closing the write end first gives the drain thread end-of-file, so the join returns; after
    // finish() the thread is no longer joinable and the close does nothing.
    ~PipeReader() {
        closeWriter();
        if (thread_.joinable()) thread_.join();
    }
    int fd() const { return wr_; }
    // Closes the write end and returns everything written.
    std::string finish() {
        // The join is unchecked, so finish may be called only once (a second join throws
        // std::system_error); data_ is read only after the drain thread has stopped writing it.
        closeWriter();
        thread_.join();
        return data_;
    }

private:
    void closeWriter() {
        // Resetting wr_ to -1 lets finish and the destructor both call this while the descriptor
        // is closed only once.
        if (wr_ >= 0) ::close(wr_);
        wr_ = -1;
    }
    void drain() {
        std::this_thread::sleep_for(delay_);
        char buf[8192];
        for (;;) {
            pollfd p{rd_, POLLIN, 0};
            // A writer silent for 20 s means a hang: give up rather than block the suite.
            if (::poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = ::read(rd_, buf, sizeof buf);
            // Zero means end of file, with every write end closed; a negative count is a read
            // error and also ends the drain.
            if (n <= 0) break;
            data_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(rd_);  // unblocks a writer stuck on a full pipe
    }
    std::chrono::milliseconds delay_;
    int rd_ = -1, wr_ = -1;
    std::string data_;
    std::thread thread_;
};

// Splits at each '\n' and drops it; a final line feed adds no empty element, but two in a row do,
// so "a\n\nb\n" gives {"a", "", "b"} and "" gives an empty vector.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        const auto nl = s.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(Logger, TimestampFormat) {
    const std::time_t before = std::time(nullptr);
    const std::string got = irc::logTimestamp();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(got.size(), 20u) << got;
    EXPECT_TRUE(startsWithStamp(got)) << got;
    bool matched = false;
    // A call that straddles a second boundary still matches one of the seconds tried.
    for (std::time_t t = before; t <= after && !matched; ++t) matched = got == stampOf(t);
    EXPECT_TRUE(matched) << got << " vs " << stampOf(before);
}

struct PrintCase {
    const char* name;
    std::string text;
    std::string wantBody;  // what follows the timestamp
};

// Print must prefix the stamp and add a line feed only when the text lacks one at its end; a
// trailing '\r' is not a line end, and extra trailing line feeds are kept.
TEST(Logger, PrintAddsStampAndOneLineFeed) {
    const PrintCase cases[] = {
        {"plain", "hello", "hello\n"},
        {"already ends in lf", "done\n", "done\n"},
        {"empty", "", "\n"},
        {"inner lf kept", "a\nb", "a\nb\n"},
        {"only lf", "\n", "\n"},
        {"two trailing lfs kept", "x\n\n", "x\n\n"},
        {"cr before end", "x\r", "x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeReader pipe;
        const std::time_t before = std::time(nullptr);
        {
            irc::StdLogger log(pipe.fd());
            log.Print(c.text);
        }
        const std::time_t after = std::time(nullptr);
        const std::string out = pipe.finish();
        ASSERT_GE(out.size(), 20u);
        bool matched = false;
        for (std::time_t t = before; t <= after && !matched; ++t) matched = out == stampOf(t) + c.wantBody;
        EXPECT_TRUE(matched) << testing::PrintToString(out);
    }
}

TEST(Logger, LineLargerThanThePipeArrivesWhole) {
    // 256 KiB is beyond a pipe's buffer; on a non-blocking pipe whose reader
    // starts late, write(2) returns a short count and then EAGAIN.
    PipeReader pipe(std::chrono::milliseconds(100));
    // Only the write end is made non-blocking; fcntl(F_SETFL) returns 0 on success.
    ASSERT_EQ(::fcntl(pipe.fd(), F_SETFL, ::fcntl(pipe.fd(), F_GETFL) | O_NONBLOCK), 0);
    const std::string big(256 * 1024, 'q');
    // A temporary logger, destroyed at the end of this statement, before finish is called.
    irc::StdLogger(pipe.fd()).Print(big);
    const std::string out = pipe.finish();
    // 20 stamp bytes, the 262144 payload bytes and one added line feed.
    ASSERT_EQ(out.size(), 20 + big.size() + 1);
    EXPECT_TRUE(startsWithStamp(out));
    EXPECT_EQ(out.substr(20), big + "\n");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    PipeReader pipe;
    {
        irc::StdLogger log(pipe.fd());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    // Sizes up to ~9000 bytes so some lines exceed PIPE_BUF.
                    const std::size_t len = static_cast<std::size_t>((i * 977 + t * 131) % 9000);
                    // Each line reads "T<thread> <counter> " followed by len copies of one letter
                    // per thread; for t = 1, i = 2 the length is (1954 + 131) % 9000 = 2085.
                    log.Print("T" + std::to_string(t) + " " + std::to_string(i) + " " +
                              std::string(len, static_cast<char>('a' + t)));
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    const auto lines = splitLines(pipe.finish());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<int, int> next;
    for (const auto& l : lines) {
        ASSERT_TRUE(startsWithStamp(l)) << l.substr(0, 80);
        int t = -1, i = -1, used = 0;
        // Parsing starts after the 20-byte stamp; %n records the bytes the tag used, including the
        // blank after the counter, and is not counted in the result of 2.
        ASSERT_EQ(std::sscanf(l.c_str() + 20, "T%d %d %n", &t, &i, &used), 2) << l.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads) << l.substr(0, 80);
        // std::map::operator[] starts each thread's expected counter at 0, so every thread's lines
        // must arrive in order with none missing.
        ASSERT_EQ(i, next[t]) << "lines of one thread out of order or lost";
        next[t] = i + 1;
        const std::size_t len = static_cast<std::size_t>((i * 977 + t * 131) % 9000);
        ASSERT_EQ(l.substr(20 + static_cast<std::size_t>(used)), std::string(len, static_cast<char>('a' + t)));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
