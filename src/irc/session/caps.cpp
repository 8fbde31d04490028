// IRCv3 capability negotiation, run inside Connect before NICK and USER.
#include "irc/connection.hpp"
#include "irc/session/session.hpp"

namespace irc {

namespace {

// Splits at every single space and keeps empty pieces: "a  b" yields "a", "" and "b", and an empty
// input yields one empty piece.
std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t sp = s.find(' ');
        out.push_back(s.substr(0, sp));
        if (sp == std::string_view::npos) return out;
        s.remove_prefix(sp + 1);
    }
}

std::string_view trimWhite(std::string_view s) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Exact token match. Trimming first keeps trailing whitespace from hiding the last token.
bool listContains(std::string_view list, std::string_view item) {
    for (auto piece : splitSpaces(trimWhite(list)))
        if (piece == item) return true;
    return false;
}

Status Connection::negotiateCaps() {
    // Both lists start empty so that a reconnect carries nothing over from the previous attempt.
    RequestCaps.clear();
    AcknowledgedCaps.clear();

    std::vector<CallbackID> removal;
    // Every way out removes the handlers and closes the queues, so a late
    // server reply can neither run a stale handler nor block one.
    auto results = std::make_shared<sync::BoundedQueue<SASLResult>>(1);
    std::shared_ptr<sync::BoundedQueue<char>> answers;
    struct Cleanup {
        Connection* c;
        std::vector<CallbackID>& ids;
        std::shared_ptr<sync::BoundedQueue<SASLResult>>& results;
        std::shared_ptr<sync::BoundedQueue<char>>& answers;
        ~Cleanup() {
            for (const auto& id : ids) c->RemoveCallback(id.EventCode, id.ID);
            results->close();
            if (answers) answers->close();
        }
    } cleanup{this, removal, results, answers};

    if (UseSASL) {
        RequestCaps.push_back("sasl");
        // The SASL handlers report through the one-slot results queue; their IDs are stored so
        // Cleanup removes them.
        removal = setupSASLCallbacks(results);
    }
    // With nothing to request, no CAP LS is sent at all.
    if (RequestCaps.empty()) return std::nullopt;

    // One slot per requested capability, so settling each one never blocks the handler; trySend
    // drops any extra settlement.
    answers = std::make_shared<sync::BoundedQueue<char>>(RequestCaps.size());
    auto id = AddCallback(
        "CAP",
        [this, answers](Event* e) {
            // Only replies with exactly three arguments are handled; the subcommand is the second
            // argument.
            if (e->Arguments.size() != 3) return;
            const std::string& sub = e->Arguments[1];
            if (sub == "LS") {
                // Requesting "sasl" against an offer of "multi-prefix sasl" sends one REQ and
                // brings missing to 0, so nothing is settled here; the later ACK or NAK settles
                // it.
                long missing = static_cast<long>(RequestCaps.size());
                for (auto offered : splitSpaces(e->Arguments[2])) {
                    for (const auto& wanted : RequestCaps) {
                        if (offered == wanted) {
                            SendRaw("CAP REQ :" + wanted);
                            --missing;
                        }
                    }
                }
                // Capabilities the server does not offer are settled at once.
                for (long i = 0; i < missing; ++i) answers->trySend(1);
            } else if (sub == "ACK" || sub == "NAK") {
                for (auto piece : splitSpaces(trimWhite(e->Arguments[2]))) {
                    if (piece.empty()) continue;
                    if (sub == "ACK") AcknowledgedCaps.emplace_back(piece);
                    // A token beyond what negotiation waits for is dropped, never waited on.
                    answers->trySend(1);
                }
            }
        },
        "irc.capHandler");
    removal.push_back({"CAP", id});

    // The CAP handler is already registered when CAP LS goes out, so an early reply still finds
    // it.
    auto s = session();
    if (!s) return Error{"no session"};
    queueOn(s, "CAP LS");

    if (UseSASL) {
        // SASL has to report success before the capability answers are awaited; a timeout or
        // failure returns, and Cleanup runs.
        auto result = results->receiveFor(capWait_);
        if (!result) return Error{"SASL setup timed out. Does the server support SASL?"};
        if (result->Failed) return result->Err ? *result->Err : Error{"SASL authentication failed"};
    }

    auto count = static_cast<long>(RequestCaps.size());
    // Only the first answer is bounded by capWait_; if none arrives in time, negotiation returns
    // without sending CAP END. The remaining answers wait on the session's end signal.
    if (!answers->receiveFor(capWait_)) return std::nullopt;
    for (--count; count > 0; --count) {
        // Without a time limit, as long as the session lives.
        if (!answers->receive(s->end->token())) return std::nullopt;
    }
    queueOn(s, "CAP END");
    return std::nullopt;
}

}  // namespace irc
