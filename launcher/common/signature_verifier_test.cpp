#include "launcher/common/signature_verifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/package_signing_test_support.h"
#include "platform/testing/temp_tree.h"

namespace MORVA {
namespace Common {
namespace {

using testing::LauncherLog;
using testing::makeSignedPackage;
using testing::readFileBytes;
using testing::writeFileBytes;
namespace fs = std::filesystem;

class SignatureVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CODESIGN_PINS_TEST_CA) GTEST_SKIP() << "the build pins release roots";
        LauncherLog::instance();
    }
    fs::path path(const std::string& name) const { return fs::path(m_tree.root()) / name; }

    morva::platform::testing::TempTree m_tree;
    const std::string m_content = std::string(3000, 'p') + "installer";
};

TEST_F(SignatureVerifierTest, MakerSignedPackagePassesAllThreeChecks) {
    makeSignedPackage(path(""), "maker_signer", m_content, path("good"));
    EXPECT_TRUE(SignatureVerifier::IsFileDigitallySigned(path("good")));
    EXPECT_TRUE(SignatureVerifier::IsFileDigitallySignedBySigner(path("good"), "Norvane Test Code Signing"));
    EXPECT_TRUE(SignatureVerifier::IsFileDigitallySignedByNorvane(path("good")));
    EXPECT_TRUE(SignatureVerifier::IsPackageSignedByNorvane(readFileBytes(path("good"))));
    std::string content, signature;
    ASSERT_TRUE(SignatureVerifier::SplitSignedPackage(readFileBytes(path("good")), content, signature));
    EXPECT_EQ(content, m_content);
}

// Every way a package can fail is "not signed", with the reason logged.
TEST_F(SignatureVerifierTest, EveryCheckErrorFailsClosed) {
    makeSignedPackage(path(""), "maker_signer", m_content, path("good"));
    makeSignedPackage(path(""), "stranger_signer", m_content, path("other-root"));
    makeSignedPackage(path(""), "other_publisher", m_content, path("other-publisher"));
    const std::string good = readFileBytes(path("good"));
    std::string flipped = good;
    flipped[100] ^= 0x01;
    writeFileBytes(path("flipped"), flipped);
    std::string badSignature = good;
    // A byte of the signature value itself (the DER's last bytes): the
    // signature still parses but no longer verifies.
    badSignature[good.size() - 12 - 10] ^= 0x20;
    writeFileBytes(path("bad-signature"), badSignature);
    std::string longLength = good;
    longLength[good.size() - 9] = '\x7f';  // length field's top byte
    writeFileBytes(path("long-length"), longLength);
    writeFileBytes(path("unsigned"), m_content);
    writeFileBytes(path("empty"), "");
    writeFileBytes(path("magic-only"), std::string(4, '\0') + SignatureVerifier::kPackageSignatureMagic);
    writeFileBytes(path("unreadable"), good);
    ::chmod(path("unreadable").c_str(), 0);
    fs::create_symlink(path("good"), path("link"));
    struct Case {
        const char* name;
        bool signedAtAll;   // IsFileDigitallySigned
        bool bytesByMaker;  // IsPackageSignedByNorvane on the bytes behind the name
    } cases[] = {
        {"other-root", false, false},
        {"flipped", false, false},
        {"bad-signature", false, false},
        {"long-length", false, false},
        {"unsigned", false, false},
        {"empty", false, false},
        {"magic-only", false, false},
        {"missing", false, false},
        {"other-publisher", true, false},
        // A link is never followed: the file handed on must be the one checked.
        {"link", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = LauncherLog::instance().mark();
        EXPECT_EQ(SignatureVerifier::IsFileDigitallySigned(path(c.name)), c.signedAtAll);
        EXPECT_FALSE(SignatureVerifier::IsFileDigitallySignedByNorvane(path(c.name)));
        EXPECT_EQ(SignatureVerifier::IsPackageSignedByNorvane(readFileBytes(path(c.name))), c.bytesByMaker);
        EXPECT_NE(LauncherLog::instance().since(mark).find("|ERROR|"), std::string::npos);
    }
    if (::geteuid() != 0) {
        EXPECT_FALSE(SignatureVerifier::IsFileDigitallySigned(path("unreadable")));
    }
    EXPECT_FALSE(SignatureVerifier::IsFileDigitallySigned(""));
}

TEST_F(SignatureVerifierTest, SignerNameComparesCaseAndAll) {
    makeSignedPackage(path(""), "maker_signer", m_content, path("good"));
    for (const char* other : {"norvane test code signing", "Norvane Test Code Signing ", "Norvane", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(SignatureVerifier::IsFileDigitallySignedBySigner(path("good"), other));
    }
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
