// The throughput benchmark's server side: accepts ONE client on 127.0.0.1,
// sends it a file of IRC lines as fast as it can (large writes), closes its
// sending side, then reads and discards whatever the client sends until the
// client closes, and prints what it measured as one "RESULT {json}" line.
//
// One thread and one non-blocking socket: reads and writes of the TLS stream
// never run at the same time, and the client's own lines (PONG, QUIT, ...)
// are drained all along so that a single-threaded client can never block on
// its writes. Whatever the client sent is read before closing, so the client
// never gets a reset.
//
// The time measured is from the accepted connection (TLS handshake included)
// to the client's close: it covers the client's processing of every line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "tools_common.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: serve_lines --file LINES [--port N (0: any)] [--port-file PATH]\n"
    "                   [--tls --cert PEM --key PEM] [--chunk BYTES] [--timeout SECONDS]\n";

struct Result {
    bool ok = false;
    std::string error;
    std::size_t sent = 0;
    std::size_t received = 0;
    double handshake = 0, sendDone = 0, total = 0;
};

// A plain or TLS stream over one non-blocking socket.
class Stream {
public:
    enum class Io { Progress, WantRead, WantWrite, Eof, Error };

    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    // n: bytes moved when Progress.
    Io write(const char* p, std::size_t len, std::size_t& n) {
        n = 0;
        if (!ssl_) {
            ssize_t r = ::send(fd_, p, len, MSG_NOSIGNAL);
            if (r > 0) {
                n = static_cast<std::size_t>(r);
                return Io::Progress;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Io::WantWrite;
            error_ = std::string("send: ") + std::strerror(errno);
            return Io::Error;
        }
        int r = SSL_write_ex(ssl_, p, len, &n) ? 1 : 0;
        return r ? Io::Progress : sslStatus(0, "SSL_write");
    }

    Io read(char* p, std::size_t len, std::size_t& n) {
        n = 0;
        if (!ssl_) {
            ssize_t r = ::recv(fd_, p, len, 0);
            if (r > 0) {
                n = static_cast<std::size_t>(r);
                return Io::Progress;
            }
            if (r == 0) return Io::Eof;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::WantRead;
            if (errno == ECONNRESET) return Io::Eof;
            error_ = std::string("recv: ") + std::strerror(errno);
            return Io::Error;
        }
        int r = SSL_read_ex(ssl_, p, len, &n) ? 1 : 0;
        return r ? Io::Progress : sslStatus(0, "SSL_read");
    }

    // Ends our sending side: close_notify for TLS, then a TCP FIN.
    Io shutdownWrite() {
        if (ssl_) {
            int r = SSL_shutdown(ssl_);
            if (r < 0) {
                Io s = sslStatus(r, "SSL_shutdown");
                if (s == Io::WantRead || s == Io::WantWrite) return s;
                // The peer may already be gone; fall through to the FIN.
            }
        }
        ::shutdown(fd_, SHUT_WR);
        return Io::Progress;
    }

    const std::string& error() const { return error_; }

private:
    Io sslStatus(int r, const char* what) {
        int e = SSL_get_error(ssl_, r);
        switch (e) {
            case SSL_ERROR_WANT_READ: return Io::WantRead;
            case SSL_ERROR_WANT_WRITE: return Io::WantWrite;
            case SSL_ERROR_ZERO_RETURN: return Io::Eof;
            case SSL_ERROR_SYSCALL:
                if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return Io::Eof;
                error_ = std::string(what) + ": " + std::strerror(errno);
                return Io::Error;
            default:
                error_ = std::string(what) + ": " + bench::sslErrors();
                return Io::Error;
        }
    }

    int fd_;
    SSL* ssl_;
    std::string error_;
};

int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 1) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void writePortFile(const std::string& path, int port) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp);
        f << port << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

