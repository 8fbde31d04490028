// What a process holds, from /proc/self: threads, descriptors, memory. Used to
// show that a fault leaves nothing behind once its Connection is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace irc::test {

struct ProcSample {
    int threads = 0;  // entries of /proc/self/task
    int fds = 0;      // entries of /proc/self/fd (less the one used to list it)
    long rssKb = 0;   // VmRSS
    long hwmKb = 0;   // VmHWM
    std::string text() const;
};

ProcSample sampleProc();
int countThreads();
int countFds();
// A "Vm..." field of /proc/self/status in kB; -1 when absent.
long statusKb(const char* key);

// Polls until the thread count is at most `target` (a thread that was just
// joined may still be listed for a moment); returns the last count.
int waitThreadsAtMost(int target, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
int waitFdsAtMost(int target, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Polls `pred` every 2 ms until it holds or `timeout` has passed; its last value.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Samples VmRSS every few milliseconds on a thread of its own and keeps the peak.
class RssPeak {
public:
    RssPeak();
    ~RssPeak();
    RssPeak(const RssPeak&) = delete;
    RssPeak& operator=(const RssPeak&) = delete;
    long peakKb() const { return peak_.load(); }
    void stop();

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread t_;
};

// Waits for the thread and descriptor counts to fall back to `before`'s,
// prints the figures under `what` ("[fault] ..." on stdout) and expects no
// thread, no descriptor and at most the slack of resident memory left.
void expectReleased(const std::string& what, const ProcSample& before);

// True in builds with a sanitizer, whose shadow memory and quarantine make
// RSS figures meaningless as a bound.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// ASan's quarantine holds freed memory back by the hundred megabytes and
// lets it go in bursts: resident-set bounds mean nothing there (the figures
// are still printed).
constexpr bool kRssMeaningful =
#if defined(__SANITIZE_ADDRESS__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

// A time bound a test asserts, widened for the slower sanitizer builds.
constexpr std::chrono::milliseconds timeBound(std::chrono::milliseconds d) { return kSanitized ? d * 3 : d; }

// Memory a fault may add to the resident set (OpenSSL and the allocator warm
// up on first use); sanitizer builds keep shadow memory and quarantine.
constexpr long kRssSlackKb = kSanitized ? 64 * 1024 : 8 * 1024;

}  // namespace irc::test
