#pragma once

// Whether a package file carries a valid signature, and whose. ELF files and
// installer packages have no embedded signature of their own, so a signed
// package carries one at its end:
//
//     content | DER detached CMS signature over content | uint32 LE length
//     of the signature | kPackageSignatureMagic (8 bytes)
//
// A signature is valid when it verifies over the content and chains to the
// roots built into the program (platform/codesign: the maker's root in
// release builds, the throw-away test root otherwise). The signer is the
// subject common name of the signing certificate, compared byte for byte.
//
// The signer may name the package's version in a signed attribute of its
// signature (cms_signature.h), "major.minor.build.revision"; the signing
// tool puts it there. Being signed, it tells which release the maker signed,
// so an older signed package cannot be passed off as the offered one.
//
// Every check fails closed: an unreadable file, a missing or malformed
// trailer, a broken signature, an unknown root or another signer all give
// false and one ERROR line with the reason. The check runs on every system;
// nothing is skipped for an old or unreadable system version.
//
// Threads: any thread; every call works on its own state.

#include <cstdint>
#include <string>

#include "launcher/common/mv_version.h"
#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {
namespace SignatureVerifier {

constexpr char kPackageSignatureMagic[] = "MVPKSIG1";
constexpr size_t kPackageSignatureMagicBytes = 8;
// A signature with its certificates is a few KiB; a longer length field is
// corrupt.
constexpr uint32_t kMaxSignatureBytes = 64u * 1024;
// Packages larger than this are not read.
constexpr uint64_t kMaxPackageBytes = uint64_t{1} << 30;

// The signer name of the maker's code-signing certificate (a build setting).
MVCOMMON_API const std::string& makerSignerName();

// `content` with its signature trailer appended.
MVCOMMON_API std::string AppendSignature(const std::string& content, const std::string& derSignature);
// Splits a signed package; false when the trailer is missing or malformed.
MVCOMMON_API bool SplitSignedPackage(const std::string& package, std::string& content,
                                     std::string& derSignature);

MVCOMMON_API bool IsFileDigitallySigned(const std::string& file);
MVCOMMON_API bool IsFileDigitallySignedBySigner(const std::string& file, const std::string& signer);
MVCOMMON_API bool IsFileDigitallySignedByNorvane(const std::string& file);

// The same checks on a package already read into memory, so that the bytes
// checked are the bytes used.
MVCOMMON_API bool IsPackageSignedBySigner(const std::string& package, const std::string& signer);
MVCOMMON_API bool IsPackageSignedByNorvane(const std::string& package);

// The version the maker signed: true when `package` is signed by the maker
// and its signature names a version of exactly four decimal numbers of
// 0..65535 joined by dots, which `version` receives; false with one ERROR
// line otherwise (`version` then unchanged).
MVCOMMON_API bool GetSignedPackageVersion(const std::string& package, MVVersion::VersionInfo& version);
// The version text rule above (the signing tool refuses any other text).
MVCOMMON_API bool ParseSignedVersion(const std::string& text, MVVersion::VersionInfo& version);

// Reads a regular file (not following a final symbolic link) of at most
// kMaxPackageBytes; false with `error` set otherwise.
MVCOMMON_API bool ReadPackageFile(const std::string& file, std::string& bytes, std::string& error);

}  // namespace SignatureVerifier
}  // namespace Common
}  // namespace MORVA
