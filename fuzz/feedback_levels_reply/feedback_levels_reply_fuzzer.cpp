// The feedback service's levels reply is peer bytes: any text must be read
// without crashing, and the array handed on must read back the same way the
// window reads it.
#include "morvacommon/feedback/feedback_levels.h"

#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::string levels;
    feedback::readLevelsReply(reply, levels, "fuzz");
    if (levels.empty()) return 0;
    json_t* array = json_loadb(levels.data(), levels.size(), 0, nullptr);
    // The text was made from an array; it must parse as one.
    if (!json_is_array(array)) abort();
    size_t index = 0;
    json_t* element = nullptr;
    json_array_foreach(array, index, element) {
        feedback::FeedbackLevel level;
        feedback::readLevel(element, level, "fuzz");
    }
    json_decref(array);
    return 0;
}
