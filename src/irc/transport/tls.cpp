// The TLS client stream (OpenSSL 3) over any connected Stream.
//
// OpenSSL talks to two memory BIOs; this class moves the bytes between them
// and the inner stream. That keeps every SSL_* call short and under one mutex
// while all blocking (with deadlines and interrupt()) happens in the inner
// stream outside the lock. Once the handshake is done only the reader reads
// the inner stream, so no thread can wait for socket bytes that another
// thread's SSL call has already taken into OpenSSL's buffers. The handshake
// runs once, on whichever thread comes first; the other thread waits for it.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "irc/transport/net.hpp"
#include "irc/transport/stream.hpp"

namespace irc::transport {
namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

constexpr std::size_t kNetChunk = 64 * 1024;  // several TLS records per read on a busy stream
constexpr std::size_t kPlainChunk = 16 * 1024;      // bounds the ciphertext buffered at once

// The reason of the earliest error in this thread's OpenSSL error queue, and clears it.
std::string takeOpenSSLError() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    }
    ERR_clear_error();
    return text;
}

Result<CtxPtr> makeContext(const TLSConfig& cfg) {
    ERR_clear_error();
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return Error{"tls: creating context: " + takeOpenSSLError()};
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A server-initiated renegotiation would make a write wait for reads.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();  // no system roots is not fatal
    if (!cfg.CAFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), cfg.CAFile.c_str(), nullptr) != 1)
        return Error{"tls: loading CA file " + cfg.CAFile + ": " + takeOpenSSLError()};
    if (!cfg.CertFile.empty()) {
        const std::string& keyFile = cfg.KeyFile.empty() ? cfg.CertFile : cfg.KeyFile;
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), cfg.CertFile.c_str()) != 1)
            return Error{"tls: loading certificate " + cfg.CertFile + ": " + takeOpenSSLError()};
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
                ERR_clear_error();
                return Error{"tls: private key " + keyFile + " does not match certificate " + cfg.CertFile};
            }
            return Error{"tls: loading private key " + keyFile + ": " + takeOpenSSLError()};
        }
        if (SSL_CTX_check_private_key(ctx.get()) != 1)
            return Error{"tls: private key " + keyFile + " does not match certificate " + cfg.CertFile};
    }
    SSL_CTX_set_verify(ctx.get(), cfg.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    return ctx;
}

class TlsStream final : public Stream {
public:
    TlsStream(std::unique_ptr<Stream> inner, CtxPtr ctx, SslPtr ssl, BIO* rbio, BIO* wbio,
              std::optional<Error> setupError)
        : inner_(std::move(inner)),
          ctx_(std::move(ctx)),
          ssl_(std::move(ssl)),
          rbio_(rbio),
          wbio_(wbio),
          setupError_(std::move(setupError)),
          netBuf_(std::make_unique_for_overwrite<char[]>(kNetChunk)) {}

