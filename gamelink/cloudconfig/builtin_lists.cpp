/*
 * Supplies the built-in lists as function-local statics, each built once on first call, so the
 * returned references stay valid while the program runs.
 */
#include "gamelink/cloudconfig/builtin_lists.h"

namespace cg {
namespace client {
namespace config {

const std::vector<Resolution>& builtinResolutionList() {
    static const std::vector<Resolution> list{{1920, 1080}};
    return list;
}

const std::vector<uint32_t>& builtinFramerateList() {
    static const std::vector<uint32_t> list{60, 30};
    return list;
}

const std::vector<BitrateLimit>& builtinBitrateLimitList() {
    // Each pair is a pixel count and bits per second, largest picture first.
    static const std::vector<BitrateLimit> list{
        {8294400, 40000000}, {3686400, 35000000}, {2073600, 30000000}, {921600, 20000000}};
    return list;
}

}  // namespace config
}  // namespace client
}  // namespace cg
