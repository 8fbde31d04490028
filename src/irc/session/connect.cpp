// Connecting, the main loop, quitting and reconnecting.
#include <algorithm>
#include <charconv>

#include "irc/connection.hpp"
#include "irc/session/session.hpp"

namespace irc {

bool splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
    std::size_t i = hp.rfind(':');
    if (i == std::string_view::npos) return false;
    std::size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        std::size_t end = hp.find(']');
        if (end == std::string_view::npos) return false;
        if (end + 1 == hp.size() || end + 1 != i) return false;
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        if (host.find(':') != std::string_view::npos) return false;
    }
    if (hp.substr(j).find('[') != std::string_view::npos) return false;
    if (hp.substr(k).find(']') != std::string_view::npos) return false;
    port = hp.substr(i + 1);
    return true;
}

namespace {

// A decimal integer with an optional sign, as the port check wants it.
bool parsePort(std::string_view s, long long& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

Status checkAddress(std::string_view server) {
    if (server.empty()) return Error{"empty 'server'"};
    std::size_t colon = server.find(':');
    if (colon == 0) return Error{"hostname is missing"};
    if (colon == server.size() - 1) return Error{"port missing"};
    std::string_view host, port;
    if (!splitHostPort(server, host, port)) return Error{"wrong address string"};
    long long n = 0;
    if (!parsePort(port, n)) return Error{"extracting port failed"};
    if (n < 0 || n > 65535) return Error{"port number outside valid range"};
    return std::nullopt;
}


}  // namespace

Status Connection::LastError() const {
    std::lock_guard lk(mu_);
    return lastError_;
}

void Connection::endSession(bool flush) {
    auto s = session();
    if (!s) return;
    s->end->give();
    const auto self = std::this_thread::get_id();
    bool detached = false;
    auto join = [self, &detached](std::thread& t) {
        if (!t.joinable()) return;
        if (t.get_id() == self) {
            t.detach();  // a session thread ending its own session
            detached = true;
        } else {
            t.join();
        }
    };
    // The writer sends what is already queued (each write bounded by its
    // deadline) before the stream is cut.
    if (flush) join(s->writer);
    if (s->stream) s->stream->interrupt();
    join(s->writer);
    join(s->reader);
    join(s->pinger);
    // Nothing uses the stream any more: release the descriptor now.
    if (!detached) s->stream.reset();
}

Status Connection::Connect(std::string_view server) {
    Server = std::string(server);
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
    }
    if (auto err = checkAddress(Server)) return err;
    std::string localIP;
    {
        std::lock_guard lk(mu_);
        if (!Log) return Error{"'Log' points to nil"};
        if (nick_.empty()) return Error{"empty 'nick'"};
        if (user_.empty()) return Error{"empty 'user'"};
        localIP = localIP_;
    }

    // A session still running is ended first: its threads must not outlive it.
    if (auto old = session()) {
        auto ids = old->threadIds();
        if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) != ids.end())
            return Error{"Connect called from a thread of the running session"};
        endSession();
    }

    transport::DialOptions opts;
    opts.timeout = Timeout;
    opts.localIP = localIP;
    auto dialled = transport::dialFromEnvironment(Server, opts);
    if (!dialled) return dialled.error();
    std::unique_ptr<transport::Stream> stream = std::move(*dialled);
    if (UseTLS) {
        auto wrapped = transport::wrapTLS(std::move(stream), TLSConfig ? *TLSConfig : irc::TLSConfig{});
        if (!wrapped) return wrapped.error();
        stream = std::move(*wrapped);
    }
    if (!Encoding) Encoding = IdentityEncoding();
    {
        std::lock_guard lk(mu_);
        stopped_ = false;
    }
    log(fmt::format("Connected to {} ({})\n", Server, stream->remoteAddress()));

    auto s = std::make_shared<Session>();
    s->stream = std::move(stream);
    s->encoding = Encoding;
    {
        std::lock_guard lk(sessionMu_);
        // A given end signal belongs to a finished session; this one needs a fresh one.
        if (end_->given()) end_ = std::make_shared<sync::EndSignal>();
        s->end = end_;
        session_ = s;
    }
    tasks_.add(3);
    s->reader = std::thread([this, s] { readLoop(s); });
    s->writer = std::thread([this, s] { writeLoop(s); });
    s->pinger = std::thread([this, s] { pingLoop(s); });

    if (!WebIRC.empty()) queueOn(s, "WEBIRC " + WebIRC);
    if (!Password.empty()) queueOn(s, "PASS " + Password);
    if (auto err = negotiateCaps()) {
        // No thread of a failed attempt may outlive it; what the handlers
        // queued (CAP END, QUIT) still goes out first.
        endSession(true);
        return err;
    }
    std::string nick;
    {
        std::lock_guard lk(mu_);
        nick = nick_;
    }
    queueOn(s, "NICK " + nick);
    queueOn(s, fmt::format("USER {} 0.0.0.0 0.0.0.0 :{}", user_, RealName.empty() ? user_ : RealName));
    return std::nullopt;
}

void Connection::Quit() {
    // The mark goes up before the line is queued: a server that closes at once
    // must not make Loop reconnect.
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        quit_ = true;
    }
    quitCv_.notify_all();
    SendRaw(QuitMessage.empty() ? std::string("QUIT") : "QUIT :" + QuitMessage);
}

Status Connection::Reconnect() {
    {
        std::lock_guard lk(mu_);
        fullyConnected_ = false;
    }
    {
        std::lock_guard lk(sessionMu_);
        end_ = std::make_shared<sync::EndSignal>();
    }
    return Connect(Server);
}

bool Connection::pauseUnlessQuitting(Duration d) {
    std::unique_lock lk(mu_);
    return quitCv_.wait_for(lk, d, [this] { return quit_; });
}

void Connection::Loop() {
    auto errors = ErrorChan();
    if (!errors) return;  // never connected: there is nothing to wait for
    for (;;) {
        if (isQuitting()) return;
        auto err = errors->receive();
        if (!err) return;
        bool welcomed = false;
        if (auto s = session()) {
            std::lock_guard lk(mu_);
            welcomed = s->welcomed;
        }
        endSession();
        tasks_.wait();
        Error current = *err;
        for (;;) {
            if (isQuitting()) return;
            log(fmt::format("Error, disconnected: {}\n", current.message));
            {
                std::lock_guard lk(mu_);
                lastError_ = current;
            }
            // A session that never got the welcome failed like a failed
            // attempt: pause, or we would hammer the server in a tight loop.
            if (!welcomed && pauseUnlessQuitting(ReconnectDelay)) return;
            auto st = Reconnect();
            if (!st) {
                errors = ErrorChan();
                break;
            }
            log(fmt::format("Error while reconnecting: {}\n", st->message));
            if (pauseUnlessQuitting(ReconnectDelay)) return;
            current = *st;
            welcomed = true;  // the pause above is already taken
        }
    }
}

}  // namespace irc
