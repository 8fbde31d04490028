// The TCP dialer and stream: addresses, errors, deadlines, interrupt, descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "irc/transport/stream.hpp"
#include "support/transport_test_net.hpp"

namespace irc::transport {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::TestListener;

// Exercises the TCP dialer and its Stream against real loopback sockets. Each test opens a
// TestListener, dials it with dialTCP through the helpers here, then drives the client Stream
// while reading and writing the accepted server descriptor directly. The helpers build dial
// options with a timeout, pair the dialed client with the accepted server end, and read either one
// call's worth of data or an exact byte count. Tests check exact error texts, timing windows for
// deadlines and interrupt, reads and writes across threads, and the descriptor flags the dialer
// sets, using /proc/self/fd to see which descriptors a dial opens and the destructor closes.
DialOptions quickDial(std::chrono::milliseconds timeout = 5000ms) {
    DialOptions o;
    o.timeout = timeout;
    return o;
}

// Holds both ends of one loopback connection; both members are empty when the dial failed, so
// tests check client before using either.
struct Connected {
    std::unique_ptr<Stream> client;
    Fd server;
};

// Dials the listener and accepts the matching server end. A failed dial records a non-fatal
// failure and returns an empty pair, because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Connected connectTo(TestListener& l, const std::string& host = "127.0.0.1", DialOptions opts = quickDial()) {
    auto s = dialTCP(host, l.portText(), opts);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    if (!s.ok()) return {};
    // Accept runs after the dial has returned, which works because the kernel completes the
    // handshake into the listen backlog before accept is called.
    Fd srv = l.accept();
    EXPECT_TRUE(srv.valid());
    return {std::move(s.value()), std::move(srv)};
}

// Returns whatever a single read call yields, up to n bytes, or the error text prefixed with
// ERROR: so tests can compare either outcome as a string. A short read is normal and leaves the
// result shorter than n.
std::string readSome(Stream& s, std::size_t n = 4096) {
    std::string buf(n, '\0');
    auto got = s.read(buf.data(), buf.size());
    if (!got) return "ERROR: " + got.error().message;
    buf.resize(got.value());
    return buf;
}

// Reads until `n` bytes arrived or an error; returns what arrived.
std::string readN(Stream& s, std::size_t n) {
    // Each pass asks only for the bytes still missing, so it never reads past n. An error ends the
    // loop and the partial data is returned, so callers detect failure by its length or content.
    std::string out;
    while (out.size() < n) {
        std::string buf(n - out.size(), '\0');
        auto got = s.read(buf.data(), buf.size());
        if (!got) break;
        out.append(buf.data(), got.value());
    }
    return out;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

template <class F>
std::chrono::milliseconds timed(F&& f) {
    // Measures f's wall time with the stream's Clock, truncated to whole milliseconds.
    auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Dials by IPv4 address, by name and by IPv6 address, and checks remoteAddress: IPv4 as host:port,
// IPv6 in brackets, and a name shown as the numeric address it connected to. The IPv6 case is
// skipped where no ::1 loopback exists.
TEST(TransportTcp, DialsAndCarriesBytesBothWays) {
    struct Case {
        const char* listen;
        const char* dial;
        const char* remotePrefix;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1:"},
        {"127.0.0.1", "localhost", "127.0.0.1:"},
        {"::1", "::1", "[::1]:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dial);
        if (std::string(c.listen) == "::1" && !test::haveIPv6Loopback()) continue;
        TestListener l(c.listen);
        auto conn = connectTo(l, c.dial);
        ASSERT_TRUE(conn.client);
        EXPECT_EQ(conn.client->remoteAddress(), c.remotePrefix + l.portText());

        // writeAll returns an empty status on success, so ASSERT_FALSE means the write went
        // through; 8 is the length of NICK a plus CRLF.
        ASSERT_FALSE(conn.client->writeAll("NICK a\r\n"));
        EXPECT_EQ(test::readExactFd(conn.server.get(), 8), "NICK a\r\n");
        ASSERT_TRUE(test::writeAllFd(conn.server.get(), ":srv 001 a :hi\r\n"));
        // readN is used because TCP may deliver the 16 bytes over several reads.
        EXPECT_EQ(readN(*conn.client, 16), ":srv 001 a :hi\r\n");
    }
}

// Closing the server end after writing sends FIN; the client must first receive every byte, then
// get the EOF error text, and keep getting it.
TEST(TransportTcp, EndOfStreamIsEOFAfterTheLastBytes) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    ASSERT_TRUE(test::writeAllFd(conn.server.get(), "bye\r\n"));
    // reset closes the descriptor; the five bytes are already queued, so they still arrive before
    // the end.
    conn.server.reset();
    EXPECT_EQ(readN(*conn.client, 5), "bye\r\n");
    char c;
    auto r = conn.client->read(&c, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "EOF");
    // And again: the end stays the end.
    r = conn.client->read(&c, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "EOF");
}

// The timeout text follows the pattern read tcp local->remote: i/o timeout. The 190ms lower bound
// leaves room for clock granularity around the 200ms deadline.
TEST(TransportTcp, ReadDeadlineFiresAndTheStreamStaysUsable) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    conn.client->setReadDeadline(Clock::now() + 200ms);
    std::string got;
    auto took = timed([&] { got = readSome(*conn.client); });
    EXPECT_TRUE(contains(got, "i/o timeout")) << got;
    EXPECT_TRUE(contains(got, "read tcp 127.0.0.1:")) << got;
    EXPECT_TRUE(contains(got, "->127.0.0.1:" + l.portText() + ": i/o timeout")) << got;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2000ms);

    // A cleared deadline lets the next read wait for data again.
    conn.client->setReadDeadline(std::nullopt);
    ASSERT_TRUE(test::writeAllFd(conn.server.get(), "x"));
    EXPECT_EQ(readSome(*conn.client), "x");
}

