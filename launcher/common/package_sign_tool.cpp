// mvpackage-sign: signs a package for the launcher's update check. Writes
// <output> = <input> followed by a detached DER CMS signature over it, its
// length and the trailer magic (signature_verifier.h). Used by the release
// build with the maker's code-signing key, and by the tests with the test CA.
//
//     mvpackage-sign <signer certificate PEM> <private key PEM> <input> <output>
//
// A certificate PEM with more than one block hands the later ones on as
// intermediate certificates inside the signature.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/common/signature_verifier.h"

namespace {

bool readFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string sign(const std::string& certPem, const std::string& keyPem, const std::string& content) {
    std::string der;
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    STACK_OF(X509)* chain = sk_X509_new_null();
    while (X509* extra = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr)) sk_X509_push(chain, extra);
    ERR_clear_error();  // the end of the PEM blocks
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    CMS_ContentInfo* cms =
        (cert && key) ? CMS_sign(cert, key, chain, data, CMS_BINARY | CMS_DETACHED) : nullptr;
    if (cms != nullptr) {
        unsigned char* out = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &out);
        if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
        OPENSSL_free(out);
    }
    CMS_ContentInfo_free(cms);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
    X509_free(cert);
    BIO_free(data);
    BIO_free(keyBio);
    BIO_free(certBio);
    return der;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace MORVA::Common::SignatureVerifier;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <certificate.pem> <key.pem> <input> <output>\n", argv[0]);
        return 2;
    }
    std::string certPem, keyPem, content;
    if (!readFile(argv[1], certPem) || !readFile(argv[2], keyPem) || !readFile(argv[3], content)) {
        std::fprintf(stderr, "mvpackage-sign: cannot read an input file\n");
        return 1;
    }
    if (content.size() > kMaxPackageBytes) {
        std::fprintf(stderr, "mvpackage-sign: input larger than the package limit\n");
        return 1;
    }
    const std::string der = sign(certPem, keyPem, content);
    if (der.empty() || der.size() > kMaxSignatureBytes) {
        std::fprintf(stderr, "mvpackage-sign: signing failed\n");
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const std::string package = AppendSignature(content, der);
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "mvpackage-sign: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
