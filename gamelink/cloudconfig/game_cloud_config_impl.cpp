/*
 * Answers questions about one game from two sources: the list names in its entry of the global
 * document, and the network thresholds in its own JSON document. The list getters copy a name
 * under the mutex, release it, then ask the shared global object for that list, so the two
 * objects' locks are not nested. That object is held weakly, and once it is gone the getters
 * return the built-in lists. The bandwidth and latency queries share one lookup that tries the
 * region first and then a default entry.
 */
#include "gamelink/cloudconfig/game_cloud_config_impl.h"

#include "gamelink/cloudconfig/builtin_lists.h"
#include "gamelink/report/report_log.h"

#include <cmath>
#include <limits>

#define GAME_FUNCTION(name) "cg::client::config::GameCloudConfigImpl::" name

namespace cg {
namespace client {
namespace config {
namespace {

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// A requirement truncated toward zero; a negative one is 0 and one beyond
// 32 bits the largest value (a plain conversion would be undefined).
uint32_t toUint32(double value) {
    double whole = std::trunc(value);
    // Written as a negation so that NaN, for which every comparison is false, also ends up as 0.
    if (!(whole > 0)) return 0;
    // The bound is 2 to the power 32: 4294967295.5 has already been truncated to 4294967295 and
    // still fits, while 4294967296 and infinity are pinned.
    if (whole >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(whole);
}

// The string member of the entry, when it is one.
bool stringMember(const web::json::value& entry, const char* name, std::string& out) {
    // Checked first because as_object throws on any other JSON type.
    if (!entry.is_object()) return false;
    const web::json::object& members = entry.as_object();
    auto it = members.find(to_string_t(name));
    if (it == members.end() || !it->second.is_string()) return false;
    out = to_utf8string(it->second.as_string());
    return true;
}

}  // namespace

GameCloudConfigImpl::GameCloudConfigImpl(std::weak_ptr<GlobalCloudConfigImpl> global)
    : m_global(std::move(global)) {}

void GameCloudConfigImpl::parse(const web::json::value& entry) {
    std::string resolution, fps, bitrate;
    bool hasResolution = stringMember(entry, "resolution", resolution);
    bool hasFps = stringMember(entry, "fps", fps);
    bool hasBitrate = stringMember(entry, "bitrate", bitrate);
    if (!hasResolution)
        GAMELINK_LOG(REPORT_LOG_ERROR, GAME_FUNCTION("parse"), "no resolution field in the game config");
    if (!hasFps) GAMELINK_LOG(REPORT_LOG_WARNING, GAME_FUNCTION("parse"), "no fps field in the game config");
    if (!hasBitrate)
        GAMELINK_LOG(REPORT_LOG_WARNING, GAME_FUNCTION("parse"), "no bitrate field in the game config");
    // Conversion and logging are done by now, so readers wait only for the assignments. A name
    // that the entry lacks keeps its value from an earlier call.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (hasResolution) m_resolutionListName = resolution;
    if (hasFps) m_framerateListName = fps;
    if (hasBitrate) m_bitrateListName = bitrate;
}

bool GameCloudConfigImpl::parseSpecifiedConfig(const std::string& text) {
    std::string error;
    json11::Json document = json11::Json::parse(text, error, json11::JsonParse::STANDARD);
    if (!error.empty()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, GAME_FUNCTION("parseSpecifiedConfig"),
                     "Failed to parse the config value: %s", error.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any valid JSON is accepted here, even an array or a number; requirement() checks for an
    // object and returns 0 otherwise.
    m_document = document;
    return true;
}

uint32_t GameCloudConfigImpl::requirement(const char* region, const char* field) {
    json11::Json thresholds;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_document.is_object()) return 0;
        // Copying a json11 value shares its immutable tree, so this is cheap and stays valid after
        // the lock is released, even if a pull replaces m_document.
        thresholds = m_document["network_threashold"];
    }
    if (!thresholds.is_object()) return 0;
    const char* function =
        std::string(field) == "min_bandwidth" ? GAME_FUNCTION("minBandwidth") : GAME_FUNCTION("maxLatency");
    // A null region goes straight to the default entry.
    if (region) {
        json11::Json entry = thresholds[region];
        if (entry.is_object()) {
            json11::Json value = entry[field];
            // A region entry that is an object settles the answer, even without a usable field.
            // With {"default": {"max_latency": 80}, "eu": {}}, "eu" gives 0 and an unlisted "us"
            // gives 80.
            if (value.is_number()) return toUint32(value.number_value());
            GAMELINK_LOG(REPORT_LOG_ERROR, function,
                         "invalid configuration for region %s, missing fields for key \"%s\"", region,
                         region);
            return 0;
        }
    }
    json11::Json fallback = thresholds["default"];
    if (fallback.is_object()) {
        json11::Json value = fallback[field];
        if (value.is_number()) return toUint32(value.number_value());
        GAMELINK_LOG(REPORT_LOG_ERROR, function,
                     "invalid configuration for region %s, missing fields for key \"default\"",
                     region ? region : "");
        return 0;
    }
    GAMELINK_LOG(REPORT_LOG_INFO, function, "no network requirements found.");
    return 0;
}

uint32_t GameCloudConfigImpl::minBandwidth(const char* region) {
    return requirement(region, "min_bandwidth");
}

uint32_t GameCloudConfigImpl::maxLatency(const char* region) { return requirement(region, "max_latency"); }

std::vector<Resolution> GameCloudConfigImpl::getResolutionList() {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        name = m_resolutionListName;
    }
    // The locked pointer keeps the global object alive during the call. A name it does not know is
    // resolved there to its default list.
    if (auto global = m_global.lock()) return global->getResolutionList(name);
    return builtinResolutionList();
}

std::vector<uint32_t> GameCloudConfigImpl::getFramerateList() {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        name = m_framerateListName;
    }
    if (auto global = m_global.lock()) return global->getFramerateList(name);
    return builtinFramerateList();
}

std::vector<BitrateLimit> GameCloudConfigImpl::getBitrateLimitList() {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        name = m_bitrateListName;
    }
    if (auto global = m_global.lock()) return global->getBitrateLimitList(name);
    return builtinBitrateLimitList();
}

}  // namespace config
}  // namespace client
}  // namespace cg
