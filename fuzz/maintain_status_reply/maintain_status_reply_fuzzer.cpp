// The web API's maintenance status reply is peer bytes: any body must be
// read without crashing or leaking, and an accepted record carries times
// only for the statuses that have them (2 maintenance, 3 window announced).
//
// Input: the reply body.

#include "morvacommon/service/maintain_service.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    int globalStatus = -1, gameStatus = -1, errorCode = -1;
    int64_t globalOffline = 0, globalOnline = 0, gameOffline = 0, gameOnline = 0;
    std::string errorMessage;
    const bool ok = MaintainService::parseResult(reply, globalStatus, globalOffline, globalOnline, gameStatus,
                                                 gameOffline, gameOnline, errorCode, errorMessage);
    if (ok &&
        ((globalStatus != 3 && globalOffline != 0) ||
         (globalStatus != 2 && globalStatus != 3 && globalOnline != 0) ||
         (gameStatus != 3 && gameOffline != 0) || (gameStatus != 2 && gameStatus != 3 && gameOnline != 0)))
        std::abort();
    return 0;
}
