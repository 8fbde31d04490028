#include <irc/connection.hpp>

#include <cstdio>

int main() {
    auto c = irc::IRC("consumer", "consumer");
    if (!c) return 1;
    // An address without a port fails before any network use.
    auto err = c->Connect("no-port-here");
    std::printf("%s\n", err ? err->message.c_str() : "connected?");
    return err ? 0 : 1;
}
