#pragma once

// Signs bytes with a leaf of the throw-away test CA that the build makes
// (make_test_ca.sh), for tests of the signature checks. Header-only; the
// test links OpenSSL through platform_codesign.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace morva::platform::codesign::testing {

inline std::string readTestCaFile(const std::string& folder, const std::string& name) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing test CA file " + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A detached DER signature of `content` by the leaf `leaf` ("maker_signer",
// ...) of the test CA in `folder`.
inline std::string signDetached(const std::string& folder, const std::string& leaf,
                                const std::string& content) {
    const std::string certPem = readTestCaFile(folder, leaf + ".pem");
    const std::string keyPem = readTestCaFile(folder, leaf + ".key");
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    CMS_ContentInfo* cms =
        (cert && key) ? CMS_sign(cert, key, nullptr, data, CMS_BINARY | CMS_DETACHED) : nullptr;
    std::string der;
    if (cms != nullptr) {
        unsigned char* out = nullptr;
        int length = i2d_CMS_ContentInfo(cms, &out);
        if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
        OPENSSL_free(out);
    }
    CMS_ContentInfo_free(cms);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(data);
    BIO_free(keyBio);
    BIO_free(certBio);
    if (der.empty()) throw std::runtime_error("could not sign with " + leaf);
    return der;
}

}  // namespace morva::platform::codesign::testing
