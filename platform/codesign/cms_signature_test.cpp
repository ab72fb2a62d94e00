#include "platform/codesign/cms_signature.h"

#include "platform/codesign/cms_signing_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using morva::platform::codesign::PinnedRoots;
using morva::platform::codesign::verifyDetachedSignature;
using morva::platform::codesign::testing::readTestCaFile;
using morva::platform::codesign::testing::signDetached;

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

TEST(CmsSignatureTest, EveryBrokenSignatureIsFalseAndLeavesTheName) {
    const std::string good = signDetached(CODESIGN_TEST_CA, "maker_signer", kContent);
    std::string changedContent = kContent;
    changedContent[3] ^= 0x01;
    std::string changedSignature = good;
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

TEST(CmsSignatureTest, BuiltInRootsAreTheTestRootInTestBuilds) {
    if (!CODESIGN_PINS_TEST_CA) GTEST_SKIP() << "a release root is pinned";
    EXPECT_EQ(morva::platform::codesign::builtInRoots().pem, testRoot().pem);
}

}  // namespace
