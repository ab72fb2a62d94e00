// mvpackage-sign: signs a package for the launcher's update check. Writes
// <output> = <input> followed by a detached DER CMS signature over it, its
// length and the trailer magic (signature_verifier.h). The signature names
// <version>, the release the package installs, in a signed attribute; the
// update window installs a package only when that version is newer than the
// running launcher and is the one the update check offered. Used by the
// release build with the maker's code-signing key, and by the tests with the
// test CA.
//
//     mvpackage-sign <signer certificate PEM> <private key PEM> <version> <input> <output>
//
// <version> is four decimal numbers of 0..65535 joined by dots ("1.2.0.7").
// A certificate PEM with more than one block hands the later ones on as
// intermediate certificates inside the signature.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/common/signature_verifier.h"
#include "platform/codesign/cms_signing.h"

namespace {

bool readFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace MORVA::Common::SignatureVerifier;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <certificate.pem> <key.pem> <version> <input> <output>\n", argv[0]);
        return 2;
    }
    MORVA::Common::MVVersion::VersionInfo version;
    if (!ParseSignedVersion(argv[3], version)) {
        std::fprintf(stderr, "mvpackage-sign: the version must be four numbers of 0..65535: %s\n", argv[3]);
        return 2;
    }
    std::string certPem, keyPem, content;
    if (!readFile(argv[1], certPem) || !readFile(argv[2], keyPem) || !readFile(argv[4], content)) {
        std::fprintf(stderr, "mvpackage-sign: cannot read an input file\n");
        return 1;
    }
    if (content.size() > kMaxPackageBytes) {
        std::fprintf(stderr, "mvpackage-sign: input larger than the package limit\n");
        return 1;
    }
    const std::string der = morva::platform::codesign::signDetached(certPem, keyPem, content, argv[3]);
    if (der.empty() || der.size() > kMaxSignatureBytes) {
        std::fprintf(stderr, "mvpackage-sign: signing failed\n");
        return 1;
    }
    const std::string package = AppendSignature(content, der);
    std::ofstream out(argv[5], std::ios::binary | std::ios::trunc);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "mvpackage-sign: cannot write %s\n", argv[5]);
        return 1;
    }
    return 0;
}
