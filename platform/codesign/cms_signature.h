#pragma once

// Checks a detached CMS (PKCS #7 signed-data) signature over bytes against
// pinned root certificates only: the system's trust store is never used, so
// a signature counts only when its chain ends in one of the roots the caller
// names. Used for the publisher check of crashed modules and for downloaded
// packages.
//
// The signature is DER; the signer's certificate, and any intermediate ones,
// travel inside it. A signer certificate that lists extended key usages must
// list code signing. Revocation is not checked.
//
// A signer may carry the version of the signed bytes as a signed attribute
// (kSignedVersionAttributeOid). Signed attributes are covered by the
// signature together with the content's digest, so that version can be
// neither changed nor moved onto other bytes without breaking it.
//
// Threads: any thread; every call builds and frees its own OpenSSL objects.

#include <cstddef>
#include <string>

namespace morva::platform::codesign {

// The root certificates a signature may chain to: one or more PEM blocks.
// Empty or unreadable PEM pins nothing, so every check fails.
struct PinnedRoots {
    std::string pem;
};

// The signed attribute naming the version of the signed bytes: one
// UTF8String value, "major.minor.build.revision" by convention (the reader
// decides what it accepts). Under the UUID arc 2.25 (ITU-T X.667), so the
// identifier needs no registration.
constexpr char kSignedVersionAttributeOid[] = "2.25.66828395382637832897482944716292666966";
// A longer version value is not read.
constexpr size_t kMaxSignedVersionBytes = 64;

// What a valid signature says about its first signer.
struct SignerFacts {
    std::string commonName;  // UTF-8; empty when the subject has none
    // The version attribute's value when the signer carries exactly one
    // such attribute, holding one UTF8String of at most
    // kMaxSignedVersionBytes; hasSignedVersion is false otherwise.
    bool hasSignedVersion = false;
    std::string signedVersion;
};

// True when `derSignature` is a valid detached signature of `content` by a
// certificate that chains to one of `roots`; then `signerCommonName`, when
// not null, receives the first signer's subject common name (UTF-8; empty
// when the subject has none). On false it is left unchanged.
bool verifyDetachedSignature(const std::string& content, const std::string& derSignature,
                             const PinnedRoots& roots, std::string* signerCommonName);

// The same, with what the first signer's certificate and signed
// attributes say; `facts`, when not null, is left unchanged on false.
bool verifyDetachedSignature(const std::string& content, const std::string& derSignature,
                             const PinnedRoots& roots, SignerFacts* facts);

// The same for a file and its signature file; false when either cannot be
// read or is larger than maxFileBytes.
bool verifyDetachedSignatureFile(const std::string& path, const std::string& signaturePath,
                                 const PinnedRoots& roots, std::string* signerCommonName,
                                 size_t maxFileBytes = size_t{1} << 30);

// The roots built into this program (builtin_roots.cpp, generated): the
// maker's root in release builds, the throw-away test root otherwise.
const PinnedRoots& builtInRoots();

}  // namespace morva::platform::codesign
