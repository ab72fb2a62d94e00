#include "gamelink/report/client_name_tables.h"

#include <chrono>
#include <cstdint>
#include <ctime>

#include "gamelink/base/time.h"
#include "outside/configvault/storage.h"

namespace cg::client {

namespace {

std::string setting(const char* key, const char* fallback) {
    std::string value = fallback;
    cg::sys::config::StorageFactory::instance()->getString(key, &value);
    return value;
}

// At load, after the C library has read the time zone: the client clock
// reads wall-clock nanoseconds since 1970-01-01 from now on.
const bool kTimeBaseSet = [] {
    using namespace std::chrono;
    tzset();
    time_base_ns_set(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
    return true;
}();

}  // namespace

std::string zdReportEndpoint() { return setting(kZdReportUrlKey, kZdReportUrlDefault); }

std::string zdReportSignText() { return setting(kZdReportSignTextKey, kZdReportSignTextDefault); }

}  // namespace cg::client
