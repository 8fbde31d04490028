#include "irc/logger.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <poll.h>
#include <unistd.h>

namespace irc {

std::string logTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void StdLogger::Print(std::string_view text) {
    std::string line = logTimestamp();
    line.reserve(line.size() + text.size() + 1);
    line.append(text);
    if (text.empty() || text.back() != '\n') line.push_back('\n');

    // The lock keeps the retries of a partial write from interleaving with other lines.
    std::lock_guard lk(m_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(fd_, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking sink: wait for room rather than drop the rest of the line.
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return;  // nowhere to report a failing log sink
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace irc
