/*
 * Checks a file against the detached signature beside it, then looks for known names in the
 * signer's name. The second check builds on the first, so the name is compared only after the
 * signature has verified.
 */
#include "crashpost/base/publisher_check.h"

#include <algorithm>

namespace crashpost {

const char kMakerName[] = "norvane";

std::string moduleSignaturePath(const std::string& modulePath) { return modulePath + ".p7s"; }

bool getTrustedSigner(const std::string& filePath, std::string& signerName,
                      const morva::platform::codesign::PinnedRoots& roots) {
    std::string name;
    if (!morva::platform::codesign::verifyDetachedSignatureFile(filePath, moduleSignaturePath(filePath),
                                                                roots, &name)) {
        return false;
    }
    // Copied only on success, so a failed check leaves the caller's string as it was.
    signerName = name;
    return true;
}

bool isTrustedPublisherModule(const std::string& filePath, std::string& signerName,
                              const morva::platform::codesign::PinnedRoots& roots) {
    std::string name;
    if (!getTrustedSigner(filePath, name, roots)) return false;
    signerName = name;
    // Lowers ASCII letters only, whatever the locale; "Norvane Test Code Signing" then contains
    // kMakerName.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return name.find("microsoft") != std::string::npos || name.find(kMakerName) != std::string::npos;
}

}  // namespace crashpost
