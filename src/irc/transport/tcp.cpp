// Plain TCP: the dialer and the stream over a non-blocking socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "irc/transport/net.hpp"
#include "irc/transport/stream.hpp"

namespace irc::transport {
namespace {

using detail::SockAddr;
using detail::UniqueFd;

// Milliseconds for poll(2) until `deadline`, rounded up so that a wake-up is
// never before the deadline; -1 without one.
int pollTimeout(Deadline deadline) {
    if (!deadline) return -1;
    auto left = *deadline - Clock::now();
    // A deadline that has passed polls with 0, a check without sleeping.
    if (left <= Clock::duration::zero()) return 0;
    // Rounds up, so 1.2 ms left gives 2 and poll never wakes before the deadline; the cap at 2^30
    // keeps a far deadline within int.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

// Adds 1 to the eventfd counter, which makes the descriptor readable for poll.
void signalEventFd(int fd) {
    std::uint64_t one = 1;
    // The counter cannot overflow in practice; a full counter is still readable.
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Reading resets the counter to zero; the descriptor is non-blocking, so a read when it is already
// zero just fails.
void drainEventFd(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

// Non-blocking so drainEventFd never sleeps. A failed eventfd gives an invalid UniqueFd, which
// dialTCP checks.
UniqueFd makeEventFd() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

enum class Wait { Ready, Interrupted, DeadlineChanged, TimedOut, Failed };

// Sleeps until `fd` is ready for `events`, the stream is interrupted, the
// deadline of this direction changes, or the deadline passes.
Wait waitFor(int fd, short events, int interruptFd, int wakeFd, Deadline deadline) {
    // When wakeFd is below zero, the third entry is left out of the poll set.
    pollfd fds[3] = {{fd, events, 0}, {interruptFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, wakeFd >= 0 ? 3 : 2, pollTimeout(deadline));
        if (rc < 0) {
            // After a signal, poll restarts with a timeout computed afresh from the deadline.
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        // Checked in priority order: an interrupt beats everything, a deadline change beats
        // readiness, and a timeout is reported only when nothing else fired.
        if (fds[1].revents != 0) return Wait::Interrupted;
        if (wakeFd >= 0 && fds[2].revents != 0) {
            // Drained so that the next wait does not wake at once for the same change.
            drainEventFd(wakeFd);
            return Wait::DeadlineChanged;
        }
        if (fds[0].revents != 0) return Wait::Ready;
        if (rc == 0) return Wait::TimedOut;
    }
}

// Each direction has its own deadline, wake eventfd and waiter count, while the interrupt flag and
// eventfd stop both. Deadlines are guarded by mu_; the other members are atomic or const.
class TcpStream final : public Stream {
public:
    TcpStream(UniqueFd fd, UniqueFd interruptFd, UniqueFd readWake, UniqueFd writeWake,
              std::string local, std::string remote)
        : fd_(std::move(fd)),
          interruptFd_(std::move(interruptFd)),
          readWake_(std::move(readWake)),
          writeWake_(std::move(writeWake)),
          remote_(std::move(remote)),
          readPrefix_("read tcp " + local + "->" + remote_ + ": "),
          writePrefix_("write tcp " + local + "->" + remote_ + ": ") {}

    Result<std::size_t> read(char* buf, std::size_t n) override {
        // A zero-length read returns 0 without touching the socket.
        if (n == 0) return std::size_t{0};
        for (;;) {
            // The flag and the deadline are checked before every attempt, so an interrupt or a
            // passed deadline fails the call even when data is waiting.
            if (interrupted_.load(std::memory_order_acquire)) return fail(readPrefix_, kClosed);
            Deadline dl = deadline(readDeadline_);
            if (dl && Clock::now() >= *dl) return fail(readPrefix_, kTimeout);
            ssize_t got = ::recv(fd_.get(), buf, n, 0);
            if (got > 0) return static_cast<std::size_t>(got);
            // recv returning 0 means the peer closed; it becomes the bare kEOF text, without the
            // prefix, which callers compare against.
            if (got == 0) return Error{std::string(kEOF)};
            int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return fail(readPrefix_, detail::errnoText(err));
            // Only EAGAIN leads to sleeping; after any kind of wake-up the loop checks again and
            // retries recv.
            if (auto e = wait(POLLIN, readWake_.get(), readDeadline_, readWaiters_, readPrefix_)) return *e;
        }
    }

    Status writeAll(std::string_view data) override {
        while (true) {
            if (interrupted_.load(std::memory_order_acquire)) return fail(writePrefix_, kClosed);
            Deadline dl = deadline(writeDeadline_);
            if (dl && Clock::now() >= *dl) return fail(writePrefix_, kTimeout);
            // Empty data still passes the interrupt and deadline checks before it succeeds.
            if (data.empty()) return std::nullopt;
            // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising
            // SIGPIPE.
            ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (sent >= 0) {
                // A partial send drops the bytes that went out and loops for the rest.
                data.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return fail(writePrefix_, detail::errnoText(err));
            if (auto e = wait(POLLOUT, writeWake_.get(), writeDeadline_, writeWaiters_, writePrefix_)) return *e;
        }
    }

    void setReadDeadline(Deadline d) override { setDeadline(readDeadline_, d, readWaiters_, readWake_.get()); }
    void setWriteDeadline(Deadline d) override { setDeadline(writeDeadline_, d, writeWaiters_, writeWake_.get()); }

    void interrupt() override {
        // exchange lets only the first call write the eventfd.
        if (!interrupted_.exchange(true, std::memory_order_acq_rel)) signalEventFd(interruptFd_.get());
    }

    std::string remoteAddress() const override { return remote_; }

private:
    static Error fail(const std::string& prefix, std::string_view what) {
        return Error{prefix + std::string(what)};
    }

    // Copies the deadline under mu_, because a setter may change it from another thread.
    Deadline deadline(const Deadline& which) const {
        std::lock_guard lk(mu_);
        return which;
    }

    void setDeadline(Deadline& which, Deadline d, std::atomic<int>& waiters, int wakeFd) {
        {
            std::lock_guard lk(mu_);
            which = d;
        }
        // A call already asleep in poll must see the new deadline. The reader
        // sets a deadline for every line, so the wake-up (a syscall) is only
        // paid when somebody really sleeps.
        if (waiters.load() > 0) signalEventFd(wakeFd);
    }

    // Empty when the caller should retry the I/O; otherwise the call's error.
    std::optional<Error> wait(short events, int wakeFd, const Deadline& which, std::atomic<int>& waiters,
                              const std::string& prefix) {
        // Registered before the deadline is read: a setter that sees no
        // waiter has stored its deadline before we read it.
        waiters.fetch_add(1);
        // The deadline is read once, after registering as a waiter; a later change reaches this
        // sleep through wakeFd.
        Wait result = waitFor(fd_.get(), events, interruptFd_.get(), wakeFd, deadline(which));
        waiters.fetch_sub(1);
        switch (result) {
            case Wait::Ready:
            case Wait::DeadlineChanged:
            case Wait::TimedOut:  // the loop re-checks the deadline
                return std::nullopt;
            case Wait::Interrupted:
                return fail(prefix, kClosed);
            case Wait::Failed:
                return fail(prefix, "poll: " + detail::errnoText(errno));
        }
        return std::nullopt;
    }

    UniqueFd fd_;
    UniqueFd interruptFd_;  // written once by interrupt(), never drained: stays readable
    UniqueFd readWake_;     // signalled when the read deadline changes
    UniqueFd writeWake_;    // signalled when the write deadline changes
    std::atomic<bool> interrupted_{false};
    std::atomic<int> readWaiters_{0};
    std::atomic<int> writeWaiters_{0};

    mutable std::mutex mu_;
    Deadline readDeadline_;
    Deadline writeDeadline_;

    const std::string remote_;
    const std::string readPrefix_;
    const std::string writePrefix_;
};

// If getsockname fails, an empty SockAddr is returned; it is used only for the text of the
// stream's error prefixes.
SockAddr localAddressOf(int fd) {
    SockAddr a;
    a.length = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) a = SockAddr{};
    return a;
}

// Outcome of one connect: either a connected socket or an error.
struct Attempt {
    UniqueFd fd;
    std::optional<Error> error;
};

// One connect, bounded by `deadline`.
Attempt connectOne(const SockAddr& target, const std::optional<detail::IPAddress>& localIP,
                   Deadline deadline) {
    const std::string prefix = "dial tcp " + detail::formatSockAddr(target) + ": ";
    auto sysFail = [&](std::string_view op, int err) {
        return Attempt{UniqueFd{}, Error{prefix + std::string(op) + ": " + detail::errnoText(err)}};
    };
    // Non-blocking from creation, so connect returns at once and the wait is bounded by poll.
    UniqueFd fd(::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) return sysFail("socket", errno);
    int one = 1;
    // Lines are small and interactive: send them without Nagle's delay.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (localIP) {
        // Port 0 lets the system choose the local port.
        SockAddr local = detail::toSockAddr(*localIP, 0);
        if (::bind(fd.get(), local.get(), local.length) != 0) return sysFail("bind", errno);
    }
    if (::connect(fd.get(), target.get(), target.length) != 0) {
        int err = errno;
        // EINTR is handled like EINPROGRESS: the connect goes on in the background and is awaited
        // the same way.
        if (err != EINPROGRESS && err != EINTR) return sysFail("connect", err);
        pollfd p{fd.get(), POLLOUT, 0};
        for (;;) {
            int rc = ::poll(&p, 1, pollTimeout(deadline));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return sysFail("poll", errno);
            // Writability ends the wait whether the connect worked or failed; SO_ERROR tells
            // which.
            if (rc > 0) break;
            // A zero from poll counts as a timeout only once the deadline has really passed;
            // otherwise it polls again.
            if (deadline && Clock::now() >= *deadline)
                return Attempt{UniqueFd{}, Error{prefix + std::string(kTimeout)}};
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return sysFail("connect", errno);
        if (soErr != 0) return sysFail("connect", soErr);
    }
    return Attempt{std::move(fd), std::nullopt};
}

// Each remaining address gets an equal share of the time left, but at least
// 2 s, so that one black-holed address does not use up the whole time-out.
Deadline attemptDeadline(Deadline overall, std::size_t remaining) {
    // Without an overall deadline, single attempts have none either.
    if (!overall) return overall;
    auto now = Clock::now();
    auto left = *overall - now;
    // The last address, or a time-out already used up, gets the overall deadline itself.
    if (remaining <= 1 || left <= Clock::duration::zero()) return overall;
    // For example, 30 s left and 3 addresses give this try 10 s, while 3 s left and 3 addresses
    // give 1 s, raised to 2 s; either way the result never passes the overall deadline.
    auto share = left / static_cast<long>(remaining);
    share = std::max<Clock::duration>(share, std::chrono::seconds(2));
    return std::min(*overall, now + share);
}

}  // namespace

Result<std::unique_ptr<Stream>> dialTCP(std::string_view host, std::string_view port,
                                        const DialOptions& opts) {
    // A timeout of zero or less leaves `overall` empty, so resolving and connecting are unbounded.
    Deadline overall;
    if (opts.timeout > std::chrono::nanoseconds::zero())
        overall = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.timeout);

    auto addrs = detail::resolve(host, port, overall);
    if (!addrs) return Error{"dial tcp: " + addrs.error().message};

    // An unparsable local address is ignored on purpose: it is a hint.
    std::optional<detail::IPAddress> localIP = detail::parseIP(opts.localIP);
    std::vector<SockAddr> targets;
    for (const auto& a : addrs.value()) {
        // With a local address set, only targets of its family are kept, because binding to the
        // other family would fail.
        if (!localIP || (localIP->v6 ? AF_INET6 : AF_INET) == a.family()) targets.push_back(a);
    }
    if (targets.empty()) {
        return Error{"dial tcp " + detail::joinHostPort(host, port) +
                     ": no address of the local address's family (" + opts.localIP + ")"};
    }

    std::optional<Error> firstError;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Once the overall deadline has passed, the remaining addresses are not tried.
        if (overall && Clock::now() >= *overall) {
            if (!firstError)
                firstError = Error{"dial tcp " + detail::formatSockAddr(targets[i]) + ": " +
                                   std::string(kTimeout)};
            break;
        }
        // `remaining` counts this address too, so the time left is shared among targets.size() - i
        // tries.
        Attempt at = connectOne(targets[i], localIP, attemptDeadline(overall, targets.size() - i));
        if (at.error) {
            // Only the first error is kept; it is what gets reported if no address connects.
            if (!firstError) firstError = std::move(at.error);
            continue;
        }
        // Each stream needs three eventfds: interrupt, read wake-up and write wake-up.
        UniqueFd intr = makeEventFd(), rw = makeEventFd(), ww = makeEventFd();
        // This failure drops the connected socket and returns at once, without trying further
        // addresses.
        if (!intr.valid() || !rw.valid() || !ww.valid())
            return Error{"dial tcp: eventfd: " + detail::errnoText(errno)};
        std::string local = detail::formatSockAddr(localAddressOf(at.fd.get()));
        std::string remote = detail::formatSockAddr(targets[i]);
        return std::unique_ptr<Stream>(std::make_unique<TcpStream>(
            std::move(at.fd), std::move(intr), std::move(rw), std::move(ww), std::move(local),
            std::move(remote)));
    }
    // targets is non-empty and every pass of the loop either returns or sets firstError first, so
    // firstError always holds a value here.
    return *firstError;
}

}  // namespace irc::transport
