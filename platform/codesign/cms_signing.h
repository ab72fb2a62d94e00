#pragma once

// Makes the detached CMS signatures that cms_signature.h checks: the signing
// side of the package signing tool (and of the tests, with the throw-away
// test CA's leaves).
//
// Threads: any thread; every call builds and frees its own OpenSSL objects.

#include <string>

namespace morva::platform::codesign {

// A detached DER signature of `content` by the certificate of the first PEM
// block of `certificatePem` (later blocks travel inside the signature as
// intermediate certificates) and its private key `keyPem`. A non-empty
// `signedVersion` goes in as the signer's version attribute
// (kSignedVersionAttributeOid), covered by the signature. "" when a PEM
// cannot be read, the version is longer than kMaxSignedVersionBytes, or
// signing fails.
std::string signDetached(const std::string& certificatePem, const std::string& keyPem,
                         const std::string& content, const std::string& signedVersion);

}  // namespace morva::platform::codesign