// A deadline already in the past fails both reads and writes at once, even though four bytes are
// buffered. The 20ms sleep lets those bytes reach the client socket first, so data really is
// waiting when the read is called.
TEST(TransportTcp, PastDeadlineFailsAtOnceEvenWithDataWaiting) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    ASSERT_TRUE(test::writeAllFd(conn.server.get(), "data"));
    std::this_thread::sleep_for(20ms);
    conn.client->setReadDeadline(Clock::now() - 1s);
    conn.client->setWriteDeadline(Clock::now() - 1s);
    std::string got;
    auto took = timed([&] { got = readSome(*conn.client); });
    EXPECT_TRUE(contains(got, "i/o timeout")) << got;
    EXPECT_LT(took, 500ms);
    auto w = conn.client->writeAll("x");
    ASSERT_TRUE(w);
    EXPECT_TRUE(contains(w->message, "write tcp ")) << w->message;
    EXPECT_TRUE(contains(w->message, "i/o timeout")) << w->message;
}

// Deadline changes must reach a read already blocked on another thread. The first read starts with
// no deadline, and setting one 100ms later must end it. A 500ms deadline cleared after 50ms must
// then let the second read keep waiting past 800ms until data arrives.
TEST(TransportTcp, DeadlineSetWhileAReadWaitsAppliesToIt) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    auto reader = std::async(std::launch::async, [&] {
        auto start = Clock::now();
        std::string got = readSome(*conn.client);
        return std::pair{got, Clock::now() - start};
    });
    std::this_thread::sleep_for(100ms);
    conn.client->setReadDeadline(Clock::now() + 100ms);
    // The 5s wait bounds the test, so a read that keeps blocking fails the test instead of hanging
    // it.
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "read ignored the new deadline";
    auto [got, took] = reader.get();
    EXPECT_TRUE(contains(got, "i/o timeout")) << got;
    EXPECT_LT(took, 2s);

    // Moving a deadline later while a read waits extends that read.
    conn.client->setReadDeadline(Clock::now() + 500ms);
    auto reader2 = std::async(std::launch::async, [&] { return readSome(*conn.client); });
    std::this_thread::sleep_for(50ms);
    conn.client->setReadDeadline(std::nullopt);
    // 800ms is past the cleared 500ms deadline, so a read still waiting here shows the clearing
    // reached the blocked read.
    EXPECT_EQ(reader2.wait_for(800ms), std::future_status::timeout);
    ASSERT_TRUE(test::writeAllFd(conn.server.get(), "late"));
    ASSERT_EQ(reader2.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader2.get(), "late");
}

// Writes 1 MiB chunks until the call fails (the peer never reads); bounded.
std::optional<Error> fillUntilError(Stream& s, int maxChunks = 512) {
    // At most maxChunks writes of 1 MiB each, 512 MiB by default, bound the loop if the buffers
    // never fill. It returns nullopt only when every chunk was accepted.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < maxChunks; ++i) {
        if (auto e = s.writeAll(chunk)) return e;
    }
    return std::nullopt;
}

// The server end never reads, so once the send and receive buffers fill, writeAll blocks until the
// 300ms deadline. The error must name the write direction and the local address.
TEST(TransportTcp, WriteDeadlineFiresWhenThePeerDoesNotRead) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    conn.client->setWriteDeadline(Clock::now() + 300ms);
    std::optional<Error> err;
    auto took = timed([&] { err = fillUntilError(*conn.client); });
    ASSERT_TRUE(err) << "the socket never filled";
    EXPECT_TRUE(contains(err->message, "write tcp 127.0.0.1:")) << err->message;
    EXPECT_TRUE(contains(err->message, "i/o timeout")) << err->message;
    EXPECT_LT(took, 5s);
}

