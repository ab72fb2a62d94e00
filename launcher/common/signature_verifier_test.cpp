/*
 * Runs the signature checks on real packages built in a temporary folder, signed with leaves of
 * the test CA. Good packages come from the signing tool; damaged ones are made by changing single
 * bytes of a good one, and odd version texts by signing directly, since the tool refuses them.
 * Failure cases also read the launcher log, taking a mark before the call and searching only what
 * was written since. The last test runs the tool itself and checks its exit code and that no
 * output appears.
 */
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
using testing::signedPackageBytes;
using testing::writeFileBytes;
namespace fs = std::filesystem;

// Gives each test its own folder and the same 3009-byte content. The tests are skipped unless the
// build pins the test CA, because packages signed by its leaves would not chain to release roots.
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
    makeSignedPackage(path(""), "maker_signer", m_content, path("good"), "1.2.3.4");
    EXPECT_TRUE(SignatureVerifier::IsFileDigitallySigned(path("good")));
    EXPECT_TRUE(SignatureVerifier::IsFileDigitallySignedBySigner(path("good"), "Norvane Test Code Signing"));
    EXPECT_TRUE(SignatureVerifier::IsFileDigitallySignedByNorvane(path("good")));
    EXPECT_TRUE(SignatureVerifier::IsPackageSignedByNorvane(readFileBytes(path("good"))));
    // Splitting must give back exactly the bytes that were signed, without signature or trailer.
    std::string content, signature;
    ASSERT_TRUE(SignatureVerifier::SplitSignedPackage(readFileBytes(path("good")), content, signature));
    EXPECT_EQ(content, m_content);
}

// Every way a package can fail is "not signed", with the reason logged.
TEST_F(SignatureVerifierTest, EveryCheckErrorFailsClosed) {
    makeSignedPackage(path(""), "maker_signer", m_content, path("good"), "1.2.3.4");
    makeSignedPackage(path(""), "stranger_signer", m_content, path("other-root"), "1.2.3.4");
    makeSignedPackage(path(""), "other_publisher", m_content, path("other-publisher"), "1.2.3.4");
    const std::string good = readFileBytes(path("good"));
    std::string flipped = good;
    // Byte 100 lies within the 3009 bytes of content, so the trailer and signature stay intact and
    // only the verification over the content can fail.
    flipped[100] ^= 0x01;
    writeFileBytes(path("flipped"), flipped);
    // The trailer takes the last 12 bytes, so stepping back 12 and then 10 more lands on the tenth
    // byte from the end of the DER.
    std::string badSignature = good;
    // A byte of the signature value itself (the DER's last bytes): the
    // signature still parses but no longer verifies.
    badSignature[good.size() - 12 - 10] ^= 0x20;
    writeFileBytes(path("bad-signature"), badSignature);
    std::string longLength = good;
    // The magic fills the last 8 bytes and the little-endian length the 4 before it, so size - 9
    // is its highest byte. 0x7f there makes the length at least 0x7F000000, far over the 64 KiB
    // limit.
    longLength[good.size() - 9] = '\x7f';  // length field's top byte
    writeFileBytes(path("long-length"), longLength);
    writeFileBytes(path("unsigned"), m_content);
    writeFileBytes(path("empty"), "");
    // A whole trailer with a length of zero and nothing before it: it passes the size and magic
    // tests and is refused for its empty signature.
    writeFileBytes(path("magic-only"), std::string(4, '\0') + SignatureVerifier::kPackageSignatureMagic);
    writeFileBytes(path("unreadable"), good);
    ::chmod(path("unreadable").c_str(), 0);
    // The target is a good package, so a refusal can only come from the path being a link.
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
        // The mark limits the search below to lines logged for this case, so an error from an
        // earlier case cannot satisfy it.
        const size_t mark = LauncherLog::instance().mark();
        EXPECT_EQ(SignatureVerifier::IsFileDigitallySigned(path(c.name)), c.signedAtAll);
        // False in every row, also for the other publisher: its signature is valid, but the name
        // is not the maker's.
        EXPECT_FALSE(SignatureVerifier::IsFileDigitallySignedByNorvane(path(c.name)));
        // This reads through an ordinary stream, which follows the link and so gets the good
        // bytes. For the missing file the stream yields an empty string, which is too short for a
        // trailer.
        EXPECT_EQ(SignatureVerifier::IsPackageSignedByNorvane(readFileBytes(path(c.name))), c.bytesByMaker);
        EXPECT_NE(LauncherLog::instance().since(mark).find("|ERROR|"), std::string::npos);
    }
    // Root can read a file whatever its mode bits, so the case means something only for other
    // users.
    if (::geteuid() != 0) {
        EXPECT_FALSE(SignatureVerifier::IsFileDigitallySigned(path("unreadable")));
    }
    EXPECT_FALSE(SignatureVerifier::IsFileDigitallySigned(""));
}

