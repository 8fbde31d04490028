// Server lines through the whole dispatch: CTCP recognition, the built-in
// handlers and the SASL handlers of capability negotiation, or the whole
// negotiation, on a connection with a write queue and no network. Each input
// is a batch of lines; the first byte picks the SASL mechanism (bit 0) and
// whether the negotiation itself runs (bit 1).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "irc/connection.hpp"
#include "irc/protocol/parse.hpp"
#include "irc/session/session.hpp"

namespace irc {

// The fuzz program's own access to the connection's internals (the tests
// have theirs; the two never link together).
struct ConnectionTestPeer {
    static std::shared_ptr<LineQueue> attachQueue(Connection& c, std::size_t capacity) {
        auto s = std::make_shared<Connection::Session>();
        s->pwrite = std::make_shared<LineQueue>(capacity);
        s->end = c.end_;
        std::lock_guard lk(c.sessionMu_);
        c.session_ = s;
        return s->pwrite;
    }
    static void setCapWait(Connection& c, Duration d) { c.capWait_ = d; }
    static Status negotiateCaps(Connection& c) { return c.negotiateCaps(); }
    static std::vector<CallbackID> setupSASL(Connection& c, std::shared_ptr<sync::BoundedQueue<SASLResult>> q) {
        return c.setupSASLCallbacks(std::move(q));
    }
};

}  // namespace irc

namespace {

constexpr std::string_view kLogin = "fuzzlogin";
constexpr std::string_view kSecret = "s3cr3t-pa55";

void check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
        std::abort();
    }
}

class Collect final : public irc::Logger {
public:
    void Print(std::string_view text) override {
        std::lock_guard lk(m_);
        all_.append(text);
    }
    std::string take() {
        std::lock_guard lk(m_);
        return std::exchange(all_, {});
    }

private:
    std::mutex m_;
    std::string all_;
};

std::string decodeBase64(std::string_view in) {
    std::string out(in.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock keeps the zero bytes that padding stands for.
    std::size_t pad = 0;
    if (!in.empty() && in.back() == '=') ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
    out.resize(out.size() - pad);
    return out;
}

struct Seen {
    std::string code;
    std::string message;
};

}  // namespace

