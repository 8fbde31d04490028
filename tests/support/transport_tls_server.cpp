// A one-connection TLS server on loopback for transport tests.
#include "support/transport_tls_server.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>

namespace irc::test {
namespace {

// Turns the oldest entry on this thread's OpenSSL error queue into text: its reason string, or the
// numeric code when there is none. It then clears the queue, so the next call starts empty. The
// result is empty when the queue held nothing.
std::string lastSslError() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        const char* r = ERR_reason_error_string(code);
        text = r != nullptr ? r : "error " + std::to_string(code);
    }
    ERR_clear_error();
    return text;
}

// Blocking reads and writes on the socket give up after `t`: 1500 ms becomes tv_sec 1 and tv_usec
// 500000.
void setTimeouts(int fd, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads and throws away until the peer closes, the connection fails or `limit` passes.
std::string drain(SSL* ssl, std::chrono::milliseconds limit) {
    // The deadline is only checked between reads, so a blocking SSL_read can overrun it by up to
    // the socket's receive time-out.
    auto until = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ) continue;  // SO_RCVTIMEO tick
        // Any other result ends the drain: close_notify, TCP EOF or a protocol error. The bytes
        // already read are still returned.
        break;
    }
    ERR_clear_error();
    return got;
}

}  // namespace

// Copies the subject's CN into a zeroed 256-byte buffer. A longer name is cut to fit, and a
// certificate without a CN gives "".
std::string commonName(X509* cert) {
    if (cert == nullptr) return {};
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

// options_ is declared before listener_, so it is already filled when listener_ binds its address.
// port() works as soon as the constructor returns, before the thread accepts.
TlsTestServer::TlsTestServer(TlsServerOptions options, Session session)
    : options_(std::move(options)), session_(std::move(session)), listener_(options_.address) {
    thread_ = std::thread([this] { run(); });
}

TlsTestServer::~TlsTestServer() { finish(); }

// Joins at most once, and later calls just return the same report. report_ is read only after the
// join, so reading it needs no lock.
TlsServerReport TlsTestServer::finish() {
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return report_;
}

void TlsTestServer::run() {
    // OpenSSL writes with plain write(2): a peer that has gone would raise
    // SIGPIPE. Blocked in this thread, it only makes the write fail.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // Legacy mode lowers the security level both on the context and in the cipher string, so old
    // protocol versions and weak ciphers can be negotiated.
    if (options_.legacy) SSL_CTX_set_security_level(ctx.get(), 0);
    if (options_.legacy) SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    if (options_.minVersion != 0) SSL_CTX_set_min_proto_version(ctx.get(), options_.minVersion);
    if (options_.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), options_.maxVersion);
    // A missing or mismatched certificate or key ends the run before any accept, so
    // report_.accepted stays false.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        report_.handshakeError = "server setup: " + lastSslError();
        return;
    }
    // With a client CA file, the handshake fails unless the client presents a certificate that
    // verifies against it.
    if (!options_.clientCAFile.empty()) {
        SSL_CTX_load_verify_locations(ctx.get(), options_.clientCAFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }

    Fd conn = listener_.accept(10000ms);
    if (!conn.valid()) return;
    report_.accepted = true;
    setTimeouts(conn.get(), 10000ms);

    // ssl is declared after conn, so it is freed before the socket closes.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), conn.get());
    // Drops stale errors so that lastSslError reports this handshake's reason.
    ERR_clear_error();
    if (SSL_accept(ssl.get()) != 1) {
        report_.handshakeError = lastSslError();
        if (report_.handshakeError.empty()) report_.handshakeError = "handshake failed";
        // Wait for the client to hang up so it sees our alert, not a reset.
        (void)readUntilEOF(conn.get(), 2000ms);
        return;
    }
    report_.handshakeOk = true;
    if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) report_.sni = sni;
    // The get1 variant hands over a reference, hence the X509_free. Without a client certificate
    // it is null, and commonName gives "".
    X509* peer = SSL_get1_peer_certificate(ssl.get());
    report_.clientCN = commonName(peer);
    X509_free(peer);
    // The session runs on this thread while the connection is still open; ssl and conn are
    // released only after it returns.
    if (session_) session_(ssl.get(), conn.get(), report_);
}

