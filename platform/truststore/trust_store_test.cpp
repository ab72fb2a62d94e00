// A libcurl transfer set up with useSystemTrustStore against an https peer
// whose certificate comes from a throw-away authority: trusted only when
// OpenSSL's variables name it, in either of their forms, and never for a
// certificate issued to another host.

#include "platform/truststore/trust_store.h"

#include "platform/testing/temp_tree.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/tls_test_support.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using morva::platform::truststore::useSystemTrustStore;

// Reports the whole block as consumed, since libcurl fails a transfer whose callback returns a
// smaller count. Without a callback the body would go to stdout.
size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

CURLcode get(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return CURLE_FAILED_INIT;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Turns off proxies, including those named in the environment, so the transfer reaches the
    // local peer directly.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dropBody);
    // The certificate variables are read during this call, so the caller must have set them before
    // get().
    EXPECT_TRUE(useSystemTrustStore(curl));
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code;
}

// Sets or clears a variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name) {
        // Copied into a string, because the setenv or unsetenv below may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Not copied: the name must outlive the object, as the string literals used here do.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(TrustStore, TheAuthoritiesComeFromOpenSslsVariablesAndNamesAreChecked) {
    const test_support::ThrowawayCa ca;
    // The folder form: the certificate under its subject hash, as c_rehash
    // names it.
    morva::platform::testing::TempTree folder;
    const std::string pem = ca.certificatePem();
    {
        BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        ASSERT_NE(cert, nullptr);
        char hashed[16];
        // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes. OpenSSL looks a
        // folder's certificates up by this name; the suffix numbers those that share a hash, from
        // 0.
        std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
        folder.write(hashed, pem);
        X509_free(cert);
        BIO_free(in);
    }
    // The same certificate under a plain name, for the cases that point at a file.
    folder.write("ca.pem", pem);

    http_peer::HttpPeer right(ca.issue());
    // Issued by the same authority, so with ca.pem trusted only the host name can make this peer
    // fail.
    http_peer::HttpPeer wrongName(ca.issue({"elsewhere.example"}));
    ASSERT_TRUE(right.start());
    ASSERT_TRUE(wrongName.start());
    const std::optional<std::string> none;
    // In `file` and `dir`, no value unsets the variable, while an empty string sets it to nothing.
    const struct {
        const char* name;
        std::optional<std::string> file, dir;
        http_peer::HttpPeer* peer;
        CURLcode code;
    } cases[] = {
        {"the machine's own authorities only", none, none, &right, CURLE_PEER_FAILED_VERIFICATION},
        {"empty variables count as unset", std::string(), std::string(), &right,
         CURLE_PEER_FAILED_VERIFICATION},
        {"SSL_CERT_FILE", folder.path("ca.pem"), none, &right, CURLE_OK},
        {"SSL_CERT_DIR", none, folder.root(), &right, CURLE_OK},
        {"another host's certificate", folder.path("ca.pem"), none, &wrongName,
         CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set or cleared in every case, so values from the machine's
        // environment cannot leak in. They are restored at the end of each round.
        ScopedVariable file("SSL_CERT_FILE", c.file);
        ScopedVariable dir("SSL_CERT_DIR", c.dir);
        // Cases share a peer, so its request count is compared with the one before: the
        // SSL_CERT_DIR case goes from 1 to 2. A refused certificate must leave it unchanged, as no
        // request is sent.
        const size_t before = c.peer->requests().size();
        EXPECT_EQ(get(c.peer->baseUrl() + "/"), c.code);
        EXPECT_EQ(c.peer->requests().size(), before + (c.code == CURLE_OK ? 1 : 0));
    }
}

}  // namespace
