// The reader, writer and keep-alive threads of a session.
#include <algorithm>
#include <cstring>
#include <memory>

#include "irc/connection.hpp"
#include "irc/protocol/parse.hpp"
#include "irc/session/session.hpp"

namespace irc {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest line we keep; a longer one is dropped whole, so a server that never
// sends a line feed cannot make us grow without bound.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;      // least room made for one read
constexpr std::size_t kFirstBuffer = 64 * 1024;    // a busy server fills it in one read

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Lines that carry credentials are logged with everything after the command masked.
std::string maskSecrets(std::string_view line) {
    std::string_view word = line.substr(0, line.find(' '));
    for (std::string_view secret : {"PASS", "WEBIRC", "AUTHENTICATE", "OPER"}) {
        if (word.size() == secret.size() &&
            std::equal(word.begin(), word.end(), secret.begin(),
                       [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }))
            return std::string(word) + " ******";
    }
    return std::string(line);
}

// Splits the decoded byte stream into lines of at most kMaxLine bytes.
class LineReader {
public:
    // `wait` bounds the wait for each line, from the moment the stream is read for it.
    LineReader(transport::Stream& stream, std::unique_ptr<Transformer> decoder, Duration wait)
        : stream_(stream), decoder_(std::move(decoder)), wait_(wait) {}

    // When the bytes of the lines returned lately arrived: the last read.
    SteadyClock::time_point lastRead() const { return lastRead_; }

    // The next line with its LF, valid until the next call. `dropped` counts
    // overlong lines skipped on the way.
    Result<std::string_view> next(std::size_t& dropped) {
        bool armed = false;
        auto line = scan(dropped, armed);
        if (armed) stream_.setReadDeadline(std::nullopt);
        return line;
    }

private:
    Result<std::string_view> scan(std::size_t& dropped, bool& armed) {
        for (;;) {
            // No buffer before the first read: memchr must not see a null pointer.
            const char* lf = len_ > scanned_
                                 ? static_cast<const char*>(std::memchr(buf_.get() + scanned_, '\n', len_ - scanned_))
                                 : nullptr;
            if (lf) {
                std::size_t end = static_cast<std::size_t>(lf - buf_.get()) + 1;
                std::string_view line(buf_.get() + pos_, end - pos_);
                pos_ = scanned_ = end;
                // A long line can arrive whole in one read, LF and all: the cap
                // holds for it too, not only for one still waiting for its LF.
                if (skipping_ || line.size() - 1 > kMaxLine) {
                    skipping_ = false;
                    ++dropped;
                    continue;
                }
                return line;
            }
            scanned_ = len_;
            if (skipping_ || len_ - pos_ > kMaxLine) {
                skipping_ = true;
                pos_ = scanned_ = len_ = 0;
            }
            // Lines already buffered need no deadline: only a read can wait.
            if (!armed) {
                stream_.setReadDeadline(SteadyClock::now() + wait_);
                armed = true;
            }
            if (auto err = fill()) return *err;
        }
    }

    // Makes room for `n` more bytes after the unread ones.
    void reserve(std::size_t n) {
        if (cap_ - len_ >= n) return;
        std::size_t keep = len_ - pos_;
        if (pos_ > 0 && cap_ - keep >= n) {
            std::memmove(buf_.get(), buf_.get() + pos_, keep);
        } else {
            std::size_t cap = std::max({cap_ * 2, keep + n, kFirstBuffer});
            auto bigger = std::make_unique_for_overwrite<char[]>(cap);
            if (keep) std::memcpy(bigger.get(), buf_.get() + pos_, keep);
            buf_ = std::move(bigger);
            cap_ = cap;
        }
        scanned_ -= pos_;
        len_ = keep;
        pos_ = 0;
    }

    Status fill() {
        reserve(kReadChunk);
        // Read as much as there is room for: fewer calls on a busy stream.
        auto n = stream_.read(buf_.get() + len_, cap_ - len_);
        if (!n) return n.error();
        lastRead_ = SteadyClock::now();
        if (decoder_) {
            std::string decoded = decoder_->Transform(std::string_view(buf_.get() + len_, *n), false);
            reserve(decoded.size());
            std::memcpy(buf_.get() + len_, decoded.data(), decoded.size());
            len_ += decoded.size();
        } else {
            len_ += *n;
        }
        return std::nullopt;
    }

