/*
 * Reads the global JSON document into named lists, switches and rates, and serves the lists to
 * callers by name. parse() hands the same object to one parser per member; each checks its own
 * input and logs what it refuses, so a bad member does not stop the rest. The three list kinds
 * share one template that walks the names and delegates single elements to a small reader, and one
 * lookup with two fallbacks. Each list kind and the lowest-fps text has its own mutex, while the
 * rates are atomics, so a reader during a parse can see new values beside old ones.
 */
#include "gamelink/cloudconfig/global_cloud_config_impl.h"

#include "gamelink/cloudconfig/builtin_lists.h"
#include "gamelink/report/report_log.h"
#include "outside/corekit/string_convert.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#define GLOBAL_FUNCTION(name) "cg::client::config::GlobalCloudConfigImpl::" name

namespace cg {
namespace client {
namespace config {
namespace {

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// Pins instead of casting: 3000000000 becomes 2147483647, where a plain cast would typically give
// a negative number.
int32_t saturate(long long value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// A JSON number as a signed 32-bit value: a fraction truncated toward zero,
// and anything beyond the range pinned to its end (never wrapped).
int32_t numberAsInt32(const web::json::number& number) {
    if (number.is_integral()) {
        if (number.is_int64()) return saturate(number.to_int64());
        return std::numeric_limits<int32_t>::max();  // above the int64 range
    }
    // 60.9 becomes 60 and -0.5 becomes 0 before the range is checked.
    double value = std::trunc(number.to_double());
    // The limits lie one outside the int32 range, and doubles hold them exactly, so both end
    // values pass. The negated form also catches NaN, which would otherwise reach the cast and be
    // undefined.
    if (!(value > -2147483649.0)) return std::numeric_limits<int32_t>::min();
    if (!(value < 2147483648.0)) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

// An integer: a number written without fraction or exponent that fits in a
// signed 32-bit value.
bool isInteger(const web::json::value& value) {
    // The type test must come first, as as_number throws on a value that is not a number.
    return value.is_number() && value.as_number().is_integral() && value.as_number().is_int32();
}

// Null means either that the value is not an object or that the name is missing. A member that
// holds JSON null gives a valid pointer, so callers still check the type. The pointer refers into
// the object and must not outlive it.
const web::json::value* member(const web::json::value& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const web::json::object& members = object.as_object();
    auto it = members.find(to_string_t(name));
    return it == members.end() ? nullptr : &it->second;
}

// What the three list kinds say in their log lines.
struct ListTexts {
    const char* function;
    const char* member;
    const char* absent;
    const char* emptyKey;
    // This text and the next are passed as the format string itself with one string argument, so
    // each needs exactly one %s. The absent and emptyKey texts are printed through "%s" and take
    // no argument.
    const char* notArray;  // %s: the list name
    const char* empty;     // %s: the list name
};

// Reads every named list of the member; an element reader logs and refuses
// what it cannot take. A list that ends up empty is not stored.
template <class T, class ReadElement>
void parseLists(const web::json::value& object, const ListTexts& texts, std::mutex& mutex,
                std::map<std::string, std::vector<T>>& lists, ReadElement readElement) {
    const web::json::value* root = member(object, texts.member);
    if (!root || !root->is_object()) {
        GAMELINK_LOG(REPORT_LOG_WARNING, texts.function, "%s", texts.absent);
        return;
    }
    for (const auto& entry : root->as_object()) {
        std::string name = to_utf8string(entry.first);
        // Refusing empty names also means that a game without a configured list name matches no
        // stored list and gets the default one.
        if (name.empty()) {
            GAMELINK_LOG(REPORT_LOG_WARNING, texts.function, "%s", texts.emptyKey);
            continue;
        }
        if (!entry.second.is_array()) {
            GAMELINK_LOG(REPORT_LOG_WARNING, texts.function, texts.notArray, name.c_str());
            continue;
        }
        std::vector<T> list;
        for (const web::json::value& element : entry.second.as_array()) {
            // May be uninitialized for plain number types, so a reader has to set it before
            // returning true. Accepted elements keep their document order, and duplicates stay.
            T item;
            if (readElement(name, element, item)) list.push_back(item);
        }
        // Skipping the store leaves a list of the same name from an earlier parse in place, and
        // guarantees that a stored list has at least one element.
        if (list.empty()) {
            GAMELINK_LOG(REPORT_LOG_WARNING, texts.function, texts.empty, name.c_str());
            continue;
        }
        // Locked per list, after it is built, so a reader gets either the whole old list or the
        // whole new one. Nothing is erased: a name that is missing from a later document keeps its
        // earlier list.
        std::lock_guard<std::mutex> lock(mutex);
        lists[name] = std::move(list);
    }
}

// One part of "<width>x<height>" as the C library reads a decimal number.
int32_t decimalPart(const std::string& text) {
    errno = 0;
    // strtoll stops at the first character that is no digit, returns 0 when it finds no number and
    // pins on overflow. So "1080p" gives 1080, and "abc" gives 0, which the caller refuses.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return saturate(value);
}

// Tries the requested name, then the default name, which is an ordinary key in the same map, and
// last the built-in list. The result is a copy made under the lock, so callers can use it while a
// parse replaces the stored list.
template <class T>
std::vector<T> lookUp(std::mutex& mutex, const std::map<std::string, std::vector<T>>& lists,
                      const std::string& name, const char* defaultName, const std::vector<T>& builtin) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = lists.find(name);
    if (it != lists.end()) return it->second;
    it = lists.find(defaultName);
    if (it != lists.end()) return it->second;
    return builtin;
}

}  // namespace

// The parsers do not depend on each other's results. They differ in what a missing member does on
// a repeated parse: lists and the reconnect switch keep their earlier values, the rates go back to
// 0 and the lowest-fps text is cleared.
void GlobalCloudConfigImpl::parse(const web::json::value& object) {
    parseResolutionList(object);
    parseFramerateList(object);
    parseBitrateLimitList(object);
    parseIsReconnectEnable(object);
    parseUdpEnableRate(object);
    parseMultiEnableRate(object);
    parseMctpTcpEnableRate(object);
    parseAdaptFpsRate(object);
    parseValidFpsRate(object);
    parseCpuPerfLogThreshold(object);
    parseGameLowestFps(object);
}

void GlobalCloudConfigImpl::parseResolutionList(const web::json::value& object) {
    // Static storage lets the element reader below use the texts without capturing them; the same
    // holds for the other list kinds.
    static const ListTexts texts{
        GLOBAL_FUNCTION("parseResolutionList"),         "resolution_list",
        "no resolution_list in the global config",      "empty key in the resolution list",
        "invald json type for the resolution list: %s", "empty value in the resolution list: %s"};
    parseLists(object, texts, m_resolutionMutex, m_resolutionLists,
               [](const std::string& name, const web::json::value& element, Resolution& out) {
                   if (!element.is_string()) {
                       GAMELINK_LOG(REPORT_LOG_ERROR, texts.function,
                                    "invalid type in resolutin list: %s, string expected", name.c_str());
                       return false;
                   }
                   std::string text = to_utf8string(element.as_string());
                   std::vector<std::string> parts = corekit::string_util::splitStringA(text, "x");
                   // Both parts are indexed below, so any other count has to be refused first.
                   if (parts.size() != 2) {
                       GAMELINK_LOG(REPORT_LOG_ERROR, texts.function,
                                    "failed to parse the resolution string value: %s", text.c_str());
                       return false;
                   }
                   int32_t width = decimalPart(parts[0]);
                   int32_t height = decimalPart(parts[1]);
                   // A negative size would wrap to a huge unsigned one.
                   if (width <= 0 || height <= 0) {
                       GAMELINK_LOG(REPORT_LOG_ERROR, texts.function,
                                    "invalid resolution value, width:%d, height:%d", width, height);
                       return false;
                   }
                   // Both values are between 1 and 2147483647 here, so the casts keep them
                   // unchanged.
                   out = Resolution{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
                   return true;
               });
}

void GlobalCloudConfigImpl::parseFramerateList(const web::json::value& object) {
    static const ListTexts texts{GLOBAL_FUNCTION("parseFramerateList"),
                                 "fps_list",
                                 "no fps_list in the global config",
                                 "empty key in the framerate list",
                                 "invald json type for the framerate list: %s",
                                 "empty value in the framerate list: %s"};
    parseLists(object, texts, m_framerateMutex, m_framerateLists,
               [](const std::string& name, const web::json::value& element, uint32_t& out) {
                   if (!element.is_number()) {
                       GAMELINK_LOG(REPORT_LOG_ERROR, texts.function,
                                    "invalid type in framerate list: %s, number expected", name.c_str());
                       return false;
                   }
                   // Fractions are dropped, so 59.94 is stored as 59 and 0.5 becomes 0, which is
                   // refused. Pinning matters for the range check: 4294967356 would wrap to 60 and
                   // pass, but is pinned to 2147483647 and refused.
                   int32_t fps = numberAsInt32(element.as_number());
                   if (fps < 1 || fps > 999) {
                       GAMELINK_LOG(REPORT_LOG_ERROR, texts.function, "invalid fraterate value: %d", fps);
                       return false;
                   }
                   out = static_cast<uint32_t>(fps);
                   return true;
               });
}

void GlobalCloudConfigImpl::parseBitrateLimitList(const web::json::value& object) {
    static const ListTexts texts{GLOBAL_FUNCTION("parseBitrateLimitList"),
                                 "bitrate_list",
                                 "no bitrate_list in the global config",
                                 "empty key in the bitrate limit list",
                                 "invald json type for the bitrate limit list: %s",
                                 "empty value in the bitrate limit list: %s"};
    parseLists(object, texts, m_bitrateMutex, m_bitrateLimitLists,
               [](const std::string& name, const web::json::value& element, BitrateLimit& out) {
                   if (!element.is_object()) {
                       GAMELINK_LOG(REPORT_LOG_ERROR, texts.function,
                                    "invalid type in bitrate limit list: %s, object expected", name.c_str());
                       return false;
                   }
                   // The slots match the field names by index. A missing field leaves its 0, which
                   // the check after the loop refuses; the loop goes on so that every missing
                   // field is logged.
                   int32_t values[3] = {0, 0, 0};
                   const char* fields[3] = {"w", "h", "bitrate"};
                   for (int i = 0; i < 3; ++i) {
                       const web::json::value* field = member(element, fields[i]);
                       if (field && field->is_number()) {
                           values[i] = numberAsInt32(field->as_number());
                       } else {
                           GAMELINK_LOG(REPORT_LOG_ERROR, texts.function, "missing required filed %s",
                                        fields[i]);
                       }
                   }
                   // Multiplied in 64 bits, where two positive int32 values cannot overflow. 1920
                   // by 1080 gives 2073600, while 65536 by 65536 gives 4294967296, one more than
                   // 32 bits hold, and is refused. Negative sizes count as 0 here, so they do not
                   // turn into huge factors.
                   uint64_t pixels = static_cast<uint64_t>(values[0] > 0 ? values[0] : 0) *
                                     static_cast<uint64_t>(values[1] > 0 ? values[1] : 0);
                   // Negative numbers and a pixel count beyond 32 bits would wrap.
                   if (values[0] <= 0 || values[1] <= 0 || values[2] <= 0 ||
                       pixels > std::numeric_limits<uint32_t>::max()) {
                       GAMELINK_LOG(REPORT_LOG_ERROR, texts.function,
                                    "invalid bitrate limit value width:%d, height:%d, bitrate:%d", values[0],
                                    values[1], values[2]);
                       return false;
                   }
                   // Only the product is kept, so 1920 by 1080 and 1080 by 1920 give the same
                   // pixel count.
                   out = BitrateLimit{static_cast<uint32_t>(pixels), static_cast<uint32_t>(values[2])};
                   return true;
               });
}

// Accepts an integer, a boolean or a string. Anything else, such as 1.5 or null, is logged like a
// missing member and leaves the switch as it was.
void GlobalCloudConfigImpl::parseIsReconnectEnable(const web::json::value& object) {
    const web::json::value* value = member(object, "reconnect_enable");
    if (value && value->is_number() && value->as_number().is_integral()) {
        // Any integer but 0 turns it on. A negative one becomes a large unsigned value, which is
        // still not 0.
        m_reconnectEnable = value->as_number().to_uint64() != 0;
    } else if (value && value->is_boolean()) {
        m_reconnectEnable = value->as_bool();
    } else if (value && value->is_string()) {
        // The match is exact, so "True" and "1" switch it off rather than keep the earlier value.
        m_reconnectEnable = to_utf8string(value->as_string()) == "true";
    } else {
        GAMELINK_LOG(REPORT_LOG_WARNING, GLOBAL_FUNCTION("parseIsReconnectEnable"),
                     "no reconnect_enable in the global config");
    }
}

namespace {

// Stores an integer as it stands, with no range check, so negative values get through. A missing
// or refused value resets the field to 0 instead of keeping the earlier one: 50 is stored, but
// 50.5, "50" and 3000000000 all give 0. The warning is the same in both cases.
void parseRate(const web::json::value& object, const char* name, const char* function,
               std::atomic<int32_t>& field) {
    const web::json::value* value = member(object, name);
    if (value && isInteger(*value)) {
        field = value->as_number().to_int32();
        return;
    }
    field = 0;
    GAMELINK_LOG(REPORT_LOG_WARNING, function, "no %s in the global config", name);
}

}  // namespace

// This and the following rate parsers differ only in the key, the name used for logging and the
// atomic they fill.
void GlobalCloudConfigImpl::parseUdpEnableRate(const web::json::value& object) {
    parseRate(object, "udp_enable_rate", GLOBAL_FUNCTION("parseUdpEnableRate"), m_udpEnableRate);
}

void GlobalCloudConfigImpl::parseMultiEnableRate(const web::json::value& object) {
    parseRate(object, "multi_enable_rate", GLOBAL_FUNCTION("parseMultiEnableRate"), m_multiEnableRate);
}

void GlobalCloudConfigImpl::parseMctpTcpEnableRate(const web::json::value& object) {
    parseRate(object, "mctp_tcp_enable_rate", GLOBAL_FUNCTION("parseMctpTcpEnableRate"), m_mctpTcpEnableRate);
}

void GlobalCloudConfigImpl::parseAdaptFpsRate(const web::json::value& object) {
    parseRate(object, "adapt_fps_rate", GLOBAL_FUNCTION("parseAdaptFpsRate"), m_adaptFpsRate);
}

void GlobalCloudConfigImpl::parseValidFpsRate(const web::json::value& object) {
    parseRate(object, "valid_fps_rate", GLOBAL_FUNCTION("parseValidFpsRate"), m_validFpsRate);
}

// Shares the rate reader, so a missing threshold also reads as 0.
void GlobalCloudConfigImpl::parseCpuPerfLogThreshold(const web::json::value& object) {
    parseRate(object, "cpu_perf_log_threshold", GLOBAL_FUNCTION("parseCpuPerfLogThreshold"),
              m_cpuPerfLogThreshold);
}

void GlobalCloudConfigImpl::parseGameLowestFps(const web::json::value& object) {
    const web::json::value* value = member(object, "game_lowest_fps");
    std::string text;
    // Only a string is taken, and it is stored without being interpreted; a bare number such as 30
    // counts as missing.
    if (value && value->is_string()) {
        text = to_utf8string(value->as_string());
    } else {
        GAMELINK_LOG(REPORT_LOG_WARNING, GLOBAL_FUNCTION("parseGameLowestFps"),
                     "no game_lowest_fps in the global config");
    }
    // Reached in both cases, so a document without the member clears the earlier text.
    std::lock_guard<std::mutex> lock(m_lowestFpsMutex);
    m_gameLowestFps = std::move(text);
}

// The fallback key must be spelled as in the document's "resolution_list" object; if that entry is
// missing too, the built-in list is returned.
std::vector<Resolution> GlobalCloudConfigImpl::getResolutionList(const std::string& name) {
    return lookUp(m_resolutionMutex, m_resolutionLists, name, "resolution_default", builtinResolutionList());
}

std::vector<uint32_t> GlobalCloudConfigImpl::getFramerateList(const std::string& name) {
    return lookUp(m_framerateMutex, m_framerateLists, name, "fps_default", builtinFramerateList());
}

std::vector<BitrateLimit> GlobalCloudConfigImpl::getBitrateLimitList(const std::string& name) {
    return lookUp(m_bitrateMutex, m_bitrateLimitLists, name, "bitrate_default", builtinBitrateLimitList());
}

std::string GlobalCloudConfigImpl::getGameLowestFps() {
    // The return value is copied before the lock is released, so a parse cannot change the text
    // halfway through the copy.
    std::lock_guard<std::mutex> lock(m_lowestFpsMutex);
    return m_gameLowestFps;
}

}  // namespace config
}  // namespace client
}  // namespace cg
