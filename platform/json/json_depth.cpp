#include "platform/json/json_depth.h"

#include <utility>
#include <vector>

namespace morva::platform::json {
namespace {

using nlohmann::json;

std::string tooDeepText(int maxDepth) {
    return "nesting deeper than " + std::to_string(maxDepth) + " levels";
}

}  // namespace

DepthError::DepthError(int maxDepth)
    : json::exception(kId, (name("depth_error", kId) + "value " + tooDeepText(maxDepth)).c_str()) {}

bool depthWithin(const json& value, int maxDepth) {
    // (value, its depth) of every container still to look into.
    std::vector<std::pair<const json*, int>> pending;
    if (value.is_structured()) pending.emplace_back(&value, 1);
    while (!pending.empty()) {
        const auto [container, depth] = pending.back();
        pending.pop_back();
        if (depth > maxDepth) return false;
        for (const json& member : *container) {
            if (member.is_structured()) pending.emplace_back(&member, depth + 1);
        }
    }
    return true;
}

const json& checkedDepth(const json& value, int maxDepth) {
    if (!depthWithin(value, maxDepth)) throw DepthError(maxDepth);
    return value;
}

json parseBounded(const char* begin, const char* end, bool allowExceptions, bool ignoreComments,
                  int maxDepth) {
    bool tooDeep = false;
    // `depth` is the number of containers around the one that starts. A
    // container past the bound is dropped with all it holds; the parse goes
    // on, so the text's own syntax errors are still reported as such.
    const json::parser_callback_t bound = [&tooDeep, maxDepth](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= maxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    json value = json::parse(begin, end, bound, allowExceptions, ignoreComments);
    if (!tooDeep || value.is_discarded()) return value;
    if (allowExceptions) throw json::parse_error::create(101, 0, tooDeepText(maxDepth), nullptr);
    return json(json::value_t::discarded);
}

json parseBounded(const std::string& text, bool allowExceptions, bool ignoreComments, int maxDepth) {
    return parseBounded(text.data(), text.data() + text.size(), allowExceptions, ignoreComments, maxDepth);
}

}  // namespace morva::platform::json
