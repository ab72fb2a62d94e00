// A region-list answer is peer bytes: any text must parse without crashing,
// and whatever the list holds afterwards is usable as a relay address.
#include "morvacommon/regionlist/region_list.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RegionList* regions = new RegionList();
    regions->parseRegionJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    for (const RegionEntry& entry : regions->getRegionList()) {
        if (entry.proxyIp.empty() || entry.proxyIp.find(':') != std::string::npos) std::abort();
        if (entry.proxyPort < 1 || entry.proxyPort > 65535) std::abort();
    }
    return 0;
}
