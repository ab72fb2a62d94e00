#pragma once

// Records that the typed web API calls hand to their callers.

#include <cstdint>
#include <string>

namespace cg {
namespace client {
namespace webapi {

// One game of the catalogue. The game list fills every member from its
// item; the game mapping fills gameId (the decimal text of the mapped id)
// and type, and leaves the rest empty.
struct GameInfo {
    std::string gameId;
    std::string name;
    int32_t type = 0;
    std::string status;
    uint64_t onlineTime = 0;  // as the service gives it
    std::string iconImage;
    std::string timestamp;
};

struct RegionInfo {
    std::string zoneId;
    std::string name;
    std::string proxy;  // the region's relay proxy address
};

// The game server that the scheduling service allocated ("allocate_result").
struct ScheduleInfo {
    std::string proxy;
    std::string cgs;
    std::string token;
    std::string index;
};

}  // namespace webapi
}  // namespace client
}  // namespace cg