TEST_F(SignatureVerifierTest, SignerNameComparesCaseAndAll) {
    makeSignedPackage(path(""), "maker_signer", m_content, path("good"), "1.2.3.4");
    // A change of case, a trailing space and a mere prefix of the real name must each fail.
    for (const char* other : {"norvane test code signing", "Norvane Test Code Signing ", "Norvane"}) {
        SCOPED_TRACE(other);
        const size_t mark = LauncherLog::instance().mark();
        EXPECT_FALSE(SignatureVerifier::IsFileDigitallySignedBySigner(path("good"), other));
        // The line end is part of the searched text, so the log must show the wanted name in full
        // with nothing after it.
        EXPECT_NE(LauncherLog::instance().since(mark).find("The file " + path("good").string() +
                                                           " was not signed by " + other + "\n"),
                  std::string::npos)
            << LauncherLog::instance().since(mark);
    }
    // An empty signer is an error, not a wildcard for any signer.
    EXPECT_FALSE(SignatureVerifier::IsFileDigitallySignedBySigner(path("good"), ""));
}

// The version a package installs is the one its maker signed, read by one
// strict rule; a signature of another signer, or one that names no version
// or no well-formed one, gives none.
TEST_F(SignatureVerifierTest, TheSignedVersionIsTheMakersWellFormedOne) {
    makeSignedPackage(path(""), "maker_signer", m_content, path("good"), "9.1.2.3");
    MVVersion::VersionInfo version;
    ASSERT_TRUE(SignatureVerifier::GetSignedPackageVersion(readFileBytes(path("good")), version));
    EXPECT_EQ(version.stringValue(), "9.1.2.3");
    // Signed directly to cover the top of the range. The fields 65535, 0, 7 and 65535 become FFFF,
    // 0000, 0007 and FFFF in the integer.
    ASSERT_TRUE(SignatureVerifier::GetSignedPackageVersion(
        signedPackageBytes("maker_signer", m_content, "65535.0.7.65535"), version));
    EXPECT_EQ(version.integerValue(), 0xFFFF00000007FFFFull);
    // The version does not change what the other checks say.
    EXPECT_TRUE(SignatureVerifier::IsFileDigitallySignedByNorvane(path("good")));

    makeSignedPackage(path(""), "other_publisher", m_content, path("other-publisher"), "9.1.2.3");
    struct Case {
        const char* what;
        std::string package;
        const char* logged;
    };
    // Apart from the first and last rows, these carry a valid maker signature, so it is the
    // version text alone that makes them fail. The logged part tells which step refused: the
    // signer, the absent version, the text rule or the trailer.
    const Case cases[] = {
        {"another publisher", readFileBytes(path("other-publisher")), "The package was not signed by "},
        {"no version, as packages signed before", signedPackageBytes("maker_signer", m_content, ""),
         "names no version"},
        {"three numbers", signedPackageBytes("maker_signer", m_content, "9.1.2"), "not a version: 9.1.2"},
        {"five numbers", signedPackageBytes("maker_signer", m_content, "9.1.2.3.4"), "not a version"},
        {"a number above 65535", signedPackageBytes("maker_signer", m_content, "9.1.2.65536"),
         "not a version"},
        {"a leading space", signedPackageBytes("maker_signer", m_content, " 9.1.2.3"), "not a version"},
        {"a trailing line end", signedPackageBytes("maker_signer", m_content, "9.1.2.3\n"),
         "not a version: 9.1.2.3?"},
        {"a prefix", signedPackageBytes("maker_signer", m_content, "v9.1.2.3"), "not a version"},
        {"a sign", signedPackageBytes("maker_signer", m_content, "+9.1.2.3"), "not a version"},
        {"an empty number", signedPackageBytes("maker_signer", m_content, "9..2.3"), "not a version"},
        {"six digits", signedPackageBytes("maker_signer", m_content, "000009.1.2.3"), "not a version"},
        {"unsigned", m_content, "no signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MVVersion::VersionInfo untouched(0x00010002, 0x00030004);
        const size_t mark = LauncherLog::instance().mark();
        EXPECT_FALSE(SignatureVerifier::GetSignedPackageVersion(c.package, untouched));
        EXPECT_EQ(untouched.stringValue(), "1.2.3.4");
        const std::string log = LauncherLog::instance().since(mark);
        EXPECT_NE(log.find("|ERROR|"), std::string::npos) << log;
        // Checking the reason as well as the result catches a case that fails at the wrong step.
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

// The tool signs only a well-formed version, so a release cannot ship a
// package that no launcher installs.
TEST_F(SignatureVerifierTest, TheSigningToolTakesOnlyAWellFormedVersion) {
    writeFileBytes(path("input"), m_content);
    const std::string ca = CODESIGN_TEST_CA;
    const std::string cert = ca + "/maker_signer.pem";
    const std::string key = ca + "/maker_signer.key";
    using Args = std::vector<std::string>;
    // The first two have the right number of arguments and fail on the version text. The third has
    // one too few and fails on the count. Both give exit code 2.
    const Args refused[] = {
        {cert, key, "9.1.2", path("input").string(), path("out").string()},
        {cert, key, "9.1.2.3 ", path("input").string(), path("out").string()},
        // The form without a version.
        {cert, key, path("input").string(), path("out").string()},
    };
    for (const Args& args : refused) {
        const test_support::ChildResult r = test_support::runChild(PACKAGE_SIGN_TOOL, args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 2) << args[2];
        // The tool checks its arguments before it opens the output, so a refusal leaves no file
        // behind.
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