TlsTestServer::Session echoSession(std::size_t keyUpdateEvery) {
    return [keyUpdateEvery](SSL* ssl, int fd, TlsServerReport& report) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // A retried SSL_write passes pending.data(), which moves as the front is erased, so
        // OpenSSL must accept a moved buffer. Partial writes let it return after sending part of
        // the data.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        std::string pending;  // read but not yet echoed
        std::size_t sinceUpdate = 0;
        std::size_t updates = 0;
        bool peerDone = false;
        bool wantWriteReadable = false;  // SSL_write needs to read first
        // The session ends after 20 s without progress; any byte read or written pushes this limit
        // out again.
        auto idleLimit = std::chrono::steady_clock::now() + 20s;
        char buf[16384];
        while (std::chrono::steady_clock::now() < idleLimit) {
            bool progress = false;
            // Read all that is there.
            while (!peerDone) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0) {
                    pending.append(buf, static_cast<std::size_t>(n));
                    sinceUpdate += static_cast<std::size_t>(n);
                    progress = true;
                    continue;
                }
                int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
                // Reading stops for good here, but bytes already pending are still echoed.
                peerDone = true;  // close_notify, EOF or failure
            }
            // Write what can be written.
            wantWriteReadable = false;
            while (!pending.empty()) {
                // At most 1 MiB (1 << 20) per call, so the length always fits SSL_write's int.
                int n = SSL_write(ssl, pending.data(), static_cast<int>(std::min<std::size_t>(pending.size(), 1 << 20)));
                if (n > 0) {
                    pending.erase(0, static_cast<std::size_t>(n));
                    progress = true;
                    continue;
                }
                int err = SSL_get_error(ssl, n);
                // If a write needs input first, the socket is still polled for reading even after
                // the peer has finished.
                if (err == SSL_ERROR_WANT_READ) wantWriteReadable = true;
                if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
                    report.note = "echo write failed: " + lastSslError();
                    return;
                }
                break;
            }
            // For example, with keyUpdateEvery 65536 an update is requested after the read round
            // that brings sinceUpdate to 65536 or more. The count then starts over.
            if (keyUpdateEvery > 0 && sinceUpdate >= keyUpdateEvery && SSL_version(ssl) == TLS1_3_VERSION) {
                // Refused while a write of ours is half done: then try again next round.
                if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1) {
                    ++updates;
                    sinceUpdate = 0;
                    SSL_do_handshake(ssl);  // sends it now (or on the next write when the socket is full)
                }
                ERR_clear_error();
            }
            // Ends only when the peer has finished and everything read has been echoed.
            if (peerDone && pending.empty()) break;
            if (progress) idleLimit = std::chrono::steady_clock::now() + 20s;
            // Bytes OpenSSL has already decrypted do not wake poll, so the loop goes round at once
            // to read them.
            if (progress && SSL_pending(ssl) > 0) continue;
            // POLLIN is set while the peer may still send or a write waits on input. POLLOUT is
            // set while echo data or an OpenSSL record waits to go out. Each poll waits at most
            // 100 ms.
            pollfd p{fd, 0, 0};
            if (!peerDone || wantWriteReadable) p.events |= POLLIN;
            if (!pending.empty() || SSL_want_write(ssl)) p.events |= POLLOUT;
            if (SSL_pending(ssl) > 0) continue;
            ::poll(&p, 1, 100);
        }
        report.note = "key updates: " + std::to_string(updates);
        report.state = "echo ended " + std::string(peerDone ? "after the peer's end" : "idle") + ", " +
                       std::to_string(pending.size()) + " bytes unsent, want write " +
                       std::to_string(SSL_want_write(ssl)) + ", want read " + std::to_string(SSL_want_read(ssl));
        ERR_clear_error();
    };
}

// The text goes out in one blocking SSL_write bounded by the socket's 10 s time-outs. The stream
// is then ended in the chosen way, and reads are drained until the client closes.
TlsTestServer::Session sendSession(std::string text, bool closeNotify) {
    return [text = std::move(text), closeNotify](SSL* ssl, int fd, TlsServerReport& report) {
        // An empty text skips the write, so the session only closes.
        if (!text.empty() && SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) {
            report.note = "write failed: " + lastSslError();
            return;
        }
        if (closeNotify) {
            SSL_shutdown(ssl);
        } else {
            ::shutdown(fd, SHUT_WR);  // end the TCP stream without a close_notify
        }
        report.note = drain(ssl, 5000ms);
    };
}

TlsTestServer::Session silentSession(std::chrono::milliseconds limit) {
    // Never writes. It only drains reads for up to `limit`, so the client faces a server that
    // stays quiet.
    return [limit](SSL* ssl, int, TlsServerReport& report) { report.note = drain(ssl, limit); };
}

}  // namespace irc::test
