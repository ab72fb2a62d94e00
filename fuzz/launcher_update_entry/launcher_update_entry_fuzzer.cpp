// The update entry comes from the service and the version texts with it;
// a downloaded package's signature trailer comes from the download. Each
// must take any bytes without crashing, throwing or breaking the order.
// Input: version text a, a line feed, version text b, a line feed, then the
// entry's JSON text (the whole input is also read as a signed package).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/base/mv_update_entry.h"
#include "launcher/common/mv_variant.h"
#include "launcher/common/signature_verifier.h"

using namespace MORVA;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\n');
    const size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    const std::string a = input.substr(0, first);
    const std::string b =
        first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
    const std::string entryText = second == std::string::npos ? input : input.substr(second + 1);

    if (Base::IsOlderVersion(a, a) || (Base::IsOlderVersion(a, b) && Base::IsOlderVersion(b, a)))
        std::abort();

    const Common::MVVariant::json parsed = Common::MVVariant::json::parse(entryText, nullptr, false);
    if (!parsed.is_discarded()) {
        const Common::MVVariant entry(parsed);
        for (const char* channel : {"0", "1001", ""}) {
            Base::MVUpdateEntry out;
            if (Base::ReadUpdateEntry(entry, channel, out)) {
                std::string url = out.downloadUrl;
                Base::ProcessDownloadURL(url, channel);
                if (url.size() < out.downloadUrl.size()) std::abort();
                Base::IsOlderVersion(out.latestVersion, a);
            }
            Base::MVUpdateEntry stored;
            Base::ReadStoredUpdateEntry(entry, channel, stored);
        }
    }

    std::string content, signature;
    if (Common::SignatureVerifier::SplitSignedPackage(input, content, signature) &&
        content.size() + signature.size() + 12 != input.size())
        std::abort();
    return 0;
}
