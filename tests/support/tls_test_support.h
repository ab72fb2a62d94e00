#pragma once

// Certificates made at run time for the test peers that serve TLS, and the
// way a test makes the product's clients trust them.
//
// A ThrowawayCa is a certificate authority that lives for one test process:
// its key is made in memory and never written anywhere, so nothing that can
// sign is committed or left on disk. It issues server certificates for the
// names a peer answers on. TrustedCa adds it to what the process (and every
// program it starts afterwards) trusts, through OpenSSL's SSL_CERT_FILE:
// the variable OpenSSL's clients read and the suite's libcurl clients honour
// (platform/truststore), so the clients keep verifying as they do in the
// shipped program and only the set of authorities changes.
//
// Peers that must be refused use a certificate of another ThrowawayCa (not
// trusted) or one of the trusted authority issued for another name.
//
// Threads: a ThrowawayCa may issue from any thread. TrustedCa changes the
// environment: make it before the threads that read it start.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A certificate with its private key, as a TLS server presents it. Shared:
// a peer and its test may both hold it.
struct TlsIdentity {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;

    explicit operator bool() const { return certificate && key; }
};

// The names the loopback peers answer on.
const std::vector<std::string>& loopbackNames();

class ThrowawayCa {
public:
    // A fresh P-256 key and a self-signed authority certificate valid from
    // an hour ago for two days. Aborts the test process when OpenSSL cannot
    // make them: no TLS test could mean anything without.
    explicit ThrowawayCa(const std::string& commonName = "Morva throw-away test CA");

    // A server certificate signed by this authority, with a key of its own.
    // Each name is an IPv4 or IPv6 address (an IP entry of the subject's
    // alternative names) or a DNS name; the first is the common name too.
    TlsIdentity issue(const std::vector<std::string>& names = loopbackNames()) const;

    // The authority's certificate in PEM.
    std::string certificatePem() const;

private:
    TlsIdentity m_self;
};

// While it lives, the process trusts `ca` as a system authority: its
// certificate takes the place of the machine's bundle file (the folder of
// hashed certificates stays, as OpenSSL reads it). Restores SSL_CERT_FILE
// when it goes.
class TrustedCa {
public:
    explicit TrustedCa(const ThrowawayCa& ca);
    ~TrustedCa();
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;

    // The PEM file SSL_CERT_FILE names (a file of its own under $TMPDIR or
    // /tmp, removed when the object goes).
    const std::string& file() const { return m_file; }

private:
    std::string m_file;
    std::optional<std::string> m_previous;
};

// The three servers a verifying client must tell apart, with the authority
// trusted while the table lives: one whose certificate comes from that
// authority for the loopback names (accepted), one from another authority
// and one from the trusted authority for `otherHost` (both refused).
struct TlsVerificationCase {
    const char* name;
    TlsIdentity identity;
    bool accepted;
};

class TlsVerificationTable {
public:
    explicit TlsVerificationTable(const std::string& otherHost);
    TlsVerificationTable(const TlsVerificationTable&) = delete;
    TlsVerificationTable& operator=(const TlsVerificationTable&) = delete;

    // Accepted first, then the two refused ones.
    const std::vector<TlsVerificationCase>& cases() const { return m_cases; }

private:
    ThrowawayCa m_trusted;
    ThrowawayCa m_stranger{"Stranger CA"};
    TrustedCa m_trust{m_trusted};
    std::vector<TlsVerificationCase> m_cases;
};

// How many times `part` stands in `text`: a client's refusal lines in its log
// before and after each case of the table.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace test_support
