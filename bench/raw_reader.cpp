// The floor of the throughput benchmark: connects to serve_lines, reads every
// byte (plain TCP, or TLS verified against a CA), counts the line feeds and
// nothing else, and prints "RESULT {json}". No IRC client can be faster than
// this on the same stream; if a client comes close, the sender or the machine
// is the limit, not the client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tools_common.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: raw_reader --port N [--tls --ca PEM [--name localhost]] [--timeout SECONDS]\n";

// Reports failure in the same one-line RESULT form as success, with the reason escaped as a JSON
// string, and exits with status 1, so the harness always finds exactly one RESULT line on stdout.
[[noreturn]] void die(const std::string& why) {
    std::printf("RESULT {\"ok\": false, \"error\": %s}\n", bench::jsonString(why).c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv, kUsage);
    const int port = static_cast<int>(std::stol(opt.need("port")));
    const bool tls = opt.has("tls");
    const long timeout = opt.num("timeout", 300);

    // The clock starts before the socket is created, so the measured time includes the TCP connect
    // and, with --tls, the handshake as well as the reading.
    const auto t0 = bench::Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The send and receive time-outs are both the --timeout value in whole seconds (300 by
    // default): a stalled sender makes recv fail with EAGAIN, which ends in die() rather than a
    // hang.
    timeval tv{timeout, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        die(std::string("connect: ") + std::strerror(errno));

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (tls) {
        ctx = SSL_CTX_new(TLS_client_method());
        // With SSL_VERIFY_PEER and SSL_set1_host below, the handshake fails unless the server's
        // chain leads to this CA and the certificate names --name; SNI carries the same name.
        if (SSL_CTX_load_verify_locations(ctx, opt.need("ca").c_str(), nullptr) != 1)
            die("CA: " + bench::sslErrors());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Makes a TCP close without close_notify count as a normal end of stream; the errno == 0
        // test below covers the same case where that option does not apply.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        ssl = SSL_new(ctx);
        const std::string name = opt.str("name", "localhost");
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) die("TLS handshake: " + bench::sslErrors());
    }

    // A 256 KiB buffer (1 << 18 bytes), so the reader makes few system calls per megabyte.
    std::vector<char> buf(1 << 18);
    std::size_t bytes = 0, lines = 0;
    for (;;) {
        std::size_t n = 0;
        if (ssl) {
            if (!SSL_read_ex(ssl, buf.data(), buf.size(), &n)) {
                int e = SSL_get_error(ssl, 0);
                if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) break;
                die("SSL_read: " + bench::sslErrors());
            }
        } else {
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r == 0) break;
            if (r < 0) {
                if (errno == EINTR) continue;
                die(std::string("recv: ") + std::strerror(errno));
            }
            n = static_cast<std::size_t>(r);
        }
        bytes += n;
        // Counting only line feeds per read is exact even when a line is split across two reads,
        // because each LF is seen once.
        lines += bench::countLF(buf.data(), n);
    }
    const double elapsed = bench::seconds(t0, bench::Clock::now());
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    ::close(fd);
    // privmsg is null because the floor never parses a line.
    std::printf("RESULT {\"ok\": true, \"lines\": %zu, \"privmsg\": null, \"bytes\": %zu, \"seconds\": %.6f}\n",
                lines, bytes, elapsed);
    return 0;
}
