// The reader, writer and keep-alive threads of a session.
#include <algorithm>
#include <cstring>

#include "irc/connection.hpp"
#include "irc/protocol/parse.hpp"
#include "irc/session/session.hpp"

namespace irc {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest line we keep; a longer one is dropped whole, so a server that never
// sends a line feed cannot make us grow without bound.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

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
    LineReader(transport::Stream& stream, std::unique_ptr<Transformer> decoder)
        : stream_(stream), decoder_(std::move(decoder)) {}

    // The next line with its LF, valid until the next call. `dropped` counts
    // overlong lines skipped on the way.
    Result<std::string_view> next(std::size_t& dropped) {
        for (;;) {
            if (auto* lf = static_cast<const char*>(std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_))) {
                std::size_t end = static_cast<std::size_t>(lf - buf_.data()) + 1;
                std::string_view line(buf_.data() + pos_, end - pos_);
                pos_ = end;
                // A long line can arrive whole in one read, LF and all: the cap
                // holds for it too, not only for one still waiting for its LF.
                if (skipping_ || line.size() - 1 > kMaxLine) {
                    skipping_ = false;
                    ++dropped;
                    continue;
                }
                return line;
            }
            if (skipping_ || buf_.size() - pos_ > kMaxLine) {
                skipping_ = true;
                buf_.clear();
                pos_ = 0;
            } else if (pos_ > 0) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            if (auto err = fill()) return *err;
        }
    }

private:
    Status fill() {
        std::size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        auto n = stream_.read(buf_.data() + old, kReadChunk);
        if (!n) {
            buf_.resize(old);
            return n.error();
        }
        buf_.resize(old + *n);
        if (decoder_) {
            std::string decoded = decoder_->Transform(std::string_view(buf_).substr(old), false);
            buf_.resize(old);
            buf_ += decoded;
        }
        return std::nullopt;
    }

    transport::Stream& stream_;
    std::unique_ptr<Transformer> decoder_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool skipping_ = false;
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
    LineReader reader(*s->stream, std::move(decoder));
    // A zero or negative PingFreq turns the periodic PING off; the read
    // deadline then keeps the default fifteen minutes as its second term.
    const Duration pingTerm = PingFreq.count() > 0 ? PingFreq : std::chrono::minutes(15);
    std::size_t dropped = 0;
    while (!s->end->given()) {
        s->stream->setReadDeadline(SteadyClock::now() + Timeout + pingTerm);
        auto line = reader.next(dropped);
        s->stream->setReadDeadline(std::nullopt);
        if (dropped) {
            log(fmt::format("Dropped {} line(s) longer than {} bytes from the server\n", dropped, kMaxLine));
            dropped = 0;
        }
        if (!line) {
            errors->trySend(line.error());
            break;
        }
        if (Debug) log(fmt::format("<-- {}\n", trimSpace(*line)));
        {
            std::lock_guard lk(lastMessageMutex_);
            lastMessage_ = SteadyClock::now();
            everReceived_ = true;
        }
        auto event = parseToEvent(*line);
        if (!event) continue;
        event->Connection = this;
        RunCallbacks(&*event);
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
            {
                std::lock_guard lk(lastMessageMutex_);
                if (!everReceived_ || now - lastMessage_ >= KeepAlive) ping();
            }
            while (nextCheck <= now) nextCheck += check;
        }
    }
    tasks_.done();
}

}  // namespace irc
