/*
 * Builds X.509 certificates with OpenSSL and makes the process trust them through SSL_CERT_FILE.
 * An authority signs itself on construction; issuing then creates a new key, fills in a
 * certificate, names the authority as issuer, adds extensions and signs last. Trusting an
 * authority writes its PEM to a temporary file and points the process-wide variable there until
 * the trusting object is destroyed. A failed creation or signing step aborts the process, so
 * callers get no error to handle.
 */
#include "tests/support/tls_test_support.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace test_support {
namespace {

// Both offsets count from the moment of creation, so the whole window is 49 hours: 3600 s back and
// 172800 s ahead. A verifier whose clock runs up to an hour behind still accepts the certificate.
constexpr long kValidFromS = -3600;
constexpr long kValidForS = 2 * 24 * 3600;

// Aborting runs no destructors, which is why the failure paths leave raw OpenSSL objects unfreed.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tls_test_support: %s failed\n", what);
    std::abort();
}

std::shared_ptr<EVP_PKEY> newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) fail("EVP_EC_gen");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

bool isAddress(const std::string& name) {
    // 16 bytes hold an IPv6 address, the larger of the two results; only the parse status is used.
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives "hash" the subject's public key and "keyid" the issuer's identifier, so
    // both certificates must already carry these when the extension is built.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("X509_add_ext");
    // X509_add_ext stores a copy, so this one stays ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for `subjectName` with `key`, its validity and a random
// serial; issuer and extensions are the caller's.
std::shared_ptr<X509> newCertificate(const std::string& subjectName, EVP_PKEY* key) {
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    if (!cert) fail("X509_new");
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
    // With the top bit clear the DER integer needs no leading zero byte and stays within 16 bytes;
    // 0x9C becomes 0x1C.
    serial[0] &= 0x7F;  // positive
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    if (number == nullptr || BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) == nullptr)
        fail("serial");
    BN_free(number);
    X509_set_version(cert.get(), X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), kValidFromS);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidForS);
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(subjectName.c_str()), -1, -1,
                                   0) != 1)
        fail("X509_NAME_add_entry_by_txt");
    if (X509_set_pubkey(cert.get(), key) != 1) fail("X509_set_pubkey");
    return cert;
}

}  // namespace

const std::vector<std::string>& loopbackNames() {
    static const std::vector<std::string> names = {"127.0.0.1", "localhost"};
    return names;
}

ThrowawayCa::ThrowawayCa(const std::string& commonName) {
    m_self.key = newKey();
    m_self.certificate = newCertificate(commonName, m_self.key.get());
    X509* cert = m_self.certificate.get();
    // Self-signed means issuer equals subject; the name is copied, so the subject must be filled
    // in first.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    // The signature covers everything set above; a later change to the certificate would
    // invalidate it.
    if (X509_sign(cert, m_self.key.get(), EVP_sha256()) == 0) fail("X509_sign");
}

TlsIdentity ThrowawayCa::issue(const std::vector<std::string>& names) const {
    if (names.empty()) fail("issue without a name");
    TlsIdentity identity;
    identity.key = newKey();
    identity.certificate = newCertificate(names.front(), identity.key.get());
    X509* cert = identity.certificate.get();
    X509* issuer = m_self.certificate.get();
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    std::string alternatives;
    for (const std::string& name : names)
        alternatives +=
            (alternatives.empty() ? "" : ",") + std::string(isAddress(name) ? "IP:" : "DNS:") + name;
    addExtension(cert, issuer, NID_subject_alt_name, alternatives);
    addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
    // Takes the subject key identifier that the constructor gave the authority.
    addExtension(cert, issuer, NID_authority_key_identifier, "keyid");
    if (X509_sign(cert, m_self.key.get(), EVP_sha256()) == 0) fail("X509_sign");
    return identity;
}

std::string ThrowawayCa::certificatePem() const {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr || PEM_write_bio_X509(out, m_self.certificate.get()) != 1) fail("PEM_write_bio_X509");
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // The BIO owns the bytes, so they are copied before it is freed.
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(out);
    return pem;
}

TrustedCa::TrustedCa(const ThrowawayCa& ca) {
    // $TMPDIR may name a folder a test has removed since: /tmp then.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trusted-ca-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        // mkstemp rewrites the X's in place, so the second try needs a fresh template.
        pattern = "/tmp/trusted-ca-XXXXXX";
        fd = mkstemp(pattern.data());
    }
    if (fd < 0) fail("mkstemp");
    const std::string pem = ca.certificatePem();
    const bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    close(fd);
    if (!written) fail("writing the authority's certificate");
    m_file = pattern;
    // Copied before setenv can invalidate the pointer; an empty optional means the variable was
    // unset, unlike set but empty.
    if (const char* previous = std::getenv("SSL_CERT_FILE")) m_previous = previous;
    setenv("SSL_CERT_FILE", m_file.c_str(), 1);
}

// Overlapping objects must go in reverse order of creation, or an earlier file's path is restored
// after its removal.
TrustedCa::~TrustedCa() {
    unlink(m_file.c_str());
    if (m_previous)
        setenv("SSL_CERT_FILE", m_previous->c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}

// m_cases is declared last, so both authorities exist before they issue. `otherHost` must not be a
// loopback name, or the third certificate would be valid for the peer.
TlsVerificationTable::TlsVerificationTable(const std::string& otherHost)
    : m_cases{{"trusted authority", m_trusted.issue(), true},
              {"other authority", m_stranger.issue(), false},
              {"other host", m_trusted.issue({otherHost}), false}} {}

}  // namespace test_support
