#pragma once

// Signed packages for tests, made by the signing tool (mvpackage-sign) with
// a leaf of the build's throw-away test CA. Header-only; the including test
// defines CODESIGN_TEST_CA and PACKAGE_SIGN_TOOL and links platform_codesign.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "launcher/common/signature_verifier.h"
#include "platform/codesign/cms_signing_test_support.h"
#include "tests/support/child_process.h"

namespace MORVA {
namespace Common {
namespace testing {

inline std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `content` signed by the test CA's leaf `leaf` ("maker_signer",
// "other_publisher", "stranger_signer" of the unpinned root) as release
// `version`, written to `package`; `scratch` is a folder for the tool's
// input.
inline void makeSignedPackage(const std::filesystem::path& scratch, const std::string& leaf,
                              const std::string& content, const std::filesystem::path& package,
                              const std::string& version) {
    const std::filesystem::path input = scratch / ("unsigned-" + leaf);
    writeFileBytes(input, content);
    const std::string ca = CODESIGN_TEST_CA;
    const test_support::ChildResult r = test_support::runChild(
        PACKAGE_SIGN_TOOL,
        {ca + "/" + leaf + ".pem", ca + "/" + leaf + ".key", version, input.string(), package.string()});
    if (!r.exited || r.exitCode != 0) throw std::runtime_error("mvpackage-sign failed for " + leaf);
}

// A package the signing tool would not make: signed by `leaf` with
// `signedVersion` as the version attribute's text as it stands (none when
// empty), as packages signed before the version was signed are.
inline std::string signedPackageBytes(const std::string& leaf, const std::string& content,
                                      const std::string& signedVersion) {
    return SignatureVerifier::AppendSignature(content, morva::platform::codesign::testing::signDetached(
                                                           CODESIGN_TEST_CA, leaf, content, signedVersion));
}

}  // namespace testing
}  // namespace Common
}  // namespace MORVA
