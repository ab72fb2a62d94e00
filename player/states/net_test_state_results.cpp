// StateNetTest's work on measured results: the client address, the reuse
// rule for stored results, and the region choice that ends the test chains.

#include "player/states/net_test_state.h"

#include "player/states/state_context.h"
#include "player/states/state_services.h"
#include "player/ui/net_test/net_test_dialog.h"

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/regionlist/region_list.h"
#include "morvacommon/setting/settings.h"

#include <jansson.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

namespace codes = cg::client::player;

// The function argument must be a string literal, since it is joined to the prefix at compile
// time: "isNetTestNeeded" becomes "StateNetTest::isNetTestNeeded". Being a macro, it also records
// the caller's line.
#define NT_LOG(level, function, ...) \
    report_log((level), __FILE__, "StateNetTest::" function, __LINE__, __VA_ARGS__)

const char* const kSpeedTestEvent = "EVENT_USER_SPEED_TEST";
// Sent with have_test_ok_region "0" when no bandwidth result exists, and with "1" when regions
// were measured but none met its limits.
const char* const kNoRegionEvent = "EVENT_USER_SPEED_TEST_NO_REGION_TO_USE";

// Stored groups read at most; we write kChosenRegions of them.
constexpr int kMaxStoredGroups = 16;

// Lets JsonPtr give up its one reference on every return path, including the many early ones in
// getCurrentNetAttrs.
struct JsonDeleter {
    void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// The answer as compact JSON text without its "ip": the client's address
// stays out of the log.
std::string answerForLog(json_t* root) {
    // A deep copy, because deleting the key from the caller's own tree would change the answer it
    // still holds.
    JsonPtr copy(json_deep_copy(root));
    if (!copy) return std::string();
    // The parser accepts an array as root as well, and that has no keys to delete.
    if (json_is_object(copy.get())) json_object_del(copy.get(), "ip");
    char* text = json_dumps(copy.get(), JSON_COMPACT);
    std::string out = text != nullptr ? text : "";
    // json_dumps hands over a malloc'd string, or null on failure. The text has been copied by
    // now, and free() accepts null.
    free(text);
    return out;
}

void report(const char* event, const std::map<std::string, std::string>& parameters) {
    // Without a reporter in the services the event is dropped and the caller goes on.
    if (cg::client::report::IReport* r = stateServices().report) r->report(event, parameters);
}

}  // namespace

// Turns the web API's answer into the network description that isNetTestNeeded compares and
// onBeforeStartSchedule stores. The old strings are cleared first, so after a false return region,
// provider and address are empty instead of left over from an earlier request. netType is
// refreshed in either case, as it comes from the local service and not from the answer.
bool StateNetTest::getCurrentNetAttrs(bool requestOk, int error, const std::string& body) {
    netRegion.clear();
    netProvider.clear();
    netIp.clear();
    NetTestServices& s = NetTestServices::current();
    netType = s.netType ? s.netType() : 0;
    if (!requestOk) {
        NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs", "request net attrs failed with %d", error);
        stateServices().reportError(codes::kModuleNetwork, codes::kNetRequestFailed, error,
                                    "network access failed. see sub code.");
        return false;
    }
    json_error_t parseError;
    // The length is passed along, so the body needs no terminating zero. With flags 0 the root
    // must be an object or an array; an array then fails at the missing code.
    JsonPtr root(json_loadb(body.data(), body.size(), 0, &parseError));
    if (!root) {
        NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs",
               "json_loads failed, line %d, column %d, position %d, source %s, text %s", parseError.line,
               parseError.column, parseError.position, parseError.source, parseError.text);
        return false;
    }
    // Wrapped in a lambda so that each failed check can return at once and still reach the shared
    // error log below, which adds the answer without its address.
    auto read = [&]() -> bool {
        json_t* code = json_object_get(root.get(), "code");
        if (code == nullptr) {
            NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs", "%s", "code is not exist");
            stateServices().reportError(cg::client::kModuleApplication, codes::kAppReplyUnusable, 0,
                                        "json code is not exist");
            return false;
        }
        long long value = 0;
        if (json_is_integer(code)) {
            value = static_cast<long long>(json_integer_value(code));
        } else if (json_is_string(code)) {
            // A text counts only when it is a whole decimal number.
            const char* text = json_string_value(code);
            char* end = nullptr;
            // strtoll sets errno only on failure, so an old value has to be cleared for the
            // overflow test to mean anything.
            errno = 0;
            value = std::strtoll(text, &end, 10);
            // An empty text leaves end at its start, "12a" stops at the a, and a number too big
            // for long long sets errno. All three are refused, while "0" goes on as success.
            if (end == text || *end != '\0' || errno != 0) {
                NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs", "json code %s is not a number", text);
                return false;
            }
        } else {
            const int type = static_cast<int>(json_typeof(code));
            NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs", "code type is not %d or %d, it's type is %d",
                   JSON_INTEGER, JSON_STRING, type);
            stateServices().reportError(cg::client::kModuleApplication, codes::kAppReplyUnusable, 0,
                                        "code type is not " + std::to_string(JSON_INTEGER) + " or " +
                                            std::to_string(JSON_STRING) + ", it's type is " +
                                            std::to_string(type));
            return false;
        }
        if (value != 0) {
            NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs", "json code is %lld rather than 0", value);
            return false;
        }
        std::string region;
        // Parts are joined in this fixed order without separators, so CN, Guangdong, Shenzhen and
        // Nanshan give CNGuangdongShenzhenNanshan. Missing or non-string parts are skipped, and
        // one non-empty part is enough. Stored results are compared with this exact text, so
        // changing the order would invalidate them.
        for (const char* key : {"country", "province", "city", "district"}) {
            json_t* part = json_object_get(root.get(), key);
            if (json_is_string(part)) region += json_string_value(part);
        }
        if (region.empty()) {
            NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs", "%s", "region is not valid");
            return false;
        }
        json_t* oper = json_object_get(root.get(), "oper");
        // Only the type is checked here and for the address. An empty text passes, but
        // onBeforeStartSchedule then stores no results.
        if (!json_is_string(oper)) {
            NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs", "%s", "oper is not valid");
            return false;
        }
        json_t* ip = json_object_get(root.get(), "ip");
        if (!json_is_string(ip)) {
            NT_LOG(REPORT_LOG_INFO, "getCurrentNetAttrs", "%s", "ip is not valid");
            return false;
        }
        // The members are written only after every check has passed, so they are filled together
        // or not at all.
        netRegion = region;
        netProvider = json_string_value(oper);
        netIp = json_string_value(ip);
        return true;
    };
    if (read()) return true;
    NT_LOG(REPORT_LOG_ERROR, "getCurrentNetAttrs", "get current region failed, json is %s",
           answerForLog(root.get()).c_str());
    return false;
}

