// Construction, the line-queuing operations and small accessors.
#include "irc/connection.hpp"

#include <algorithm>

#include "irc/dispatch/pool.hpp"
#include "irc/session/session.hpp"

namespace irc {

namespace {

// CR and LF would end the protocol line early and let the rest become a
// second command; NUL is not allowed on the wire at all.
std::string oneLine(std::string_view s) {
    std::string out(s);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return out;
}

}  // namespace

std::unique_ptr<Connection> IRC(std::string_view nick, std::string_view user) {
    if (nick.empty() || user.empty()) return nullptr;
    return std::unique_ptr<Connection>(new Connection(nick, user));
}

Connection::Connection(std::string_view nick, std::string_view user)
    : Log(std::make_shared<StdLogger>()),
      nick_(nick),
      nickcurrent_(nick),
      user_(user),
      end_(std::make_shared<sync::EndSignal>()),
      pool_(std::make_unique<detail::CallbackPool>()) {
    setupCallbacks();
}

Connection::~Connection() {
    endSession();
    pool_.reset();  // waits for callbacks still running, time-outs included
}

std::shared_ptr<Connection::Session> Connection::session() const {
    std::lock_guard lk(sessionMu_);
    return session_;
}

std::shared_ptr<LineQueue> Connection::writeQueue() const {
    std::lock_guard lk(sessionMu_);
    return session_ ? session_->pwrite : nullptr;
}

std::shared_ptr<ErrorQueue> Connection::ErrorChan() const {
    std::lock_guard lk(sessionMu_);
    return session_ ? session_->errors : nullptr;
}

void Connection::log(std::string_view text) const {
    if (auto l = Log) l->Print(text);
}

void Connection::SendRaw(std::string_view message) {
    // Before the first Connect there is no queue, and after the session's
    // writer has ended the queue is closed: the line is dropped either way.
    auto q = writeQueue();
    if (!q) return;
    // Exactly one line, whatever the text holds: a CR or LF would start a
    // second command (settings such as QuitMessage or a channel key reach
    // the wire through here), and NUL is not allowed on the wire.
    std::string line = oneLine(message);
    line.append("\r\n");
    q->send(std::move(line));
}

void Connection::Privmsg(std::string_view target, std::string_view message) {
    SendRaw(fmt::format("PRIVMSG {} :{}", oneLine(target), oneLine(message)));
}

void Connection::Notice(std::string_view target, std::string_view message) {
    SendRaw(fmt::format("NOTICE {} :{}", oneLine(target), oneLine(message)));
}

void Connection::Action(std::string_view target, std::string_view message) {
    SendRaw(fmt::format("PRIVMSG {} :\x01" "ACTION {}\x01", oneLine(target), oneLine(message)));
}

void Connection::Join(std::string_view channel) { SendRaw(fmt::format("JOIN {}", oneLine(channel))); }

void Connection::Part(std::string_view channel) { SendRaw(fmt::format("PART {}", oneLine(channel))); }

void Connection::Nick(std::string_view nick) {
    {
        std::lock_guard lk(mu_);
        nick_ = oneLine(nick);
    }
    SendRaw(fmt::format("NICK {}", oneLine(nick)));
}

void Connection::Mode(std::string_view target, std::string_view modes) {
    if (modes.empty()) SendRaw(fmt::format("MODE {}", oneLine(target)));
    else SendRaw(fmt::format("MODE {} {}", oneLine(target), oneLine(modes)));
}

void Connection::Who(std::string_view mask) { SendRaw(fmt::format("WHO {}", oneLine(mask))); }

void Connection::Whois(std::string_view nick) { SendRaw(fmt::format("WHOIS {}", oneLine(nick))); }

void Connection::Kick(std::string_view channel, std::string_view nick, std::string_view reason) {
    if (reason.empty()) SendRaw(fmt::format("KICK {} {}", oneLine(channel), oneLine(nick)));
    else SendRaw(fmt::format("KICK {} {} :{}", oneLine(channel), oneLine(nick), oneLine(reason)));
}

bool Connection::Connected() const {
    std::lock_guard lk(mu_);
    return fullyConnected_;
}

std::string Connection::GetNick() const {
    std::lock_guard lk(mu_);
    return nickcurrent_;
}

void Connection::SetLocalIP(std::string ip) {
    std::lock_guard lk(mu_);
    localIP_ = std::move(ip);
}

bool Connection::isQuitting() const {
    std::lock_guard lk(mu_);
    return quit_;
}

}  // namespace irc