    transport::Stream& stream_;
    std::unique_ptr<Transformer> decoder_;
    const Duration wait_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0;      // start of the unread bytes
    std::size_t scanned_ = 0;  // bytes before this hold no LF after pos_
    std::size_t len_ = 0;      // bytes in buf_
    bool skipping_ = false;
    SteadyClock::time_point lastRead_;
};

}  // namespace

void Connection::queueOn(const std::shared_ptr<Session>& s, std::string line) {
    // The registration lines carry settings (nick, user, real name, password,
    // WEBIRC): a CR, LF or NUL in one must not end the line early and start
    // a second command.
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    line += "\r\n";
    s->pwrite->send(std::move(line));
}

void Connection::readLoop(std::shared_ptr<Session> s) {
    auto errors = s->errors;
    std::unique_ptr<Transformer> decoder;
    if (s->encoding && !s->encoding->IsIdentity()) {
        decoder = s->encoding->NewDecoder();
        decoder->Reset();
    }
    // A zero or negative PingFreq turns the periodic PING off; the read
    // deadline then keeps the default fifteen minutes as its second term.
    const Duration pingTerm = PingFreq.count() > 0 ? PingFreq : std::chrono::minutes(15);
    LineReader reader(*s->stream, std::move(decoder), Timeout + pingTerm);
    // One event record for the whole session: the parser reuses its buffers.
    EventParser parser;
    Event event;
    TableCache table;
    std::size_t dropped = 0;
    while (!s->end->given()) {
        auto line = reader.next(dropped);
        if (dropped) {
            log(fmt::format("Dropped {} line(s) longer than {} bytes from the server\n", dropped, kMaxLine));
            dropped = 0;
        }
        if (!line) {
            errors->trySend(line.error());
            // After Quit, Loop may have returned before it could wait for this
            // error: the server closing is then the session's end, so the
            // writer and keep-alive threads do not linger until destruction.
            if (isQuitting()) s->end->give();
            break;
        }
        if (Debug) log(fmt::format("<-- {}\n", trimSpace(*line)));
        lastMessage_.store(reader.lastRead().time_since_epoch().count(), std::memory_order_relaxed);
        if (parser.parse(*line, event)) continue;
        event.Connection = this;
        dispatch(&event, table);
    }
    tasks_.done();
}

void Connection::writeLoop(std::shared_ptr<Session> s) {
    auto errors = s->errors;
    std::unique_ptr<Transformer> encoder;
    if (s->encoding && !s->encoding->IsIdentity()) {
        encoder = s->encoding->NewEncoder();
        encoder->Reset();
    }
    for (;;) {
        // Lines already queued still go out after the end signal, then we stop.
        auto line = s->pwrite->receive(s->end->token());
        if (!line || line->empty() || !s->stream) break;
        if (Debug) log(fmt::format("--> {}\n", maskSecrets(trimSpace(*line))));
        s->stream->setWriteDeadline(SteadyClock::now() + Timeout);
        Status err = encoder ? s->stream->writeAll(encoder->Transform(*line, false)) : s->stream->writeAll(*line);
        s->stream->setWriteDeadline(std::nullopt);
        if (err) {
            errors->trySend(*err);
            break;
        }
    }
    // Nobody drains the queue any more: later senders drop their line instead
    // of waiting for ever.
    s->pwrite->close();
    tasks_.done();
}

void Connection::pingLoop(std::shared_ptr<Session> s) {
    const Duration freq = PingFreq;
    const bool periodic = freq.count() > 0;
    const Duration check = keepAliveCheck_;
    auto now = SteadyClock::now();
    auto nextPing = now + freq;
    auto nextCheck = now + check;
    auto ping = [&] {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        queueOn(s, fmt::format("PING {}", ns));
    };
    for (;;) {
        auto wake = periodic ? std::min(nextPing, nextCheck) : nextCheck;
        if (s->end->waitUntil(wake)) break;
        now = SteadyClock::now();
        if (periodic && now >= nextPing) {
            ping();
            {
                std::lock_guard lk(mu_);
                if (nick_ != nickcurrent_) {
                    nickcurrent_ = nick_;
                    queueOn(s, "NICK " + nick_);
                }
            }
            // Ticks that were missed are dropped, not piled up.
            while (nextPing <= now) nextPing += freq;
        }
        if (now >= nextCheck) {
            const auto last = lastMessage_.load(std::memory_order_relaxed);
            if (last == kNeverReceived || now - SteadyClock::time_point(SteadyClock::duration(last)) >= KeepAlive)
                ping();
            while (nextCheck <= now) nextCheck += check;
        }
    }
    tasks_.done();
}

}  // namespace irc
