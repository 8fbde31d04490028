// Throw-away certificates for TLS tests, made with OpenSSL in a temp directory.
#pragma once

#include <string>

namespace irc::test {

// A certificate and its key as PEM files.
struct CertFiles {
    std::string cert;
    std::string key;
};

// One set of certificates, written when constructed and deleted when destroyed.
// Keys are P-256 (quick to make). Server certificates name "localhost",
// 127.0.0.1 and ::1 unless said otherwise.
class TlsTestCerts {
public:
    TlsTestCerts();
    ~TlsTestCerts();
    TlsTestCerts(const TlsTestCerts&) = delete;
    TlsTestCerts& operator=(const TlsTestCerts&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& caFile() const { return caFile_; }          // the trusted test CA
    const std::string& otherCAFile() const { return otherCAFile_; }  // a CA nobody trusts
    const std::string& caDir() const { return caDir_; }  // the test CA as a hashed directory (SSL_CERT_DIR)

    CertFiles server;         // valid, issued by the test CA
    CertFiles expired;        // valid until yesterday
    CertFiles notYetValid;    // valid from tomorrow on
    CertFiles selfSigned;     // issued by itself, names "localhost"
    CertFiles wrongHost;      // issued by the test CA for "wrong.example" only
    CertFiles nameOnly;       // issued by the test CA for "localhost" only (no IP names)
    CertFiles untrustedCA;    // issued by the other CA
    CertFiles client;         // client certificate (CN "irc-test-client"), by the test CA
    std::string clientCombined;  // certificate and key in one PEM file

private:
    std::string dir_;
    std::string caFile_;
    std::string otherCAFile_;
    std::string caDir_;
};

}  // namespace irc::test