// Decides whether stored results can replace a new measurement; getCurrentNetAttrs must have run,
// since its members are compared here. Slots are read from 0 up and every group found has to
// qualify: one bad group discards them all. False means chosenResults now holds the stored
// regions. True means both the store and chosenResults have been emptied for a new run.
bool StateNetTest::isNetTestNeeded() {
    NetTestServices& s = NetTestServices::current();
    Settings* settings = s.settings;
    std::vector<NetTestResult> accepted;
    const int64_t now = s.nowMs();
    const std::string savedRegion = settings != nullptr ? settings->getRegion().toStdString() : std::string();
    const std::list<RegionEntry> list =
        s.regionList != nullptr ? s.regionList->getRegionList() : std::list<RegionEntry>();
    // Stays true on every break but the one for a missing slot, and also when there are no
    // settings at all.
    bool needed = true;
    for (int i = 0; settings != nullptr && i < kMaxStoredGroups; ++i) {
        int64_t time = 0, latency = 0, download = 0, upload = 0;
        std::string storedRegion, storedProvider, storedIp, zone;
        int storedType = 0;
        if (!settings->getLastNetTestResult(i, &time, &storedRegion, &storedProvider, &storedIp, &storedType,
                                            &zone, &latency, &download, &upload)) {
            // A missing slot marks the end of the stored groups. At i = 0 nothing was stored and a
            // test is needed; at i = 2 the two groups before it were accepted and are reused.
            needed = i == 0;
            break;
        }
        // The upload figure is not required, so a group with upload 0 can still be reused.
        if (time < 1 || storedRegion.empty() || storedProvider.empty() || storedIp.empty() || zone.empty() ||
            latency < 1 || download < 1) {
            NT_LOG(REPORT_LOG_INFO, "isNetTestNeeded", "%s", "last net test result is not valid");
            break;
        }
        // A group exactly at the age limit still counts. For a time ahead of the clock the
        // difference is negative and passes here, which is why the next check exists.
        if (now - time > kStoredResultMaxAgeMs) {
            NT_LOG(REPORT_LOG_INFO, "isNetTestNeeded", "%s", "the last is out of date, need net test");
            break;
        }
        // A time ahead of the clock would be reused for ever.
        if (time > now) {
            NT_LOG(REPORT_LOG_INFO, "isNetTestNeeded", "%s", "the last is from the future, need net test");
            break;
        }
        // Type 0 is refused even if the current type is 0 as well, in line with
        // onBeforeStartSchedule, which doesn't store under it.
        if (storedType == 0) {
            NT_LOG(REPORT_LOG_INFO, "isNetTestNeeded", "%s", "param is invalid, need net test");
            break;
        }
        // An empty saved region sets no restriction. Otherwise every stored group has to name that
        // region, so with "za" saved, a second group for "zb" forces a new test.
        if (!savedRegion.empty() && savedRegion != zone) {
            NT_LOG(REPORT_LOG_INFO, "isNetTestNeeded", "region is not equal, cur %s   pre %s",
                   savedRegion.c_str(), zone.c_str());
            break;
        }
        bool listed = false;
        // Without a region list, or before it has entries, no zone is found and a new test is
        // needed.
        for (const RegionEntry& entry : list) listed = listed || entry.zoneId == zone;
        if (!listed) {
            NT_LOG(REPORT_LOG_INFO, "isNetTestNeeded", "last region %s is not in the list", zone.c_str());
            break;
        }
        if (storedType != netType) {
            NT_LOG(REPORT_LOG_INFO, "isNetTestNeeded", "%s", "net type is not the same, need net test");
            break;
        }
        if (storedRegion != netRegion || storedProvider != netProvider || storedIp != netIp) {
            // The addresses themselves stay out of the log.
            NT_LOG(REPORT_LOG_INFO, "isNetTestNeeded",
                   "net env is not the same, need net test, %s->%s, %s->%s, ip %s, %d->%d",
                   storedRegion.c_str(), netRegion.c_str(), storedProvider.c_str(), netProvider.c_str(),
                   storedIp == netIp ? "same" : "changed", storedType, netType);
            break;
        }
        // Keeps slot order, which is the order onBeforeStartSchedule wrote after sorting, so the
        // lowest latency stays in front.
        accepted.push_back(NetTestResult::withFigures(zone, latency, download, upload));
        // With all slots filled the loop never meets a missing one, so the last accepted group has
        // to settle the answer.
        if (i + 1 == kMaxStoredGroups) needed = false;
    }
    if (!needed) {
        chosenResults = accepted;
        return false;
    }
    // New results overwrite only as many slots as there are regions. If three old groups stayed
    // and one new one were written, slots 1 and 2 would later be read as part of the new set.
    if (settings != nullptr) settings->clearNetTestResults();
    // getBestRegion appends to this list and counts what is already in it, so it has to start
    // empty.
    chosenResults.clear();
    return true;
}