    // Nothing here may block: the peer gets no close_notify, the socket just closes.
    ~TlsStream() override = default;

    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (n == 0) return std::size_t{0};
        if (auto e = handshake(Op::Read)) return *e;
        // What ended the stream after the bytes that the last call returned.
        if (laterReadError_) return *std::exchange(laterReadError_, std::nullopt);
        for (;;) {
            if (isInterrupted()) return closedError();
            int got = 0;
            int sslErr = SSL_ERROR_NONE;
            std::string reason;
            bool haveOutput = false;
            {
                std::lock_guard lk(sslMu_);
                ERR_clear_error();
                got = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
                if (got <= 0) {
                    sslErr = SSL_get_error(ssl_.get(), got);
                    reason = takeOpenSSLError();
                } else {
                    // Whole records already read from the socket go out in this
                    // call too: one record is only 16 KiB, a busy server sends more.
                    std::size_t total = static_cast<std::size_t>(got);
                    while (total < n) {
                        ERR_clear_error();
                        int more = SSL_read(ssl_.get(), buf + total,
                                            static_cast<int>(std::min<std::size_t>(n - total, 1 << 30)));
                        if (more > 0) {
                            total += static_cast<std::size_t>(more);
                            continue;
                        }
                        int err = SSL_get_error(ssl_.get(), more);
                        std::string why = takeOpenSSLError();
                        if (err != SSL_ERROR_WANT_READ) laterReadError_ = readError(err, why);
                        break;
                    }
                    got = static_cast<int>(total);
                }
                haveOutput = BIO_ctrl_pending(wbio_) > 0;
            }
            // Reading can produce records to send (a KeyUpdate answer, an alert).
            if (haveOutput) (void)flush(false);
            if (got > 0) return static_cast<std::size_t>(got);
            if (sslErr == SSL_ERROR_WANT_READ) {
                if (auto e = fill()) return *e;
                continue;
            }
            return readError(sslErr, reason);
        }
    }

    Status writeAll(std::string_view data) override {
        if (auto e = handshake(Op::Write)) return e;
        if (auto e = stickyWriteError()) return e;
        do {
            if (isInterrupted()) return closedError();
            std::string_view chunk = data.substr(0, kPlainChunk);
            {
                std::lock_guard lk(sslMu_);
                ERR_clear_error();
                // Memory BIOs take everything, so SSL_write is all or nothing.
                int put = chunk.empty() ? 0 : SSL_write(ssl_.get(), chunk.data(), static_cast<int>(chunk.size()));
                if (!chunk.empty() && put <= 0) {
                    int sslErr = SSL_get_error(ssl_.get(), put);
                    std::string reason = takeOpenSSLError();
                    Error e{"tls: " + (reason.empty() ? "write failed (error " + std::to_string(sslErr) + ")" : reason)};
                    setStickyWriteError(e);
                    return e;
                }
            }
            data.remove_prefix(chunk.size());
            if (auto e = flush(true)) return e;
        } while (!data.empty());
        return std::nullopt;
    }

    void setReadDeadline(Deadline d) override {
        std::lock_guard lk(stateMu_);
        readDeadline_ = d;
        pushDeadlines();
        stateCv_.notify_all();
    }

    void setWriteDeadline(Deadline d) override {
        std::lock_guard lk(stateMu_);
        writeDeadline_ = d;
        pushDeadlines();
        stateCv_.notify_all();
    }

    void interrupt() override {
        {
            std::lock_guard lk(stateMu_);
            interrupted_ = true;
            stateCv_.notify_all();
        }
        inner_->interrupt();
    }

    std::string remoteAddress() const override { return inner_->remoteAddress(); }

