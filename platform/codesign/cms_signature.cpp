#include "platform/codesign/cms_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

namespace morva::platform::codesign {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct SignerStackFree {
    // CMS_get0_signers gives references owned by the message.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// The pinned roots as the only trust anchors; null when none could be read.
std::unique_ptr<X509_STORE, StoreFree> pinnedStore(const PinnedRoots& roots) {
    if (roots.pem.empty() || roots.pem.size() > INT_MAX) return nullptr;
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(roots.pem.data(), static_cast<int>(roots.pem.size())));
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!in || !store) return nullptr;
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
        X509_free(cert);
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    return added > 0 ? std::move(store) : nullptr;
}

std::string commonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0) return std::string();
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return std::string();
    std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

bool chainsToPinnedRoot(X509_STORE* store, X509* signer, STACK_OF(X509) * untrusted) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) != 1) return false;
    return X509_verify_cert(ctx.get()) == 1;
}

bool mayCodeSign(X509* signer) {
    // Computes the cached extension flags; a certificate without the
    // extended key usage extension may sign anything.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0) return true;
    return (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
}

// The first signer's version attribute: exactly one attribute of the
// identifier, with exactly one UTF8String value, within the bound.
void readSignedVersion(CMS_ContentInfo* cms, SignerFacts* facts) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1) return;
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(infos, 0);
    ASN1_OBJECT* oid = OBJ_txt2obj(kSignedVersionAttributeOid, 1);
    if (oid == nullptr) return;
    // -3: the attribute must be the only one of its kind and hold one value.
    const auto* value =
        static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(first, oid, -3, V_ASN1_UTF8STRING));
    ASN1_OBJECT_free(oid);
    if (value == nullptr) return;
    const int length = ASN1_STRING_length(value);
    if (length < 0 || static_cast<size_t>(length) > kMaxSignedVersionBytes) return;
    facts->signedVersion.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                static_cast<size_t>(length));
    facts->hasSignedVersion = true;
}

bool readFile(const std::string& path, size_t maxBytes, std::string* out) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && out->size() <= maxBytes;
}

}  // namespace

bool verifyDetachedSignature(const std::string& content, const std::string& derSignature,
                             const PinnedRoots& roots, std::string* signerCommonName) {
    SignerFacts facts;
    if (!verifyDetachedSignature(content, derSignature, roots, &facts)) return false;
    if (signerCommonName != nullptr) *signerCommonName = facts.commonName;
    return true;
}

bool verifyDetachedSignature(const std::string& content, const std::string& derSignature,
                             const PinnedRoots& roots, SignerFacts* facts) {
    if (derSignature.empty() || derSignature.size() > LONG_MAX || content.size() > INT_MAX) return false;
    auto store = pinnedStore(roots);
    if (!store) return false;
    const auto* der = reinterpret_cast<const unsigned char*>(derSignature.data());
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(derSignature.size())));
    bool ok = false;
    if (cms && OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed && CMS_is_detached(cms.get()) == 1) {
        std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        // The digest and every signer's signature first, with the embedded
        // certificates; the chain is then checked against the pinned roots
        // alone, without the S/MIME purpose CMS_verify would ask for.
        if (data && CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                               CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1) {
            std::unique_ptr<STACK_OF(X509), SignerStackFree> signers(CMS_get0_signers(cms.get()));
            std::unique_ptr<STACK_OF(X509), CertStackFree> embedded(CMS_get1_certs(cms.get()));
            ok = signers && sk_X509_num(signers.get()) > 0;
            for (int i = 0; ok && i < sk_X509_num(signers.get()); ++i) {
                X509* signer = sk_X509_value(signers.get(), i);
                ok = mayCodeSign(signer) && chainsToPinnedRoot(store.get(), signer, embedded.get());
            }
            // CMS_verify has matched a certificate to every signer, so the
            // first of the signers is the first signer information's.
            if (ok && facts != nullptr) {
                SignerFacts found;
                found.commonName = commonName(sk_X509_value(signers.get(), 0));
                readSignedVersion(cms.get(), &found);
                *facts = std::move(found);
            }
        }
    }
    ERR_clear_error();
    return ok;
}

bool verifyDetachedSignatureFile(const std::string& path, const std::string& signaturePath,
                                 const PinnedRoots& roots, std::string* signerCommonName,
                                 size_t maxFileBytes) {
    std::string content;
    std::string signature;
    // The signature first: most modules have none, and the file it covers
    // may be large. A signature is small; a megabyte is far more than any
    // chain needs.
    if (!readFile(signaturePath, size_t{1} << 20, &signature) || !readFile(path, maxFileBytes, &content))
        return false;
    return verifyDetachedSignature(content, signature, roots, signerCommonName);
}

}  // namespace morva::platform::codesign
