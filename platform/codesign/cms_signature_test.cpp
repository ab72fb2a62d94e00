/*
 * Exercises signature checking against signatures made at run time with leaves of the test CA.
 * Ordinary ones come from the signDetached helper, which throws when signing fails;
 * signWithAttributes builds unusual signer attributes through OpenSSL directly and returns an
 * empty string on failure, which its test checks first. Output arguments are often seeded with a
 * marker text, so a verifier that writes on failure or leaves stale data on success is caught.
 */
#include "platform/codesign/cms_signature.h"

#include "platform/codesign/cms_signing_test_support.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using morva::platform::codesign::kSignedVersionAttributeOid;
using morva::platform::codesign::PinnedRoots;
using morva::platform::codesign::SignerFacts;
using morva::platform::codesign::verifyDetachedSignature;
using morva::platform::codesign::verifyDetachedSignatureFile;
using morva::platform::codesign::testing::readTestCaFile;
using morva::platform::codesign::testing::signDetached;

// The length is explicit because a zero byte sits inside: 12 bytes, the zero and 11 more make 24.
// Built from the bare literal, the string would stop after 12 bytes and the tests would no longer
// cover content with an embedded zero.
const std::string kContent = std::string("module bytes\0with a zero", 24);

PinnedRoots testRoot() { return PinnedRoots{readTestCaFile(CODESIGN_TEST_CA, "test_root.pem")}; }

TEST(CmsSignatureTest, SignatureUnderThePinnedRootGivesTheSignersName) {
    std::string name = "unchanged";
    EXPECT_TRUE(verifyDetachedSignature(kContent, signDetached(CODESIGN_TEST_CA, "maker_signer", kContent),
                                        testRoot(), &name));
    EXPECT_EQ(name, "Norvane Test Code Signing");
    // Several pinned roots: any of them may anchor the chain.
    PinnedRoots both{readTestCaFile(CODESIGN_TEST_CA, "other_root.pem") + testRoot().pem};
    EXPECT_TRUE(verifyDetachedSignature(
        kContent, signDetached(CODESIGN_TEST_CA, "microsoft_signer", kContent), both, &name));
    EXPECT_EQ(name, "Microsoft Corporation");
}

// Each case departs in one respect from a combination that verifies, so a wrong result points at
// that one cause.
TEST(CmsSignatureTest, EveryBrokenSignatureIsFalseAndLeavesTheName) {
    const std::string good = signDetached(CODESIGN_TEST_CA, "maker_signer", kContent);
    std::string changedContent = kContent;
    changedContent[3] ^= 0x01;
    std::string changedSignature = good;
    // The signer's signature value comes last in the encoding, so the fifth byte from the end lies
    // in it: the outer DER still parses, and the refusal has to come from checking the value.
    changedSignature[changedSignature.size() - 5] ^= 0x01;
    struct Case {
        const char* what;
        std::string content;
        std::string signature;
        PinnedRoots roots;
    };
    const Case cases[] = {
        {"another root", kContent, signDetached(CODESIGN_TEST_CA, "stranger_signer", kContent), testRoot()},
        {"a root nobody pinned", kContent, good,
         PinnedRoots{readTestCaFile(CODESIGN_TEST_CA, "other_root.pem")}},
        {"a changed content byte", changedContent, good, testRoot()},
        {"a changed signature byte", kContent, changedSignature, testRoot()},
        {"no signature", kContent, "", testRoot()},
        {"not DER", kContent, "-----BEGIN PKCS7-----", testRoot()},
        {"a cut signature", kContent, good.substr(0, good.size() / 2), testRoot()},
        {"no roots", kContent, good, PinnedRoots{}},
        {"roots that are not PEM", kContent, good, PinnedRoots{"garbage"}},
    };
    for (const Case& c : cases) {
        std::string name = "unchanged";
        EXPECT_FALSE(verifyDetachedSignature(c.content, c.signature, c.roots, &name)) << c.what;
        EXPECT_EQ(name, "unchanged") << c.what;
    }
}

