// OpenSSL's s_server as a black-box TLS peer the test's own code cannot be:
// one that offers only TLS 1.0 or 1.1. It listens on a kernel-picked port on
// 127.0.0.1; the destructor kills it (by its PID) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/tls_test_certs.hpp"

namespace irc::test {

class OpenSslServer {
public:
    // `versionFlag` is s_server's option such as "-tls1" or "-tls1_1".
    OpenSslServer(const CertFiles& cert, const std::string& versionFlag);
    ~OpenSslServer();
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;

    // 0 when the server did not start (no openssl binary, or no port printed).
    std::uint16_t port() const { return port_; }
    // Everything it printed so far (its handshake errors among it).
    std::string output();

private:
    void drain(int waitMs);

    pid_t pid_ = -1;
    int out_ = -1;  // read end of its stdout and stderr
    int in_ = -1;   // write end of its stdin, never written
    std::uint16_t port_ = 0;
    std::string text_;
};

}  // namespace irc::test
