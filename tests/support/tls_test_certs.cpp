// Throw-away certificates for TLS tests, made with the OpenSSL API.
#include "support/tls_test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace irc::test {
namespace {

// Lets a KeyPtr free its EVP_PKEY through OpenSSL on scope exit, including when check() throws
// halfway through building the set.
struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const noexcept { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns any failed OpenSSL step into a runtime_error, so the TlsTestCerts constructor fails
// instead of handing out half-written files.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Builds one X509v3 extension from its text form and appends it to `cert`. The context names
// `issuer`, so a value such as "keyid:always" for the authority key identifier can take the
// issuer's key identifier.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Day counts are offsets from now. The defaults give validity from one day ago until 30 days
// ahead, and a negative notAfterDays gives a certificate that has already expired.
struct CertRequest {
    const char* cn;
    const char* san = nullptr;  // subjectAltName value, e.g. "DNS:localhost"
    bool ca = false;
    bool clientAuth = false;
    long notBeforeDays = -1;
    long notAfterDays = 30;
};

// Issues a certificate for `key`; self-signed when `issuer` is null.
CertPtr issue(const CertRequest& req, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    // Counts up across every call in the process, so each certificate made, in this set or
    // another, gets a distinct serial (1, 2, 3, ...).
    static long serial = 1;
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version value 2 encodes X509 v3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Offsets are in seconds: notBeforeDays -1 becomes -86400 s, which is this time yesterday.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), req.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), req.notAfterDays * 86400L);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("irc tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(req.cn), -1, -1, 0);
    // With no issuer the certificate signs itself, so its issuer name is its own subject.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // CA certificates may sign others. Leaf certificates are limited to digitalSignature and to
    // one purpose, serverAuth or clientAuth, chosen by req.clientAuth.
    if (req.ca) {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExt(cert.get(), signer, NID_ext_key_usage, req.clientAuth ? "clientAuth" : "serverAuth");
    }
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (req.san != nullptr) addExt(cert.get(), signer, NID_subject_alt_name, req.san);
    // Signs with the issuer's key when one is given, else with the certificate's own key.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// Writes a certificate, a key, or both in that order into one file, overwriting it. The key is
// stored unencrypted, so it loads without a passphrase.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open PEM file");
    bool ok = true;
    if (cert != nullptr) ok = ok && PEM_write_X509(f, cert) == 1;
    if (key != nullptr) ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write PEM");
}

}  // namespace

TlsTestCerts::TlsTestCerts() {
    // mkdtemp rewrites the trailing XXXXXX in place and creates the directory, so it needs a
    // writable NUL-terminated buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "irc-tls-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    check(::mkdtemp(buf.data()) != nullptr, "mkdtemp");
    dir_ = buf.data();

    auto path = [&](const std::string& file) { return dir_ + "/" + file; };
    // Names localhost and both loopback addresses, so a client connecting by name, IPv4 or IPv6
    // finds a match.
    const char* kServerNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

    KeyPtr caKey = newKey();
    CertPtr ca = issue({.cn = "irc test CA", .ca = true, .notAfterDays = 365}, caKey.get(), nullptr, nullptr);
    caFile_ = path("ca.pem");
    writePem(caFile_, ca.get(), nullptr);
    caDir_ = path("ca-dir");
    std::filesystem::create_directory(caDir_);
    // The hashed-directory form stores the CA as its subject-name hash in eight hex digits plus
    // ".0", which OpenSSL's directory lookup searches for.
    char hashName[32];
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca.get()));
    writePem(caDir_ + "/" + hashName, ca.get(), nullptr);

    // A second, independent CA. It only signs untrustedCA, so that chain never leads to caFile.
    KeyPtr otherKey = newKey();
    CertPtr other = issue({.cn = "irc other CA", .ca = true, .notAfterDays = 365}, otherKey.get(), nullptr, nullptr);
    otherCAFile_ = path("other-ca.pem");
    writePem(otherCAFile_, other.get(), nullptr);

    auto make = [&](const std::string& stem, const CertRequest& req, X509* issuer, EVP_PKEY* issuerKey) {
        KeyPtr key = newKey();
        CertPtr cert = issue(req, key.get(), issuer, issuerKey);
        CertFiles files{path(stem + ".crt"), path(stem + ".key")};
        writePem(files.cert, cert.get(), nullptr);
        writePem(files.key, nullptr, key.get());
        return files;
    };

    server = make("server", {.cn = "localhost", .san = kServerNames}, ca.get(), caKey.get());
    // Valid from 30 days ago until one day ago, so it is expired throughout the run.
    expired = make("expired", {.cn = "localhost", .san = kServerNames, .notBeforeDays = -30, .notAfterDays = -1},
                   ca.get(), caKey.get());
    notYetValid = make("not-yet-valid",
                       {.cn = "localhost", .san = kServerNames, .notBeforeDays = 1, .notAfterDays = 30}, ca.get(),
                       caKey.get());
    selfSigned = make("self-signed", {.cn = "localhost", .san = kServerNames}, nullptr, nullptr);
    wrongHost = make("wrong-host", {.cn = "wrong.example", .san = "DNS:wrong.example"}, ca.get(), caKey.get());
    // Only a DNS name, so connecting by IP address finds no matching name.
    nameOnly = make("name-only", {.cn = "localhost", .san = "DNS:localhost"}, ca.get(), caKey.get());
    untrustedCA = make("untrusted", {.cn = "localhost", .san = kServerNames}, other.get(), otherKey.get());
    client = make("client", {.cn = "irc-test-client", .clientAuth = true}, ca.get(), caKey.get());

    // The same client certificate with its key in one file (KeyFile left empty).
    clientCombined = path("client-combined.pem");
    {
        // Concatenates the client's certificate file and then its key file into one PEM.
        FILE* out = std::fopen(clientCombined.c_str(), "w");
        check(out != nullptr, "open combined PEM");
        for (const auto& part : {client.cert, client.key}) {
            FILE* in = std::fopen(part.c_str(), "r");
            check(in != nullptr, "read PEM");
            char chunk[4096];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) std::fwrite(chunk, 1, n, out);
            std::fclose(in);
        }
        std::fclose(out);
    }
}

// Removes the whole temp directory. The error_code overload keeps the destructor from throwing
// when removal fails.
TlsTestCerts::~TlsTestCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace irc::test
