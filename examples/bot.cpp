// A small bot: connects over TLS (SASL PLAIN when a login is given), joins a
// channel, answers "!ping" with "pong", and reconnects until interrupted.
//
//   IRC_SERVER=irc.example.org:6697 IRC_NICK=pingbot IRC_CHANNEL='#test'
//   [IRC_SASL_LOGIN=account IRC_SASL_PASSWORD=secret] [IRC_CA_FILE=ca.pem] irc_example_bot
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <irc/connection.hpp>

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

volatile std::sig_atomic_t interrupted = 0;

}  // namespace

int main() {
    const std::string server = env("IRC_SERVER", "irc.libera.chat:6697");
    const std::string channel = env("IRC_CHANNEL", "#irc-example");
    auto bot = irc::IRC(env("IRC_NICK", "pingbot"), "pingbot");
    if (!bot) return 2;

    bot->UseTLS = true;
    bot->TLSConfig = std::make_shared<irc::TLSConfig>();
    // The name the certificate must carry: the host, without an IPv6 literal's brackets.
    std::string host = server.substr(0, server.rfind(':'));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    bot->TLSConfig->ServerName = host;
    bot->TLSConfig->CAFile = env("IRC_CA_FILE");
    if (auto login = env("IRC_SASL_LOGIN"); !login.empty()) {
        bot->UseSASL = true;
        bot->SASLLogin = login;
        bot->SASLPassword = env("IRC_SASL_PASSWORD");
    }
    bot->ReconnectDelay = std::chrono::seconds(10);
    bot->QuitMessage = "bye";

    // Every session (the first and each reconnection) joins the channel again.
    bot->AddCallback("001", [&](irc::Event*) { bot->Join(channel); });
    bot->AddCallback("PRIVMSG", [&](irc::Event* e) {
        if (e->Arguments.empty()) return;
        const std::string& target = e->Arguments[0];
        if (e->Message() == "!ping") bot->Privmsg(target == bot->GetNick() ? e->Nick : target, "pong");
    });

    if (auto err = bot->Connect(server)) {
        std::fprintf(stderr, "cannot connect: %s\n", err->message.c_str());
        return 1;
    }
    // Ctrl-C: quit cleanly; Loop() returns once the server closes the link.
    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::signal(SIGTERM, [](int) { interrupted = 1; });
    std::thread watcher([&] {
        while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bot->Quit();
    });
    bot->Loop();  // reconnects after errors until Quit()
    interrupted = 1;
    watcher.join();
}
