// Our library as a throughput consumer: connects to serve_lines (plain or
// TLS), lets the library read, parse and dispatch every line, counts, and
// quits at the stream's last line ("PING :END"); Loop() returns when the
// sender has closed. Prints "RESULT {json}".
//
// Dispatch shapes (--shape):
//   star     one "*" callback that counts every event and, by checking
//            e->Code == "PRIVMSG", the PRIVMSGs: one callback of ours per line.
//   privmsg  one "PRIVMSG" callback that counts PRIVMSGs only (the lines are
//            counted by the sender); other lines meet only the built-ins.
// Both shapes add one "PING" callback for the end marker (1% of the lines).

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "irc/connection.hpp"
#include "tools_common.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: consume_ours --port N [--shape star|privmsg] [--tls --ca PEM [--name localhost]]\n"
    "                    [--nick bench] [--timeout SECONDS]\n";

}  // namespace

int main(int argc, char** argv) {
    bench::Options opt(argc, argv, kUsage);
    const std::string port = opt.need("port");
    const std::string shape = opt.str("shape", "star");
    const std::string nick = opt.str("nick", "bench");
    const long timeout = opt.num("timeout", 300);
    if (shape != "star" && shape != "privmsg") opt.fail("unknown --shape " + shape);

    // Watchdog: the harness also has a time-out, this one reports why.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, std::chrono::seconds(timeout), [&] { return finished; })) {
            std::printf("RESULT {\"ok\": false, \"error\": \"timed out\"}\n");
            std::fflush(stdout);
            std::_Exit(3);
        }
    });

    auto c = irc::IRC(nick, nick);
    c->Log = std::make_shared<irc::StdLogger>(2);  // stdout carries the RESULT line
    c->ReconnectDelay = std::chrono::seconds(1);
    if (opt.has("tls")) {
        c->UseTLS = true;
        c->TLSConfig = std::make_shared<irc::TLSConfig>();
        c->TLSConfig->ServerName = opt.str("name", "localhost");
        c->TLSConfig->CAFile = opt.need("ca");
    }

    std::atomic<std::uint64_t> events{0}, privmsgs{0};
    std::atomic<bool> sawEnd{false};
    if (shape == "star") {
        c->AddCallback("*", [&](irc::Event* e) {
            events.fetch_add(1, std::memory_order_relaxed);
            if (e->Code == "PRIVMSG") privmsgs.fetch_add(1, std::memory_order_relaxed);
        });
    } else {
        c->AddCallback("PRIVMSG", [&](irc::Event*) { privmsgs.fetch_add(1, std::memory_order_relaxed); });
    }
    c->AddCallback("PING", [&](irc::Event* e) {
        if (e->Message() == "END") {
            sawEnd = true;
            e->Connection->Quit();
        }
    });

    const auto t0 = bench::Clock::now();
    if (auto err = c->Connect("127.0.0.1:" + port)) {
        std::printf("RESULT {\"ok\": false, \"error\": %s}\n", bench::jsonString(err->what()).c_str());
        std::fflush(stdout);
        std::_Exit(1);
    }
    c->Loop();
    const double elapsed = bench::seconds(t0, bench::Clock::now());
    {
        std::lock_guard lk(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();

    if (shape == "star") {
        std::printf("RESULT {\"ok\": %s, \"lines\": %llu, \"privmsg\": %llu, \"seconds\": %.6f}\n",
                    sawEnd ? "true" : "false", static_cast<unsigned long long>(events.load()),
                    static_cast<unsigned long long>(privmsgs.load()), elapsed);
    } else {
        std::printf("RESULT {\"ok\": %s, \"lines\": null, \"privmsg\": %llu, \"seconds\": %.6f}\n",
                    sawEnd ? "true" : "false", static_cast<unsigned long long>(privmsgs.load()), elapsed);
    }
    std::fflush(stdout);
    return sawEnd ? 0 : 1;
}