private:
    enum class Op { Read, Write };
    enum class HandshakeState { NotStarted, Running, Done, Failed };

    Error closedError() const { return Error{"tls: " + std::string(kClosed)}; }

    // The error of a failed SSL_read that did not ask for more input.
    static Error readError(int sslErr, const std::string& reason) {
        if (sslErr == SSL_ERROR_ZERO_RETURN) return Error{std::string(kEOF)};
        return Error{"tls: " + (reason.empty() ? std::string("read failed") : reason)};
    }

    // Passes the deadlines on to the inner stream. The handshake both reads
    // and writes for whichever call started it, so while it runs the earlier
    // of the two deadlines bounds all of its I/O. Called under stateMu_.
    void pushDeadlines() {
        if (hsState_ == HandshakeState::Running) {
            Deadline both = readDeadline_;
            if (!both || (writeDeadline_ && *writeDeadline_ < *both)) both = writeDeadline_;
            inner_->setReadDeadline(both);
            inner_->setWriteDeadline(both);
        } else {
            inner_->setReadDeadline(readDeadline_);
            inner_->setWriteDeadline(writeDeadline_);
        }
    }

    bool isInterrupted() {
        std::lock_guard lk(stateMu_);
        return interrupted_;
    }

    std::optional<Error> stickyWriteError() {
        std::lock_guard lk(stateMu_);
        return writeError_;
    }

    void setStickyWriteError(const Error& e) {
        std::lock_guard lk(stateMu_);
        if (!writeError_) writeError_ = e;
    }

    // Runs the handshake on the first call; later and concurrent calls get its outcome.
    std::optional<Error> handshake(Op op) {
        std::unique_lock lk(stateMu_);
        for (;;) {
            if (interrupted_) return closedError();
            switch (hsState_) {
                case HandshakeState::Done:
                    return std::nullopt;
                case HandshakeState::Failed:
                    return hsError_;
                case HandshakeState::NotStarted: {
                    hsState_ = HandshakeState::Running;
                    pushDeadlines();
                    lk.unlock();
                    std::optional<Error> err = runHandshake();
                    lk.lock();
                    hsState_ = err ? HandshakeState::Failed : HandshakeState::Done;
                    pushDeadlines();
                    hsError_ = err;
                    stateCv_.notify_all();
                    return err;
                }
                case HandshakeState::Running: {
                    // Wait for the other thread, but honour this call's own deadline.
                    Deadline dl = op == Op::Read ? readDeadline_ : writeDeadline_;
                    if (!dl) {
                        stateCv_.wait(lk);
                    } else if (Clock::now() >= *dl) {
                        return Error{"tls: handshake: " + std::string(kTimeout)};
                    } else {
                        stateCv_.wait_until(lk, *dl);
                    }
                    break;
                }
            }
        }
    }

    std::optional<Error> runHandshake() {
        if (setupError_) return setupError_;
        for (;;) {
            int rc = 0;
            int sslErr = SSL_ERROR_NONE;
            std::string reason;
            long verify = X509_V_OK;
            int reasonCode = 0;
            {
                std::lock_guard lk(sslMu_);
                ERR_clear_error();
                rc = SSL_do_handshake(ssl_.get());
                if (rc != 1) {
                    sslErr = SSL_get_error(ssl_.get(), rc);
                    reasonCode = ERR_GET_REASON(ERR_peek_error());
                    reason = takeOpenSSLError();
                    verify = SSL_get_verify_result(ssl_.get());
                }
            }
            // Send what the step produced, an alert on failure included.
            auto flushErr = flush(true);
            if (rc == 1) {
                if (flushErr) return Error{"tls: handshake failed: " + flushErr->message};
                return std::nullopt;
            }
            if (sslErr == SSL_ERROR_WANT_READ) {
                if (flushErr) return Error{"tls: handshake failed: " + flushErr->message};
                if (auto e = fill()) return Error{"tls: handshake failed: " + e->message};
                continue;
            }
            if (verify != X509_V_OK)
                return Error{std::string("tls: failed to verify certificate: ") +
                             X509_verify_cert_error_string(verify)};
            if (reason.empty()) reason = "error " + std::to_string(sslErr);
            if (reasonCode == SSL_R_WRONG_VERSION_NUMBER || reasonCode == SSL_R_PACKET_LENGTH_TOO_LONG ||
                reasonCode == SSL_R_RECORD_LENGTH_MISMATCH)
                reason += " (the server does not seem to speak TLS on this port)";
            return Error{"tls: handshake failed: " + reason};
        }
    }

    // Reads once from the inner stream into OpenSSL. Reader (or handshake) only.
    std::optional<Error> fill() {
        auto got = inner_->read(netBuf_.get(), kNetChunk);
        if (!got) {
            if (got.error().message == kEOF) {
                std::lock_guard lk(sslMu_);
                // A record cut short is not a clean end of the stream.
                if (BIO_ctrl_pending(rbio_) > 0) return Error{"tls: unexpected EOF"};
            }
            return got.error();
        }
        std::lock_guard lk(sslMu_);
        BIO_write(rbio_, netBuf_.get(), static_cast<int>(got.value()));
        return std::nullopt;
    }

    // Sends everything OpenSSL has queued, in the order it was produced. With
    // `wait` false the call returns at once when another thread is flushing:
    // that thread sends these bytes too, and a reader never blocks behind a
    // writer that waits for the peer (who may be waiting for us to read).
    Status flush(bool wait) {
        std::unique_lock fl(flushMu_, std::defer_lock);
        if (wait) {
            fl.lock();
        } else if (!fl.try_lock()) {
            return std::nullopt;
        }
        for (;;) {
            if (auto e = stickyWriteError()) return e;
            std::string out;
            {
                std::lock_guard lk(sslMu_);
                auto pending = BIO_ctrl_pending(wbio_);
                if (pending == 0) {
                    // Released under sslMu_: bytes queued after this check find
                    // flushMu_ free, or held by someone who checks again.
                    fl.unlock();
                    return std::nullopt;
                }
                out.resize(pending);
                int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
                out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            if (auto e = inner_->writeAll(out)) {
                // Part of a record may be out: the write side is broken for good.
                setStickyWriteError(*e);
                return e;
            }
        }
    }

    std::unique_ptr<Stream> inner_;
    CtxPtr ctx_;
    SslPtr ssl_;           // used only under sslMu_
    BIO* rbio_;            // owned by ssl_; network bytes in
    BIO* wbio_;            // owned by ssl_; network bytes out
    const std::optional<Error> setupError_;

    std::mutex sslMu_;     // every SSL_* and BIO_* call
    std::mutex flushMu_;   // one writer of the inner stream at a time, in order
    // Used by the one thread reading the inner stream; left unwritten, so a
    // quiet session does not make its pages resident.
    std::unique_ptr<char[]> netBuf_;
    std::optional<Error> laterReadError_;  // reader only: met after bytes it returned

    std::mutex stateMu_;
    std::condition_variable stateCv_;
    HandshakeState hsState_ = HandshakeState::NotStarted;
    std::optional<Error> hsError_;
    std::optional<Error> writeError_;
    bool interrupted_ = false;
    Deadline readDeadline_;
    Deadline writeDeadline_;
};

}  // namespace

