/*
 * Decides at startup whether the player may go on. Entering checks the network, then asks the web
 * API whether the region is served, and passes with result 0 only if both succeed. A failed check
 * records the end of startup, shows a modal page and returns false, which leads to result 8. Since
 * a page runs its own event loop, the state can be deleted during a check, so Enter tests an alive
 * token before it touches a member again.
 */
#include "player/states/ui_state_init.h"

#include "player/states/state_page.h"
#include "player/states/state_services.h"

#include "gamelink/base/time.h"
#include "morvacommon/player_errors.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/setting/settings.h"
#include "outside/corekit/http.h"

#include <jansson.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace codes = cg::client::player;

#define INIT_LOG(level, function, ...) report_log((level), __FILE__, (function), __LINE__, __VA_ARGS__)

const char kNoNetworkText[] = "启动失败，请检查网络连接。";
const char kRequestFailedText[] = "启动失败，请检查网络连接";
constexpr int kConnectTimeoutS = 2;
constexpr int kRequestTimeoutS = 5;

constexpr int kResultPass = 0;
constexpr int kResultLeave = 8;

// An integer member, or a text that is a whole decimal number; false for
// anything else.
bool readNumber(json_t* value, long long& number) {
    if (json_is_integer(value)) {
        number = static_cast<long long>(json_integer_value(value));
        return true;
    }
    if (!json_is_string(value)) return false;
    const char* text = json_string_value(value);
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    number = std::strtoll(text, &end, 10);
    // Three tests: at least one digit was read, nothing follows the number, and it fits. "12"
    // passes; "12x", a text without digits and "99999999999999999999" fail.
    return end != text && *end == '\0' && errno == 0;
}

void endStartup(bool hasError) {
    TimeCost* timeCost = stateServices().timeCost;
    timeCost->setStartupEnd(time_ms());
    timeCost->reportTimeCostBeforeGame(hasError);
}

// Its result is false in every case, so checkRegion can return it directly. Report and time record
// go out before the page, which holds the call until it closes.
bool failRequest(int errorCode) {
    static const char kFn[] = "CUIStateInit::checkRegion";
    stateServices().reportError(codes::kModuleNetwork, codes::kNetRequestFailed, errorCode,
                                "network access failed. see sub code.");
    endStartup(true);
    runModalPage(CUIStateInit::kErrorPage,
                 {{"msg", kRequestFailedText},
                  {"code", errorCodeLine(codes::kModuleNetwork, codes::kNetRequestFailed, errorCode)}},
                 kFn);
    return false;
}

}  // namespace

void CUIStateInit::Enter() {
    result = -1;
    int outcome = kResultLeave;
    const std::weak_ptr<void> alive = aliveToken();
    // The middle test keeps checkRegion from running on a deleted state, and the short circuit
    // skips the region request when there is no network.
    const bool passed = checkNetwork() && !alive.expired() && checkRegion();
    // A page's loop may have ended and deleted this state.
    if (alive.expired()) return;
    if (passed) {
        TimeCost* timeCost = stateServices().timeCost;
        timeCost->setStartupEnd(time_ms());
        timeCost->setStep(1);
        outcome = kResultPass;
    }
    result = outcome;
    requestChangeState();
}

bool CUIStateInit::checkNetwork() {
    // An unset service function counts as no network; calling an empty std::function would throw.
    if (stateServices().isNetworkOk && stateServices().isNetworkOk()) return true;
    stateServices().reportError(codes::kModuleNetwork, codes::kNetNoNetwork, 0, "network is not ok.");
    endStartup(true);
    runModalPage(
        kErrorPage,
        {{"msg", kNoNetworkText}, {"code", errorCodeLine(codes::kModuleNetwork, codes::kNetNoNetwork, 0)}},
        "CUIStateInit::checkNetwork");
    return false;
}

bool CUIStateInit::checkRegion() {
    static const char kFn[] = "CUIStateInit::checkRegion";
    const std::string url = Singleton<Settings>::instance()->getWebApi().toStdString() + kRegionPath;
    char* body = nullptr;
    int length = 0;
    int errorCode = 0;
    const bool got = corekit::CGHttpRequestGet(url.c_str(), &body, length, errorCode, true, kConnectTimeoutS,
                                               kRequestTimeoutS);
    if (!got || body == nullptr) {
        corekit::CGHttpFree(body);
        INIT_LOG(REPORT_LOG_INFO, kFn, "request net attrs failed with %d", errorCode);
        return failRequest(errorCode);
    }
    json_error_t parseError;
    // The length is passed along, so the body needs no terminating zero. A negative length is
    // turned into 0, and empty input fails to parse and ends in failRequest.
    json_t* root = json_loadb(body, length > 0 ? static_cast<size_t>(length) : 0, 0, &parseError);
    // The parsed tree holds its own copies, so the body can be released before the tree is read,
    // on success and failure alike.
    corekit::CGHttpFree(body);
    if (root == nullptr) {
        INIT_LOG(REPORT_LOG_INFO, kFn,
                 "json_loads failed, line %d, column %d, position %d, source %s, text %s", parseError.line,
                 parseError.column, parseError.position, parseError.source, parseError.text);
        // The transfer itself worked, so there is no network error to pass on and the sub code is
        // 0.
        return failRequest(0);
    }

    bool available = false;
    std::string reason;
    // json_object_get lends its result, so only root is released below. It gives null for a root
    // that is no object, so a top-level array ends up as a missing code.
    json_t* code = json_object_get(root, "code");
    long long codeValue = 0;
    if (code == nullptr) {
        INIT_LOG(REPORT_LOG_INFO, kFn, "code is not exist");
        reason = "json code is not exist";
    } else if (!readNumber(code, codeValue)) {
        reason = "json code type is error";
        INIT_LOG(REPORT_LOG_INFO, kFn, "code type is not %d or %d, it's type is %d", JSON_INTEGER,
                 JSON_STRING, static_cast<int>(json_typeof(code)));
    } else if (codeValue != 0) {
        char* compact = json_dumps(root, JSON_COMPACT);
        INIT_LOG(REPORT_LOG_ERROR, kFn, "error code %lld , json is %s", codeValue, compact ? compact : "");
        std::free(compact);
        reason = "code is " + std::to_string(codeValue);
    } else {
        json_t* data = json_object_get(root, "data");
        json_t* status = json_is_object(data) ? json_object_get(data, "status") : nullptr;
        long long statusValue = 0;
        if (data == nullptr) {
            reason = "data is null";
        } else if (status == nullptr) {
            reason = "status is null";
        } else if (!readNumber(status, statusValue)) {
            reason = "status type is error";
        } else {
            // A status of 0 is a valid answer: available stays false and reason stays empty, so
            // the region page appears without an error report. "1" as text counts like the number
            // 1.
            available = statusValue != 0;
        }
    }
    json_decref(root);

    // A reason is set only for a reply that can't be used, such as a missing status or a code of
    // 5. It is reported, and the user then sees the same region page.
    if (!reason.empty())
        stateServices().reportError(cg::client::kModuleApplication, codes::kAppReplyUnusable, 0, reason);
    if (available) return true;
    INIT_LOG(REPORT_LOG_INFO, kFn, "current region is not available");
    // An unsupported region is no failure of the client.
    endStartup(false);
    // No member is touched after this call, because the state may have been deleted while the page
    // was open.
    runModalPage(kRegionPage, {}, kFn);
    return false;
}
