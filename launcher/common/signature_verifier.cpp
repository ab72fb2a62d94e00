/*
 * Decides whether a package is signed, by whom and for which version. A file check reads the bytes
 * into memory, splits the trailer off, verifies the signature over the content against the
 * built-in roots, and only then compares the signer's name. The in-memory checks join the same
 * path after the read, so both kinds apply the same rules. The signed version is parsed last, once
 * the maker's name has matched. Failures return false and log a reason along the way, and no state
 * is kept between calls.
 */
#include "launcher/common/signature_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/common/mv_logger.h"
#include "platform/codesign/cms_signature.h"

namespace MORVA {
namespace Common {
namespace SignatureVerifier {
namespace {

// Twelve bytes: the 4-byte length and the 8-byte magic.
constexpr size_t kTrailerBytes = 4 + kPackageSignatureMagicBytes;

// Verifies and gives what the signature says of its signer; logs the
// reason of a failure.
bool verifyPackage(const std::string& package, const std::string& what,
                   morva::platform::codesign::SignerFacts& signer) {
    std::string content;
    std::string signature;
    if (!SplitSignedPackage(package, content, signature)) {
        MVLogger(MVLogLevel::Error).Stream() << "Signature is not valid: no signature in " << what;
        return false;
    }
    // The signer facts are used only after this succeeds; before that, a name in the signature
    // proves nothing.
    if (!morva::platform::codesign::verifyDetachedSignature(
            content, signature, morva::platform::codesign::builtInRoots(), &signer)) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Signature is not valid: broken, or not from a trusted root, in " << what;
        return false;
    }
    return true;
}

bool fileSigner(const std::string& file, morva::platform::codesign::SignerFacts& signer) {
    if (file.empty()) {
        MVLogger(MVLogLevel::Error).Stream() << "The file path cannot be empty.";
        return false;
    }
    std::string bytes;
    std::string error;
    if (!ReadPackageFile(file, bytes, error)) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Signature is not valid: cannot read " << file << ": " << error;
        return false;
    }
    return verifyPackage(bytes, file, signer);
}

// `what` names the signed thing for the log line ("The package", "The file <path>").
bool signerMatches(const std::string& actual, const std::string& wanted, const std::string& what) {
    // An exact byte comparison: case, spaces and length all count.
    if (actual == wanted) return true;
    MVLogger(MVLogLevel::Error).Stream() << what << " was not signed by " << wanted;
    return false;
}

}  // namespace

const std::string& makerSignerName() {
    static const std::string name = MORVA_CODESIGN_MAKER_NAME;
    return name;
}

std::string AppendSignature(const std::string& content, const std::string& derSignature) {
    std::string out = content;
    out += derSignature;
    const uint32_t length = static_cast<uint32_t>(derSignature.size());
    // Writes the length low byte first, whatever the machine's byte order: 0x0123 becomes 23 01 00
    // 00. SplitSignedPackage reads it back the same way.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    out.append(kPackageSignatureMagic, kPackageSignatureMagicBytes);
    return out;
}

bool SplitSignedPackage(const std::string& package, std::string& content, std::string& derSignature) {
    // Keeps the two offset subtractions below from wrapping on short input.
    if (package.size() < kTrailerBytes) return false;
    const size_t magicAt = package.size() - kPackageSignatureMagicBytes;
    if (package.compare(magicAt, kPackageSignatureMagicBytes, kPackageSignatureMagic,
                        kPackageSignatureMagicBytes) != 0)
        return false;
    const size_t lengthAt = package.size() - kTrailerBytes;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<uint32_t>(static_cast<unsigned char>(package[lengthAt + i])) << (8 * i);
    // The length comes from the file, so it is bounded before use. The last test keeps lengthAt -
    // length from wrapping: in a 112-byte package lengthAt is 100, so a signature of 100 bytes is
    // the longest that fits, leaving empty content.
    if (length == 0 || length > kMaxSignatureBytes || length > lengthAt) return false;
    content.assign(package, 0, lengthAt - length);
    derSignature.assign(package, lengthAt - length, length);
    return true;
}

// On failure `bytes` may be untouched or hold part of the file, so callers use it only when the
// result is true.
bool ReadPackageFile(const std::string& file, std::string& bytes, std::string& error) {
    // O_NOFOLLOW makes the open fail on a final symbolic link. O_NONBLOCK keeps the open from
    // waiting for a writer when the path is a FIFO, which the regular-file test below then
    // rejects.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The checks use the open descriptor and not the path, so they describe the very file that is
    // read.
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ok = false;
    } else if (static_cast<uint64_t>(st.st_size) > kMaxPackageBytes) {
        error = "larger than the package limit";
        ok = false;
    }
    if (ok) {
        bytes.clear();
        bytes.reserve(static_cast<size_t>(st.st_size));
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal interrupted the read before any data came; try again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            // The file can grow after fstat, so the limit is enforced again on the bytes really
            // read.
            if (bytes.size() + static_cast<size_t>(n) > kMaxPackageBytes) {
                error = "larger than the package limit";
                ok = false;
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

bool IsFileDigitallySigned(const std::string& file) {
    morva::platform::codesign::SignerFacts signer;
    return fileSigner(file, signer);
}

bool IsFileDigitallySignedBySigner(const std::string& file, const std::string& signer) {
    // An empty name is refused before any reading, so it can never match a certificate whose
    // common name is empty.
    if (signer.empty()) {
        MVLogger(MVLogLevel::Error).Stream() << "The signer cannot be empty.";
        return false;
    }
    morva::platform::codesign::SignerFacts actual;
    if (!fileSigner(file, actual)) {
        MVLogger(MVLogLevel::Error).Stream() << "The file " << file << " was not signed by " << signer;
        return false;
    }
    return signerMatches(actual.commonName, signer, "The file " + file);
}

bool IsFileDigitallySignedByNorvane(const std::string& file) {
    return IsFileDigitallySignedBySigner(file, makerSignerName());
}

bool IsPackageSignedBySigner(const std::string& package, const std::string& signer) {
    if (signer.empty()) {
        MVLogger(MVLogLevel::Error).Stream() << "The signer cannot be empty.";
        return false;
    }
    morva::platform::codesign::SignerFacts actual;
    if (!verifyPackage(package, "the package", actual)) return false;
    return signerMatches(actual.commonName, signer, "The package");
}

bool IsPackageSignedByNorvane(const std::string& package) {
    return IsPackageSignedBySigner(package, makerSignerName());
}

// Four decimal numbers of 0..65535 joined by dots, nothing before, between
// or after them.
bool ParseSignedVersion(const std::string& text, MVVersion::VersionInfo& version) {
    uint32_t parts[4] = {};
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const size_t start = at;
        uint32_t value = 0;
        // Stops after five digits, which also keeps the value far below the 32-bit limit. In
        // "000009.1.2.3" the sixth digit is left over, and the next round fails because it finds
        // '9' where a dot must stand.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5) {
            value = value * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
        }
        if (at == start || value > 0xFFFF) return false;
        parts[i] = value;
    }
    if (at != text.size()) return false;
    version = MVVersion::VersionInfo(parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]);
    return true;
}

bool GetSignedPackageVersion(const std::string& package, MVVersion::VersionInfo& version) {
    morva::platform::codesign::SignerFacts signer;
    // The maker's name must match before the version is looked at; a version signed by another
    // publisher does not count.
    if (!verifyPackage(package, "the package", signer) ||
        !signerMatches(signer.commonName, makerSignerName(), "The package"))
        return false;
    if (!signer.hasSignedVersion) {
        MVLogger(MVLogLevel::Error).Stream() << "The package's signature names no version";
        return false;
    }
    if (!ParseSignedVersion(signer.signedVersion, version)) {
        // Printable bytes only go to the log.
        std::string shown;
        for (char c : signer.signedVersion) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
        MVLogger(MVLogLevel::Error).Stream() << "The package's signed version is not a version: " << shown;
        return false;
    }
    return true;
}

}  // namespace SignatureVerifier
}  // namespace Common
}  // namespace MORVA
