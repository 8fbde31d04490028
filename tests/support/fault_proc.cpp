/*
 * Counts threads and descriptors from /proc/self directories and reads memory fields from
 * /proc/self/status. sampleProc bundles these into one snapshot. The wait functions poll until
 * counts fall back. expectReleased checks a later state against an earlier snapshot using gtest
 * expectations. RssPeak samples resident memory on its own thread until stop().
 */
#include "support/fault_proc.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace irc::test {

namespace {

// Skips names starting with '.', which removes "." and ".." from these numeric listings; -1 when
// the directory cannot be opened.
int countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace

int countThreads() { return countEntries("/proc/self/task"); }
// opendir holds a descriptor of its own while the directory is listed, and that descriptor shows
// in the count.
int countFds() { return countEntries("/proc/self/fd") - 1; }  // less the DIR's own descriptor

// The key must be followed directly by ':', so "VmRSS" does not match a longer field name. "VmRSS:
// 12345 kB" yields 12345; extraction stops at " kB".
long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t klen = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':') {
            std::istringstream v(line.substr(klen + 1));
            long kb = -1;
            v >> kb;
            return kb;
        }
    }
    return -1;
}

// The function-local static runs its initializer once per process, so only the first sample pays
// the join and the 20 ms sleep.
ProcSample sampleProc() {
    // A sanitizer runtime starts a helper thread of its own with the first
    // user thread: make sure it exists before anything is counted.
    static const bool warm = [] {
        std::thread([] {}).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
    }();
    (void)warm;
    ProcSample s;
    s.threads = countThreads();
    s.fds = countFds();
    s.rssKb = statusKb("VmRSS");
    s.hwmKb = statusKb("VmHWM");
    return s;
}

std::string ProcSample::text() const {
    std::ostringstream o;
    o << "threads=" << threads << " fds=" << fds << " rss=" << rssKb << "kB hwm=" << hwmKb << "kB";
    return o.str();
}

// Rechecks every 5 ms. On time-out the returned count can still exceed `target`, which lets the
// caller's expectation report it.
int waitThreadsAtMost(int target, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = countThreads();
    while (n > target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = countThreads();
    }
    return n;
}

int waitFdsAtMost(int target, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = countFds();
    while (n > target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = countFds();
    }
    return n;
}

// Threads and descriptors each get their own wait of up to two seconds, and the snapshot is taken
// after both waits. In a plain build, RSS going from 20000 kB to 27000 kB grows by 7000, under the
// 8192 kB slack, and passes.
void expectReleased(const std::string& what, const ProcSample& before) {
    int threads = waitThreadsAtMost(before.threads);
    int fds = waitFdsAtMost(before.fds);
    ProcSample after = sampleProc();
    std::printf("[fault] %-44s threads %d->%d fds %d->%d rss %ldkB->%ldkB\n", what.c_str(), before.threads,
                after.threads, before.fds, after.fds, before.rssKb, after.rssKb);
    std::fflush(stdout);
    EXPECT_EQ(threads, before.threads) << what << ": threads left behind";
    EXPECT_EQ(fds, before.fds) << what << ": descriptors left behind";
    if (kRssMeaningful) {
        EXPECT_LT(after.rssKb - before.rssKb, kRssSlackKb) << what << ": resident memory grew";
    }
}

// peak_ is seeded before the thread starts. 120000 samples at 5 ms each is 600 seconds. Only the
// sampler thread writes peak_ after this, so a load followed by a store keeps the maximum.
RssPeak::RssPeak() {
    peak_ = statusKb("VmRSS");
    t_ = std::thread([this] {
        // Bounded: at most ten minutes of samples even if stop() is forgotten.
        for (int i = 0; i < 120000 && !stop_.load(); ++i) {
            long kb = statusKb("VmRSS");
            if (kb > peak_.load()) peak_ = kb;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

// A second call finds t_ no longer joinable and only sets the flag again.
void RssPeak::stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
}

RssPeak::~RssPeak() { stop(); }

}  // namespace irc::test