// A maker signature of kContent whose signer gets its attributes from
// `add` before it signs: shapes of the version attribute that the signing
// code never makes.
std::string signWithAttributes(const std::function<bool(CMS_SignerInfo*, ASN1_OBJECT*)>& add) {
    const std::string certPem = readTestCaFile(CODESIGN_TEST_CA, "maker_signer.pem");
    const std::string keyPem = readTestCaFile(CODESIGN_TEST_CA, "maker_signer.key");
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    BIO* data = BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    ASN1_OBJECT* oid = OBJ_txt2obj(kSignedVersionAttributeOid, 1);
    const unsigned flags = CMS_BINARY | CMS_DETACHED;
    // CMS_PARTIAL leaves the signer unsigned, so `add` can still attach attributes; CMS_final then
    // digests the content and signs the attributes as they stand. No extra certificates are
    // passed, so the chain must run from this leaf straight to a pinned root.
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, nullptr, flags | CMS_PARTIAL);
    std::string der;
    if (cms != nullptr && oid != nullptr && add(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0), oid) &&
        CMS_final(cms, data, nullptr, flags) == 1) {
        unsigned char* out = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &out);
        if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
        OPENSSL_free(out);
    }
    // The one exit path frees everything; these OpenSSL free functions accept null, so it also
    // serves when an earlier step failed.
    CMS_ContentInfo_free(cms);
    ASN1_OBJECT_free(oid);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(data);
    BIO_free(keyBio);
    BIO_free(certBio);
    return der;
}

// Each call adds a separate attribute with one value and does not extend an existing one, which
// the case with two version attributes relies on.
bool addUtf8(CMS_SignerInfo* si, ASN1_OBJECT* oid, const std::string& value) {
    return CMS_signed_add1_attr_by_OBJ(si, oid, V_ASN1_UTF8STRING, value.data(),
                                       static_cast<int>(value.size())) == 1;
}

