#pragma once

// Signs bytes with a leaf of the throw-away test CA that the build makes
// (make_test_ca.sh), for tests of the signature checks. Header-only; the
// test links platform_codesign.

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/codesign/cms_signing.h"

namespace morva::platform::codesign::testing {

inline std::string readTestCaFile(const std::string& folder, const std::string& name) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing test CA file " + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A detached DER signature of `content` by the leaf `leaf` ("maker_signer",
// ...) of the test CA in `folder`, with `signedVersion` as its version
// attribute when not empty.
inline std::string signDetached(const std::string& folder, const std::string& leaf,
                                const std::string& content,
                                const std::string& signedVersion = std::string()) {
    const std::string der = codesign::signDetached(
        readTestCaFile(folder, leaf + ".pem"), readTestCaFile(folder, leaf + ".key"), content, signedVersion);
    if (der.empty()) throw std::runtime_error("could not sign with " + leaf);
    return der;
}

}  // namespace morva::platform::codesign::testing
