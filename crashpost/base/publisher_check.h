#pragma once

// Whether a module of the crashed process comes from a known publisher. A
// module's signature is a detached DER CMS signature in "<module>.p7s"
// beside it (ELF files carry none of their own), checked against the roots
// built into the tool (platform/codesign).

#include "platform/codesign/cms_signature.h"

#include <string>

namespace crashpost {

// The maker's name as it appears, in lower case, in its certificates.
extern const char kMakerName[];

// "<module>.p7s".
std::string moduleSignaturePath(const std::string& modulePath);

// True when the module's signature is valid and chains to a pinned root;
// then `signerName` receives the signer's common name as it is written.
// Otherwise `signerName` is left unchanged.
bool getTrustedSigner(
    const std::string& filePath, std::string& signerName,
    const morva::platform::codesign::PinnedRoots& roots = morva::platform::codesign::builtInRoots());

// getTrustedSigner, and the signer's name in lower case contains
// "microsoft" or kMakerName. A trusted signature fills `signerName`
// whatever the name test gives.
bool isTrustedPublisherModule(
    const std::string& filePath, std::string& signerName,
    const morva::platform::codesign::PinnedRoots& roots = morva::platform::codesign::builtInRoots());

}  // namespace crashpost