// interrupt from another thread must wake a read that has no deadline within a second. Afterwards
// reads and writes fail with the closed-connection text even with data queued, and a second
// interrupt call is accepted.
TEST(TransportTcp, InterruptWakesABlockedReadAndFailsLaterCalls) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    auto reader = std::async(std::launch::async, [&] { return readSome(*conn.client); });
    // The 100ms timeout confirms the reader is actually blocked before interrupt is called.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    auto start = Clock::now();
    conn.client->interrupt();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 1s);
    std::string got = reader.get();
    EXPECT_TRUE(contains(got, "use of closed network connection")) << got;

    // Later calls fail at once, even with data waiting.
    ASSERT_TRUE(test::writeAllFd(conn.server.get(), "data"));
    EXPECT_TRUE(contains(readSome(*conn.client), "use of closed network connection"));
    auto w = conn.client->writeAll("x");
    ASSERT_TRUE(w);
    EXPECT_TRUE(contains(w->message, "use of closed network connection")) << w->message;
    conn.client->interrupt();  // twice is fine
}

// The writer fills the buffers until writeAll blocks; the 300ms timeout shows it is stuck before
// interrupt wakes it.
TEST(TransportTcp, InterruptWakesABlockedWrite) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    auto writer = std::async(std::launch::async, [&] { return fillUntilError(*conn.client); });
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
    conn.client->interrupt();
    ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
    auto err = writer.get();
    ASSERT_TRUE(err);
    EXPECT_TRUE(contains(err->message, "use of closed network connection")) << err->message;
}

// 4 MiB of a repeating a-z pattern is written in 100000-byte pieces on one thread while the main
// thread reads the echo, so both directions run at once on one Stream. Without the concurrent
// read, the echoed bytes would fill the client's receive buffer and the echo thread would stop
// reading.
TEST(TransportTcp, ReadAndWriteRunOnTwoThreadsAtOnce) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    const std::size_t total = 4 << 20;
    std::string payload(total, '\0');
    for (std::size_t i = 0; i < total; ++i) payload[i] = static_cast<char>('a' + i % 26);
    // The peer echoes everything on its own thread.
    std::thread echo([fd = conn.server.get(), total] {
        std::size_t done = 0;
        while (done < total) {
            std::string part = test::readExactFd(fd, std::min<std::size_t>(65536, total - done), 10000ms);
            // An empty read or a failed write ends the echo early; the main thread then gets a
            // short echo, and the final comparison reports how far it got.
            if (part.empty() || !test::writeAllFd(fd, part, 10000ms)) return;
            done += part.size();
        }
    });
    // 20s deadlines keep a stuck transfer from hanging the test.
    conn.client->setReadDeadline(Clock::now() + 20s);
    conn.client->setWriteDeadline(Clock::now() + 20s);
    auto writer = std::async(std::launch::async, [&] {
        for (std::size_t off = 0; off < total; off += 100000)
            if (auto e = conn.client->writeAll(std::string_view(payload).substr(off, 100000))) return e;
        return Status{};
    });
    std::string back = readN(*conn.client, total);
    auto werr = writer.get();
    echo.join();
    // werr->message is evaluated only when the expectation fails, that is, only when werr holds an
    // error.
    EXPECT_FALSE(werr) << werr->message;
    // Comparing with == under EXPECT_TRUE reports only the received length instead of printing
    // both 4 MiB strings.
    EXPECT_TRUE(back == payload) << "echo differs after " << back.size() << " bytes";
}

// After the peer closes, the first writes may still succeed into the local buffer, and later ones
// fail once the peer's reset arrives; up to 200 tries with 5ms pauses give that time. Reaching the
// checks at all shows the process survived writing to the closed peer.
TEST(TransportTcp, WritingToAClosedPeerFailsWithoutSIGPIPE) {
    TestListener l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn.client);
    conn.server.reset();
    std::optional<Error> err;
    for (int i = 0; i < 200 && !err; ++i) {
        err = conn.client->writeAll(std::string(65536, 'x'));
        if (!err) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(err) << "writes to a closed peer kept succeeding";
    EXPECT_TRUE(contains(err->message, "broken pipe") || contains(err->message, "connection reset by peer"))
        << err->message;
}

