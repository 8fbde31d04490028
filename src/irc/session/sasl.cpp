// SASL PLAIN and EXTERNAL inside capability negotiation.
#include <openssl/evp.h>

#include "irc/connection.hpp"
#include "irc/session/session.hpp"

namespace irc {

bool listContains(std::string_view list, std::string_view item);

std::string base64Encode(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<CallbackID> Connection::setupSASLCallbacks(std::shared_ptr<sync::BoundedQueue<SASLResult>> results) {
    // Only the first result counts; later ones, and any after negotiation
    // has stopped waiting, are dropped instead of blocking the handler.
    auto fail = [results](std::string text) { results->trySend(SASLResult{true, Error{std::move(text)}}); };
    std::vector<CallbackID> ids;
    auto add = [&](std::string code, Callback cb, std::string name) {
        auto id = AddCallback(code, std::move(cb), std::move(name));
        ids.push_back({std::move(code), id});
    };

    add(
        "CAP",
        [this, fail](Event* e) {
            if (e->Arguments.size() != 3) return;
            if (e->Arguments[1] == "LS" && !listContains(e->Arguments[2], "sasl"))
                fail("no SASL capability " + e->Arguments[2]);
            if (e->Arguments[1] == "ACK" && listContains(e->Arguments[2], "sasl")) {
                if (SASLMech != "PLAIN" && SASLMech != "EXTERNAL") {
                    fail("only PLAIN and EXTERNAL supported");
                    return;
                }
                SendRaw("AUTHENTICATE " + SASLMech);
            }
        },
        "irc.saslCapHandler");
    add(
        "AUTHENTICATE",
        [this](Event*) {
            if (SASLMech == "EXTERNAL") {
                SendRaw("AUTHENTICATE +");
                return;
            }
            std::string plain = SASLLogin;
            plain.push_back('\0');
            plain += SASLLogin;
            plain.push_back('\0');
            plain += SASLPassword;
            SendRaw("AUTHENTICATE " + base64Encode(plain));
        },
        "irc.saslAuthenticateHandler");
    auto failure = [this, fail](Event* e) {
        SendRaw("CAP END");
        SendRaw("QUIT");
        // Without a text from the server (or an empty one) we still say
        // which reply ended it: an error must never read as nothing.
        if (e->Arguments.size() >= 2 && !e->Arguments[1].empty()) fail(e->Arguments[1]);
        else fail("SASL authentication failed (" + e->Code + ")");
    };
    add("901", failure, "irc.saslLoggedOutHandler");
    add("902", failure, "irc.saslNickLockedHandler");
    add("903", [results](Event*) { results->trySend(SASLResult{}); }, "irc.saslSuccessHandler");
    add("904", failure, "irc.saslFailedHandler");
    return ids;
}

}  // namespace irc