// The first signature has the shape the signing code makes and shows that a version can be read at
// all. The shapes in the table must all still verify: an unusual version attribute costs the
// version, not the signature.
TEST(CmsSignatureTest, TheSignedVersionIsReadFromTheSignersSignedAttributesOnly) {
    SignerFacts facts;
    ASSERT_TRUE(verifyDetachedSignature(
        kContent, signDetached(CODESIGN_TEST_CA, "maker_signer", kContent, "9.1.2.3"), testRoot(), &facts));
    EXPECT_EQ(facts.commonName, "Norvane Test Code Signing");
    EXPECT_TRUE(facts.hasSignedVersion);
    EXPECT_EQ(facts.signedVersion, "9.1.2.3");

    struct Case {
        const char* what;
        std::function<bool(CMS_SignerInfo*, ASN1_OBJECT*)> add;
    };
    const Case cases[] = {
        {"no version", [](CMS_SignerInfo*, ASN1_OBJECT*) { return true; }},
        {"a version outside the signed attributes, where anyone may change it",
         [](CMS_SignerInfo* si, ASN1_OBJECT* oid) {
             const std::string v = "9.1.2.3";
             return CMS_unsigned_add1_attr_by_OBJ(si, oid, V_ASN1_UTF8STRING, v.data(),
                                                  static_cast<int>(v.size())) == 1;
         }},
        {"two version attributes",
         [](CMS_SignerInfo* si, ASN1_OBJECT* oid) {
             return addUtf8(si, oid, "9.1.2.3") && addUtf8(si, oid, "1.0.0.0");
         }},
        {"one attribute with two values",
         [](CMS_SignerInfo* si, ASN1_OBJECT* oid) {
             // The create call gives the attribute its first value and set1_data appends a second;
             // both texts are 7 bytes long. CMS_signed_add1_attr stores a copy, so attr is freed
             // here whether or not adding worked.
             X509_ATTRIBUTE* attr = X509_ATTRIBUTE_create_by_OBJ(
                 nullptr, oid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>("9.1.2.3"), 7);
             const bool ok = attr != nullptr &&
                             X509_ATTRIBUTE_set1_data(attr, V_ASN1_UTF8STRING, "1.0.0.0", 7) == 1 &&
                             CMS_signed_add1_attr(si, attr) == 1;
             X509_ATTRIBUTE_free(attr);
             return ok;
         }},
        {"a value of another type",
         [](CMS_SignerInfo* si, ASN1_OBJECT* oid) {
             return CMS_signed_add1_attr_by_OBJ(si, oid, V_ASN1_PRINTABLESTRING, "9.1.2.3", 7) == 1;
         }},
        {"a value longer than the bound",
         [](CMS_SignerInfo* si, ASN1_OBJECT* oid) {
             // 65 bytes, one more than the bound of 64.
             return addUtf8(si, oid, std::string(morva::platform::codesign::kMaxSignedVersionBytes + 1, '9'));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string signature = signWithAttributes(c.add);
        ASSERT_FALSE(signature.empty());
        SignerFacts found;
        // Stands for a caller's leftover value: a successful check must clear it even though it
        // finds no version.
        found.signedVersion = "left";
        ASSERT_TRUE(verifyDetachedSignature(kContent, signature, testRoot(), &found));
        EXPECT_EQ(found.commonName, "Norvane Test Code Signing");
        EXPECT_FALSE(found.hasSignedVersion);
        EXPECT_EQ(found.signedVersion, "");
    }
}

// The version is part of what the signer signed: another version in its
// place breaks the signature.
TEST(CmsSignatureTest, AChangedSignedVersionBreaksTheSignature) {
    std::string signature = signDetached(CODESIGN_TEST_CA, "maker_signer", kContent, "9.1.2.3");
    const size_t at = signature.find("9.1.2.3");
    ASSERT_NE(at, std::string::npos);
    signature[at + 6] = '4';
    SignerFacts facts;
    facts.signedVersion = "unchanged";
    EXPECT_FALSE(verifyDetachedSignature(kContent, signature, testRoot(), &facts));
    EXPECT_EQ(facts.signedVersion, "unchanged");
    // Calls the signing function itself, because the test helper of the same name turns an empty
    // result into an exception.
    EXPECT_EQ(morva::platform::codesign::signDetached(readTestCaFile(CODESIGN_TEST_CA, "maker_signer.pem"),
                                                      readTestCaFile(CODESIGN_TEST_CA, "maker_signer.key"),
                                                      kContent, std::string(65, '1')),
              "")
        << "a version longer than the bound is not signed";
}

// Bytes this process has read through read(2) and its kind so far.
uint64_t bytesRead() {
    // The rchar count includes reads served from the page cache, so a cached file cannot hide a
    // read; access through mapped memory is not counted. The prefix is 7 characters long, hence
    // substr(7). A result of 0 means the line was not found, and the caller asserts against it.
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar: ", 0) == 0) return std::stoull(line.substr(7));
    return 0;
}

// Most modules carry no signature file: a module is not read unless its
// signature is there, however large it is.
TEST(CmsSignatureTest, AModuleIsReadOnlyWhenItsSignatureFileIsThere) {
    morva::platform::testing::TempTree tree;
    tree.write("big.so", "");
    constexpr off_t kModuleBytes = off_t{64} << 20;
    // Growing an empty file this way gives it a size of 64 MiB without writing data, so the test
    // stays cheap while a full read would still add 67108864 to the count.
    ASSERT_EQ(truncate(tree.path("big.so").c_str(), kModuleBytes), 0);
    const uint64_t before = bytesRead();
    ASSERT_NE(before, 0u) << "no read count for this process";
    EXPECT_FALSE(
        verifyDetachedSignatureFile(tree.path("big.so"), tree.path("big.so.p7s"), testRoot(), nullptr));
    // The allowance of 1 MiB covers small reads in between, such as the root's PEM and the /proc
    // file itself.
    EXPECT_LT(bytesRead() - before, uint64_t{1} << 20) << "the module was read without a signature";

    // With a signature file present the same function succeeds, so the false above is not just a
    // refusal of everything.
    tree.write("small.so", kContent);
    tree.write("small.so.p7s", signDetached(CODESIGN_TEST_CA, "maker_signer", kContent));
    std::string name;
    EXPECT_TRUE(
        verifyDetachedSignatureFile(tree.path("small.so"), tree.path("small.so.p7s"), testRoot(), &name));
    EXPECT_FALSE(name.empty());
}

TEST(CmsSignatureTest, BuiltInRootsAreTheTestRootInTestBuilds) {
    if (!CODESIGN_PINS_TEST_CA) GTEST_SKIP() << "a release root is pinned";
    EXPECT_EQ(morva::platform::codesign::builtInRoots().pem, testRoot().pem);
}

}  // namespace