Result<std::unique_ptr<Stream>> wrapTLS(std::unique_ptr<Stream> inner, const TLSConfig& config) {
    if (!inner) return Error{"tls: no stream to wrap"};
    auto ctx = makeContext(config);
    if (!ctx) return ctx.error();

    ERR_clear_error();
    SslPtr ssl(SSL_new(ctx.value().get()));
    if (!ssl) return Error{"tls: " + takeOpenSSLError()};
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
        BIO_free(rbio);
        BIO_free(wbio);
        return Error{"tls: out of memory"};
    }
    BIO_set_mem_eof_return(rbio, -1);  // empty means "wait for more", not end of stream
    SSL_set_bio(ssl.get(), rbio, wbio);
    SSL_set_connect_state(ssl.get());

    std::optional<Error> setupError;
    std::string name = config.ServerName;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (!config.InsecureSkipVerify && name.empty()) {
        setupError = Error{"tls: either ServerName or InsecureSkipVerify must be specified"};
    } else if (!name.empty()) {
        if (detail::parseIP(name)) {
            // An IP literal is checked against the IP names and never sent as SNI.
            if (!config.InsecureSkipVerify &&
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1)
                setupError = Error{"tls: cannot verify IP address " + name};
        } else {
            // A fully qualified "irc.example.net." names the same host; SNI takes no final dot.
            while (name.size() > 1 && name.back() == '.') name.pop_back();
            if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
                setupError = Error{"tls: invalid server name " + name + ": " + takeOpenSSLError()};
            SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (!config.InsecureSkipVerify && !setupError && SSL_set1_host(ssl.get(), name.c_str()) != 1)
                setupError = Error{"tls: invalid server name " + name};
        }
    }
    ERR_clear_error();
    return std::unique_ptr<Stream>(std::make_unique<TlsStream>(std::move(inner), std::move(ctx.value()),
                                                               std::move(ssl), rbio, wbio,
                                                               std::move(setupError)));
}

}  // namespace irc::transport
