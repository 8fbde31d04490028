// Settings of the TLS client.
#pragma once

#include <string>

namespace irc {

// A plain settings record, read when a session's stream is wrapped in TLS.
// The server's certificate is verified against the system's trusted roots
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and
// against ServerName: a host name is checked against the certificate's names
// and sent as SNI; an IP literal is checked as an IP address and not sent.
struct TLSConfig {
    std::string ServerName;      // empty: no name to verify, so the handshake fails
    std::string CAFile;          // extra PEM bundle trusted besides the system's roots
    std::string CertFile;        // client certificate (PEM), e.g. for SASL EXTERNAL
    std::string KeyFile;         // its private key (PEM); CertFile when empty
    // Skips every check of the server's certificate. Never for production:
    // anyone on the path can then read and change the session.
    bool InsecureSkipVerify = false;
};

}  // namespace irc