// Ends a test run: picks the candidate regions, drops those that miss their limits, and sorts and
// stores the rest. Returns true when chosenResults holds at least one usable region; on false the
// dialog, if there is one, shows the failure.
bool StateNetTest::onBeforeStartSchedule() {
    queued = false;
    if (bandwidthResults.empty()) {
        NT_LOG(REPORT_LOG_INFO, "onBeforeStartSchedule", "%s", "regions result empty");
        report(kNoRegionEvent, {{"have_test_ok_region", "0"}});
        if (netTestDialog != nullptr) netTestDialog->showSpeedTestFailedResult(0, 0);
        return false;
    }
    getBestRegion();
    // Copied by value because the loop below may erase every entry, and the failure page still
    // needs these figures. It is the region with the highest download.
    const NetTestResult best = chosenResults.front();
    int64_t failedMin = 0, failedMax = 0;
    bool passed = false;
    for (auto it = chosenResults.begin(); it != chosenResults.end();) {
        int64_t minDownload = 0, maxLatency = 0;
        if (isSpeedTestPassed(*it, minDownload, maxLatency)) {
            passed = true;
            ++it;
            continue;
        }
        if (!passed) {
            failedMin = minDownload;
            failedMax = maxLatency;
        }
        // erase() returns the position after the removed entry, so the iterator must not be
        // advanced again.
        it = chosenResults.erase(it);
    }
    if (passed) {
        // Lower latency first, then the higher download; full ties keep the
        // order of the choice.
        std::stable_sort(chosenResults.begin(), chosenResults.end(),
                         [](const NetTestResult& a, const NetTestResult& b) {
                             // The choice was made by download, but the final order puts latency
                             // first. A region with 80 Mbps and 20 ms thus moves ahead of one with
                             // 100 Mbps and 40 ms.
                             if (a.latency != b.latency) return a.latency < b.latency;
                             return a.dl_avg > b.dl_avg;
                         });
        Settings* settings = NetTestServices::current().settings;
        // A group lacking provider, address or type would be refused on reading, so it isn't
        // written. The region needs no check of its own: getCurrentNetAttrs sets the provider and
        // address only together with a non-empty region.
        if (settings != nullptr && testsStarted && !netProvider.empty() && !netIp.empty() && netType != 0) {
            for (size_t j = 0; j < chosenResults.size(); ++j) {
                const NetTestResult& r = chosenResults[j];
                // Slots are filled from 0 without gaps, because reading stops at the first missing
                // one.
                settings->setNetTestResult(static_cast<int>(j), netRegion, netProvider, netIp, netType,
                                           r.zoneId, r.latency, r.dl_avg, r.ul_avg);
            }
        }
        return true;
    }
    NT_LOG(REPORT_LOG_INFO, "onBeforeStartSchedule", "%s", "speed test failed");
    report(kNoRegionEvent, {{"have_test_ok_region", "1"}});
    if (netTestDialog != nullptr) {
        // isSpeedTestPassed returned the bandwidth limit in bits, so it is divided back to Mbps
        // for display. The latency limit is in milliseconds already.
        netTestDialog->setSpeedTestThreshold(static_cast<int>(failedMin / kBitsPerMbps),
                                             static_cast<int>(failedMax));
        netTestDialog->showSpeedTestFailedResult(best.dl_avg, best.latency);
    }
    return false;
}