namespace {

// The whole negotiation on a thread of its own, fed the input's lines: it
// always ends (closing replies are appended), every queued line is one line,
// and acknowledged capabilities are single non-empty tokens.
void negotiate(bool external, std::string_view input) {
    auto conn = irc::IRC("fuzzbot", "fuzzuser");
    auto log = std::make_shared<Collect>();
    conn->Log = log;
    conn->UseSASL = true;
    conn->SASLMech = external ? "EXTERNAL" : "PLAIN";
    conn->SASLLogin = std::string(kLogin);
    conn->SASLPassword = std::string(kSecret);
    auto queue = irc::ConnectionTestPeer::attachQueue(*conn, 1024);
    irc::ConnectionTestPeer::setCapWait(*conn, std::chrono::seconds(5));
    std::atomic<bool> done{false};
    irc::Status result;
    std::thread t([&] {
        result = irc::ConnectionTestPeer::negotiateCaps(*conn);
        done = true;
    });
    // The handlers are in place once "CAP LS" is queued.
    auto first = queue->receiveFor(std::chrono::seconds(5));
    check(first && *first == "CAP LS\r\n", "negotiation did not start with CAP LS");
    std::string lines(input);
    lines += "\n:srv 904 fuzzbot :end\n:srv CAP * NAK :sasl\n";
    std::string_view rest = lines;
    while (!rest.empty() && !done) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (auto ev = irc::parseToEvent(line)) conn->RunCallbacks(&*ev);
        while (auto l = queue->tryReceive())
            check(l->ends_with("\r\n") && l->find('\n') == l->size() - 1, "a queued line is not one line", *l);
    }
    t.join();
    for (const auto& cap : conn->AcknowledgedCaps)
        check(!cap.empty() && cap.find(' ') == std::string::npos, "an acknowledged capability is not one token", cap);
    // (Unless the server itself sent it: its lines are logged as they came.)
    if (input.find(kSecret) == std::string_view::npos)
        check(log->take().find(kSecret) == std::string::npos, "the SASL password was logged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 2) {
        negotiate(data[0] & 1, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
    const bool external = data[0] & 1;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto conn = irc::IRC("fuzzbot", "fuzzuser");
    auto log = std::make_shared<Collect>();
    conn->Log = log;
    conn->Debug = true;
    conn->SASLMech = external ? "EXTERNAL" : "PLAIN";
    conn->SASLLogin = std::string(kLogin);
    conn->SASLPassword = std::string(kSecret);
    auto queue = irc::ConnectionTestPeer::attachQueue(*conn, 64);
    auto results = std::make_shared<irc::sync::BoundedQueue<irc::SASLResult>>(1);
    irc::ConnectionTestPeer::setupSASL(*conn, results);

    std::mutex seenMu;
    std::vector<Seen> seen;
    for (const char* code : {"CTCP", "CTCP_VERSION", "CTCP_TIME", "CTCP_PING", "CTCP_USERINFO", "CTCP_CLIENTINFO",
                             "CTCP_ACTION", "PRIVMSG"}) {
        conn->AddCallback(code, [&seenMu, &seen](irc::Event* e) {
            std::lock_guard lk(seenMu);
            seen.push_back({e->Code, e->Arguments.empty() ? std::string() : e->Arguments.back()});
        });
    }

    while (!input.empty()) {
        std::size_t nl = input.find('\n');
        std::string_view line = input.substr(0, nl);
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);

        auto parsed = irc::parseToEvent(line);
        if (!parsed) continue;
        irc::Event ev = std::move(*parsed);
        const std::string code = ev.Code;
        const bool isPrivmsg = code == "PRIVMSG" && !ev.Arguments.empty();
        const std::string original = isPrivmsg ? ev.Arguments.back() : std::string();
        {
            std::lock_guard lk(seenMu);
            seen.clear();
        }
        conn->RunCallbacks(&ev);

        std::vector<std::string> sent;
        while (auto l = queue->tryReceive()) {
            // Each queued line is one protocol line: CR LF at its end and nowhere else.
            check(l->size() >= 2 && l->ends_with("\r\n"), "a queued line lacks its CR LF", *l);
            l->resize(l->size() - 2);
            check(l->find('\n') == std::string::npos, "a queued line holds a line feed", *l);
            sent.push_back(std::move(*l));
        }
        auto result = results->tryReceive();

        // CTCP recognition: a PRIVMSG whose text starts with \x01 and is
        // longer than two bytes is a CTCP query, valid when a second \x01
        // closes it; anything else stays a PRIVMSG with its text intact.
        if (isPrivmsg) {
            std::lock_guard lk(seenMu);
            const bool ctcp = original.size() > 2 && original[0] == '\x01';
            const std::size_t close = original.rfind('\x01');
            if (!ctcp) {
                check(seen.size() == 1 && seen[0].code == "PRIVMSG" && seen[0].message == original,
                      "a plain PRIVMSG was changed or lost", original);
            } else if (close == 0) {
                check(seen.empty(), "a malformed CTCP query was dispatched", original);
            } else {
                check(seen.size() == 1 && seen[0].code.starts_with("CTCP"), "a CTCP query was not recognised",
                      original);
                check(seen[0].message.size() <= close - 1, "the CTCP body grew", original);
                check(original.find(seen[0].message) != std::string::npos, "the CTCP body is not from the text",
                      original);
            }
        }

        // SASL: the client answers AUTHENTICATE with exactly one line, and a
        // failure numeric with "CAP END" then "QUIT", whatever the arguments.
        if (code == "AUTHENTICATE") {
            check(sent.size() == 1 && sent[0].starts_with("AUTHENTICATE "), "AUTHENTICATE not answered once");
            if (external) {
                check(sent[0] == "AUTHENTICATE +", "EXTERNAL answer is not '+'", sent[0]);
            } else {
                std::string expect = std::string(kLogin) + '\0' + std::string(kLogin) + '\0' + std::string(kSecret);
                check(decodeBase64(std::string_view(sent[0]).substr(13)) == expect, "PLAIN response is wrong",
                      sent[0]);
            }
        }
        if (code == "901" || code == "902" || code == "904") {
            check(sent.size() == 2 && sent[0] == "CAP END" && sent[1] == "QUIT", "SASL failure lines", code);
            check(result && result->Failed && result->Err && !result->Err->message.empty(),
                  "SASL failure without an error text", code);
        } else if (code == "903") {
            check(result && !result->Failed && !result->Err, "903 gave no success");
        } else if (code == "CAP") {
            check(!result || (result->Failed && result->Err), "a CAP line gave a SASL success");
        } else {
            check(!result, "a SASL result from an unrelated line", code);
        }
    }

    // The password never reaches a log line, in clear or as the PLAIN token
    // (unless the server itself sent it: its lines are logged as they came).
    const std::string logged = log->take();
    if (std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) == std::string_view::npos)
        check(logged.find(kSecret) == std::string::npos, "the SASL password was logged");
    return 0;
}