// Each case compares the whole message. A refused connect names the address and the failing call,
// while lookup and port errors occur before any address exists, so they say only dial tcp.
TEST(TransportTcp, DialErrorsSayWhatFailed) {
    const std::string refusedPort = std::to_string(test::unusedLoopbackPort());
    struct Case {
        const char* name;
        std::string host;
        std::string port;
        std::string want;  // the whole message
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", refusedPort, "dial tcp 127.0.0.1:" + refusedPort + ": connect: connection refused"},
        // An empty label fails in the resolver itself, without any DNS traffic.
        {"lookup", "nosuch..invalid", "6667", "dial tcp: lookup nosuch..invalid: Name or service not known"},
        {"port range", "127.0.0.1", "65536", "dial tcp: address 65536: invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = dialTCP(c.host, c.port, quickDial());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, c.want);
    }
}

TEST(TransportTcp, DialTimesOutWhenConnectHangs) {
    // A listener that never accepts and has a full backlog drops further
    // SYNs on Linux, so a connect hangs. Where it does not, skip.
    TestListener l("127.0.0.1", 0);
    // The filler sockets stay open until the test ends, so the backlog slots they take stay full.
    std::vector<Fd> fillers;
    bool hanging = false;
    // Makes up to 16 nonblocking connects; one whose POLLOUT has not arrived after 300ms is
    // hanging, and the loop stops there.
    for (int i = 0; i < 16 && !hanging; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(l.port());
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        // A connect that completes at once (rc 0) or fails with another errno is not counted as
        // hanging.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) hanging = true;
        }
        fillers.push_back(std::move(fd));
    }
    if (!hanging) GTEST_SKIP() << "connects to a full backlog do not hang on this kernel; dial timeout not shown";

    // Result is initialized with an error so it holds a value before the lambda assigns the dial's
    // outcome.
    Result<std::unique_ptr<Stream>> s = Error{};
    auto took = timed([&] { s = dialTCP("127.0.0.1", l.portText(), quickDial(300ms)); });
    // A dial that succeeds means a backlog slot opened, so nothing can be shown about the timeout.
    if (s.ok()) GTEST_SKIP() << "the backlog freed up; dial timeout not shown";
    EXPECT_EQ(s.error().message, "dial tcp 127.0.0.1:" + l.portText() + ": i/o timeout");
    // The 250ms lower bound against the 300ms timeout leaves room for timer slack.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(TransportTcp, LocalIPBindsTheLocalEndWhenItParses) {
    struct Case {
        const char* localIP;
        const char* peerSees;
    };
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"127.0.0.1", "127.0.0.1"},
        {"not-an-ip", "127.0.0.1"},  // ignored
        {"", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localIP);
        TestListener l("127.0.0.1");
        DialOptions o = quickDial();
        o.localIP = c.localIP;
        auto s = dialTCP("127.0.0.1", l.portText(), o);
        ASSERT_TRUE(s.ok()) << s.error().message;
        std::string peer;
        Fd srv = l.accept(5000ms, &peer);
        ASSERT_TRUE(srv.valid());
        EXPECT_EQ(peer, c.peerSees);
    }
}

TEST(TransportTcp, LocalIPOfTheOtherFamilyLeavesNoAddress) {
    TestListener l("127.0.0.1");
    DialOptions o = quickDial();
    o.localIP = "::1";
    auto s = dialTCP("127.0.0.1", l.portText(), o);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(contains(s.error().message, "dial tcp 127.0.0.1:" + l.portText())) << s.error().message;
}

// Lists this process's open descriptors from /proc/self/fd, leaving out the dot entries and the
// descriptor opendir uses while listing. Returns an empty set if the directory cannot be opened.
std::set<int> openFds() {
    std::set<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd != ::dirfd(d)) fds.insert(fd);
        }
        ::closedir(d);
    }
    return fds;
}

// Compares the open descriptors before and after a dial, so descriptors opened by other code in
// between would be counted too. Each new one must be close-on-exec, and exactly one must be a
// stream socket with TCP_NODELAY and O_NONBLOCK. Destroying the stream must restore exactly the
// earlier set.
TEST(TransportTcp, DescriptorsAreCloseOnExecNoDelayAndClosedByTheDestructor) {
    TestListener l;
    auto before = openFds();
    auto s = dialTCP("127.0.0.1", l.portText(), quickDial());
    ASSERT_TRUE(s.ok()) << s.error().message;
    auto during = openFds();
    std::vector<int> added;
    for (int fd : during)
        if (!before.count(fd)) added.push_back(fd);
    ASSERT_FALSE(added.empty());
    int sockets = 0;
    for (int fd : added) {
        SCOPED_TRACE(fd);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        int type = 0;
        socklen_t len = sizeof type;
        // Only SOCK_STREAM descriptors get the socket checks; any other new descriptor only needs
        // close-on-exec.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
            ++sockets;
            int nodelay = 0;
            len = sizeof nodelay;
            ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
            EXPECT_NE(nodelay, 0);
            EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        }
    }
    EXPECT_EQ(sockets, 1);
    // Resetting the unique_ptr runs the stream's destructor, which must close every descriptor the
    // dial added.
    s.value().reset();
    EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace irc::transport
