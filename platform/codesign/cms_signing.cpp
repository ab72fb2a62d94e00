/*
 * Builds a detached signature in two steps: CMS_sign prepares a signer without signing, then
 * CMS_final digests the content and signs. The version attribute has to be added between the two,
 * since it could not be covered by the signature later. OpenSSL objects are held by unique_ptr
 * with the small deleters below, so each early return releases what was made so far.
 */
#include "platform/codesign/cms_signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

#include "platform/codesign/cms_signature.h"

namespace morva::platform::codesign {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
// Frees the certificates along with the stack; CMS_sign takes its own references, so the chain
// stays ours to free.
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct ObjectFree {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};

// The BIO reads the string in place without copying, so `bytes` must outlive it. The size check
// matters because the length is an int, and a negative one would make OpenSSL look for a
// terminating zero instead.
std::unique_ptr<BIO, BioFree> memoryBio(const std::string& bytes) {
    if (bytes.size() > INT_MAX) return nullptr;
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Needs a signer that has not signed yet. The signer list belongs to `cms` and is not freed here.
// The cast to int cannot overflow, because signDetached has already limited the version to 64
// bytes.
bool addSignedVersion(CMS_ContentInfo* cms, const std::string& version) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) return false;
    std::unique_ptr<ASN1_OBJECT, ObjectFree> oid(OBJ_txt2obj(kSignedVersionAttributeOid, 1));
    return oid && CMS_signed_add1_attr_by_OBJ(sk_CMS_SignerInfo_value(infos, 0), oid.get(), V_ASN1_UTF8STRING,
                                              version.data(), static_cast<int>(version.size())) == 1;
}

}  // namespace

std::string signDetached(const std::string& certificatePem, const std::string& keyPem,
                         const std::string& content, const std::string& signedVersion) {
    if (signedVersion.size() > kMaxSignedVersionBytes) return std::string();
    auto certBio = memoryBio(certificatePem);
    auto keyBio = memoryBio(keyPem);
    auto data = memoryBio(content);
    if (!certBio || !keyBio || !data) return std::string();
    std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<STACK_OF(X509), CertStackFree> chain(sk_X509_new_null());
    // Reading goes on where the signer's block ended, so each further block is an intermediate
    // certificate. The stack owns a certificate only once the push succeeds; otherwise it is freed
    // at once.
    while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
        if (!chain || sk_X509_push(chain.get(), extra) <= 0) X509_free(extra);
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    std::string der;
    if (cert && key && chain) {
        // Partial: the version attribute goes in before the signer signs.
        const unsigned flags = CMS_BINARY | CMS_DETACHED;
        std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
            CMS_sign(cert.get(), key.get(), chain.get(), nullptr, flags | CMS_PARTIAL));
        if (cms && (signedVersion.empty() || addSignedVersion(cms.get(), signedVersion)) &&
            CMS_final(cms.get(), data.get(), nullptr, flags) == 1) {
            unsigned char* out = nullptr;
            const int length = i2d_CMS_ContentInfo(cms.get(), &out);
            if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
            OPENSSL_free(out);
        }
    }
    ERR_clear_error();  // the end of the PEM blocks reads as an error
    return der;
}

}  // namespace morva::platform::codesign