// Sorts all measurements and moves the first kChosenRegions of them into chosenResults. The list
// should be empty on entry, as existing entries use up places. The caller reads front() right
// afterwards, so it must not call this with no measurements.
void StateNetTest::getBestRegion() {
    // Higher download first, then the lower latency; full ties keep the
    // order of measurement (list::sort is stable).
    bandwidthResults.sort([](const NetTestResult& a, const NetTestResult& b) {
        if (a.dl_avg != b.dl_avg) return a.dl_avg > b.dl_avg;
        return a.latency < b.latency;
    });
    for (const NetTestResult& r : bandwidthResults) {
        if (chosenResults.size() >= kChosenRegions) break;
        chosenResults.push_back(r);
        NT_LOG(REPORT_LOG_INFO, "getBestRegion",
               "best region %s-%s-%s-%d, latency %lld, dl_max %lld, dl_min %lld, dl_avg %lld, ul_max %lld, "
               "ul_min "
               "%lld, ul_avg %lld",
               r.zoneId.c_str(), r.name.c_str(), r.proxyIp.c_str(), r.proxyPort,
               static_cast<long long>(r.latency), static_cast<long long>(r.dl_max),
               static_cast<long long>(r.dl_min), static_cast<long long>(r.dl_avg),
               static_cast<long long>(r.ul_max), static_cast<long long>(r.ul_min),
               static_cast<long long>(r.ul_avg));
        // One event goes out for each chosen region before the limits are applied, so regions that
        // later fail are reported too.
        report(kSpeedTestEvent, {{"game_id", gameId},
                                 {"zone", r.zoneId},
                                 {"latency", std::to_string(r.latency)},
                                 {"download_max", std::to_string(r.dl_max)},
                                 {"download_min", std::to_string(r.dl_min)},
                                 {"download_avg", std::to_string(r.dl_avg)},
                                 {"upload_max", std::to_string(r.ul_max)},
                                 {"upload_min", std::to_string(r.ul_min)},
                                 {"upload_avg", std::to_string(r.ul_avg)}});
    }
}

// Checks one region against the game's limits and hands the limits used back through the
// references, for the failure page as well. The bandwidth limit goes in as Mbps and comes out in
// bits, so a returned value must not be passed in again. Without a context or configuration the
// values passed in are used.
bool StateNetTest::isSpeedTestPassed(NetTestResult region, int64_t& min_download, int64_t& max_latency) {
    if (context != nullptr) {
        if (std::shared_ptr<cg::client::config::IGameCloudConfig> config = context->getGameCloudConfig()) {
            min_download = config->minBandwidth(region.zoneId.c_str());
            max_latency = config->maxLatency(region.zoneId.c_str());
        }
    }
    // The range is checked before multiplying, so an absurd configured value is replaced by the
    // default and can't overflow. Each limit falls back on its own: a bad bandwidth limit leaves a
    // good latency limit in force.
    min_download = (min_download >= kThresholdMin && min_download <= kThresholdMax)
                       ? min_download * kBitsPerMbps
                       : kDefaultMinBandwidthMbps * kBitsPerMbps;
    if (max_latency < kThresholdMin || max_latency > kThresholdMax) max_latency = kDefaultMaxLatencyMs;
    // Both limits are inclusive: with a latency limit of 50, a region at exactly 50 ms passes if
    // its download suffices, and one at 51 ms fails.
    if (region.dl_avg >= min_download && region.latency <= max_latency) return true;
    NT_LOG(REPORT_LOG_INFO, "isSpeedTestPassed",
           "region %s speed test failed, real download %lld, expected download %lld, real latency %lld, "
           "expected "
           "latency %lld",
           region.zoneId.c_str(), static_cast<long long>(region.dl_avg), static_cast<long long>(min_download),
           static_cast<long long>(region.latency), static_cast<long long>(max_latency));
    return false;
}