void printResult(const Result& r, std::size_t lines, std::size_t bytes, bool tls) {
    std::printf(
        "RESULT {\"ok\": %s, \"error\": %s, \"tls\": %s, \"lines\": %zu, \"bytes\": %zu, "
        "\"sent\": %zu, \"received\": %zu, \"handshake_s\": %.6f, \"send_s\": %.6f, \"total_s\": %.6f}\n",
        r.ok ? "true" : "false", bench::jsonString(r.error).c_str(), tls ? "true" : "false", lines, bytes,
        r.sent, r.received, r.handshake, r.sendDone, r.total);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv, kUsage);
    const std::string file = opt.need("file");
    const bool tls = opt.has("tls");
    const std::size_t chunk = static_cast<std::size_t>(opt.num("chunk", 1 << 20));
    const auto timeout = std::chrono::seconds(opt.num("timeout", 300));
    ::signal(SIGPIPE, SIG_IGN);

    // The whole file in memory, so that disk never paces the sender.
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) < 0 || st.st_size == 0) {
        std::fprintf(stderr, "serve_lines: cannot read %s\n", file.c_str());
        return 1;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
    if (map == MAP_FAILED) {
        std::perror("serve_lines: mmap");
        return 1;
    }
    ::close(in);
    const char* data = static_cast<const char*>(map);
    const std::size_t lines = bench::countLF(data, size);

    SSL_CTX* ctx = nullptr;
    if (tls) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, opt.need("cert").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, opt.need("key").c_str(), SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "serve_lines: TLS setup: %s\n", bench::sslErrors().c_str());
            return 1;
        }
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_num_tickets(ctx, 0);  // nobody resumes: skip the tickets
    }

    int lfd = listenOn(static_cast<int>(opt.num("port", 0)));
    if (lfd < 0) {
        std::perror("serve_lines: listen");
        return 1;
    }
    if (opt.has("port-file")) writePortFile(opt.need("port-file"), boundPort(lfd));
    else std::printf("PORT %d\n", boundPort(lfd)), std::fflush(stdout);

    Result res;
    pollfd lp{lfd, POLLIN, 0};
    if (::poll(&lp, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) != 1) {
        res.error = "no client connected in time";
        printResult(res, lines, size, tls);
        return 1;
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(lfd);
    if (fd < 0) {
        std::perror("serve_lines: accept");
        return 1;
    }
    const auto t0 = bench::Clock::now();
    const auto deadline = t0 + timeout;

    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_accept_state(ssl);
    }
    Stream s(fd, ssl);
    std::vector<char> sink(1 << 16);

    // Handshake first (TLS) so that its time can be told apart.
    bool handshaken = !tls;
    enum class Phase { Sending, Closing, Draining, Done } phase = Phase::Sending;
    std::size_t off = 0;

    while (phase != Phase::Done) {
        if (bench::Clock::now() > deadline) {
            res.error = "timed out";
            break;
        }
        bool wantIn = true, wantOut = false;
        if (!handshaken) {
            int r = SSL_do_handshake(ssl);
            if (r == 1) {
                handshaken = true;
                res.handshake = bench::seconds(t0, bench::Clock::now());
                continue;
            }
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_WRITE) wantOut = true;
            else if (e != SSL_ERROR_WANT_READ) {
                res.error = "TLS handshake: " + bench::sslErrors();
                break;
            }
        } else {
            // Write until the socket is full.
            while (phase == Phase::Sending) {
                std::size_t n = 0;
                auto io = s.write(data + off, std::min(chunk, size - off), n);
                if (io == Stream::Io::Progress) {
                    off += n;
                    if (off == size) {
                        res.sendDone = bench::seconds(t0, bench::Clock::now());
                        phase = Phase::Closing;
                    }
                    continue;
                }
                if (io == Stream::Io::WantWrite) wantOut = true;
                else if (io != Stream::Io::WantRead) {
                    res.error = io == Stream::Io::Eof ? "client closed early" : s.error();
                    phase = Phase::Done;
                }
                break;
            }
            if (phase == Phase::Closing) {
                auto io = s.shutdownWrite();
                if (io == Stream::Io::WantWrite) wantOut = true;
                else if (io != Stream::Io::WantRead) phase = Phase::Draining;
            }
            // Drain what the client sent until it would block, or until its close.
            while (phase != Phase::Done) {
                std::size_t n = 0;
                auto io = s.read(sink.data(), sink.size(), n);
                if (io == Stream::Io::Progress) {
                    res.received += n;
                    continue;
                }
                if (io == Stream::Io::Eof) {
                    if (phase == Phase::Draining) {
                        res.ok = true;
                        res.total = bench::seconds(t0, bench::Clock::now());
                    } else {
                        res.error = "client closed after " + std::to_string(off) + " of " +
                                    std::to_string(size) + " bytes";
                    }
                    phase = Phase::Done;
                } else if (io == Stream::Io::WantWrite) {
                    wantOut = true;
                } else if (io == Stream::Io::Error) {
                    res.error = s.error();
                    phase = Phase::Done;
                }
                break;
            }
        }
        if (phase == Phase::Done) break;
        pollfd p{fd, static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 200);
    }
    res.sent = off;
    printResult(res, lines, size, tls);
    if (ssl) SSL_free(ssl);
    ::close(fd);
    if (ctx) SSL_CTX_free(ctx);
    ::munmap(map, size);
    return res.ok ? 0 : 1;
}
