/*
 * Pulls the regions of one game on a background thread and keeps the last accepted list for
 * readers. refresh starts refreshTh, which builds the URL once, then requests, hands the body to
 * parseRegionJson and pauses after a failure, until an answer is accepted, the attempts run out or
 * stopRefresh raises m_stop. The new list is swapped in before toRefreshRegionList is emitted, and
 * endFirstPull then tells the waiters. setGameId has to come before refresh, because the thread
 * reads m_gameId without a lock.
 */
#include "morvacommon/regionlist/region_list.h"

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/net/host_port.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/version/version.h"

#include <QMetaObject>

#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace {

const char kParse[] = "RegionList::parseRegionJson";
const char kRefresh[] = "RegionList::refreshTh";

// Unreserved characters stay; every other byte becomes %XX, so an id with
// '&', '#' or ' ' cannot change the query.
void appendPercentEncoded(std::string& out, const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    // The bytes are read as unsigned: as a negative char, a UTF-8 byte such as 0xC3 would make c
    // >> 4 index before the start of kHex.
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '&' is 0x26 and becomes "%26".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

// Drops the one reference held on the root. Values got through json_object_get or
// json_array_foreach are borrowed from it: they must not be released and are valid only while the
// root lives.
struct JsonFree {
    void operator()(json_t* value) const { json_decref(value); }
};
using JsonRef = std::unique_ptr<json_t, JsonFree>;

// `code` as the service sends it: a JSON integer, or a string of decimal
// digits. Anything else ("x", "", 1.5, true, null) is not a code: reading it
// as 0 would take a broken answer for success.
bool readCode(json_t* value, long long& code) {
    if (json_is_integer(value)) {
        code = json_integer_value(value);
        return true;
    }
    if (!json_is_string(value)) return false;
    size_t length = json_string_length(value);
    const char* text = json_string_value(value);
    // Eighteen nines are still below the long long maximum of about 9.22e18, so the loop cannot
    // overflow. Leading zeros count towards the limit.
    if (length == 0 || length > 18) return false;
    long long parsed = 0;
    for (size_t i = 0; i < length; ++i) {
        // A sign is refused too: the text "-1" is no code, while the JSON integer -1 is read above
        // and then fails as a non-zero code.
        if (text[i] < '0' || text[i] > '9') return false;
        parsed = parsed * 10 + (text[i] - '0');
    }
    code = parsed;
    return true;
}

// For log lines only: a msg that is a number or null is shown as empty text. The pointer belongs
// to the JSON value and must not outlive it.
const char* textOf(json_t* value) { return json_is_string(value) ? json_string_value(value) : ""; }

// The document a refused answer held, for the reader of the log; cut so a
// hostile answer cannot flood it.
void logDocument(json_t* value) {
    char* text = json_dumps(value, JSON_COMPACT);
    if (text == nullptr) return;
    GAMELINK_LOG(REPORT_LOG_INFO, kParse, "%.512s", text);
    free(text);
}

std::string defaultBaseUrl() { return Singleton<Settings>::instance()->getApiService().toStdString(); }

// The version record's number; the record's defaults when the program
// carries none.
std::string defaultClientVersion() {
    const Version* record = readVersionXml();
    return record != nullptr ? record->getVersionNumber().toStdString()
                             : Version().getVersionNumber().toStdString();
}

// Having no manager counts as success, since nothing was tried that could fail. The result decides
// only whether refreshTh logs an error.
bool defaultPullGlobalCloudConfig() {
    std::shared_ptr<cg::client::config::ICloudConfigManager> manager =
        cg::client::config::CloudConfigManager::getInstance();
    return !manager || manager->pullGlobalGameCloudConfig();
}

}  // namespace

RegionList::RegionList() : RegionList(Sources(), Pacing()) {}

RegionList::RegionList(Sources sources, Pacing pacing) : m_sources(std::move(sources)), m_pacing(pacing) {}

// A std::thread destroyed while joinable ends the process, and refreshTh uses members of this
// object, so the thread is joined before they go.
RegionList::~RegionList() { stopRefresh(); }

void RegionList::setGameId(const std::string& gameId) { m_gameId = gameId; }

void RegionList::refresh() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    // A thread that has finished its pull stays joinable until stopRefresh joins it, which is why
    // a refresh after a completed pull also returns here.
    if (m_stop.load() || m_refreshThread.joinable()) return;
    // Clears the cancel of an earlier stop before the new thread can hand m_cancel to a request.
    m_cancel.reset();
    m_refreshThread = std::thread(&RegionList::refreshTh, this);
}

// m_threadMutex is held through the join. A slot connected directly to this object's signals runs
// on the refresh thread and must not call this, because a thread cannot join itself.
void RegionList::stopRefresh() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_stop.load()) return;
    {
        // Under the pause lock, so a refresh thread about to wait sees the
        // flag or is woken.
        std::lock_guard<std::mutex> pauseLock(m_pauseMutex);
        m_stop.store(true);
    }
    m_wake.notify_all();
    // Comes after the flag is set, so that when the cut request returns with an error refreshTh
    // sees m_stop and leaves instead of trying again.
    m_cancel.cancel();
    if (m_refreshThread.joinable()) m_refreshThread.join();
    m_refreshThread = std::thread();
    // Lowered only after the join: any earlier, the thread could miss the stop and go on pulling.
    m_stop.store(false);
}

std::list<RegionEntry> RegionList::getRegionList() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_regions;
}

bool RegionList::firstPullEnded() const {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    return m_firstPullEnded;
}

bool RegionList::callWhenFirstPullEnded(QObject* receiver, std::function<void()> callback) {
    if (receiver == nullptr || !callback) return false;
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_firstPullEnded) {
        // Queued even when the caller is already on the receiver's thread, so the callback does
        // not run inside this call, where m_waitMutex is held and is not recursive.
        QMetaObject::invokeMethod(receiver, std::move(callback), Qt::QueuedConnection);
        return true;
    }
    // m_waiters counts registrations and is not lowered, so a waiter whose receiver has gone still
    // takes up a place.
    if (m_waiters >= kMaxWaiters) {
        GAMELINK_LOG(REPORT_LOG_WARNING, "RegionList::callWhenFirstPullEnded", "too many waiters (%zu)",
                     m_waiters);
        return false;
    }
    ++m_waiters;
    // A queued connection, not a pointer kept here: Qt drops it when the
    // receiver is destroyed, whichever thread the signal comes from. It is
    // made under the lock that endFirstPull sets the flag under, so it is in
    // place before the signal.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(
        this, &RegionList::toFirstPullEnded, receiver,
        [connection, callback = std::move(callback)] {
            // The lambda owns the connection object and the connection keeps the lambda, so
            // disconnecting also breaks that cycle. The queued event holds its own reference to
            // the lambda, which keeps callback valid for the next line.
            QObject::disconnect(*connection);
            callback();
        },
        Qt::QueuedConnection);
    return true;
}

// Runs at the end of every pull, but the flag lets only the first one through. The lock is
// released before the emit, so a directly connected slot may call firstPullEnded without a
// deadlock, and it then reads true.
void RegionList::endFirstPull() {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        if (m_firstPullEnded) return;
        m_firstPullEnded = true;
    }
    emit toFirstPullEnded();
}

std::string RegionList::zoneUrl(const std::string& baseUrl, const std::string& gameId,
                                const std::string& clientVersion) {
    // baseUrl is used as it stands, so a final "/" would be doubled by the one that kZonePath
    // starts with.
    std::string url = baseUrl + kZonePath + "?gameid=";
    appendPercentEncoded(url, gameId);
    url += "&client_version=";
    appendPercentEncoded(url, clientVersion);
    return url;
}

bool RegionList::pause(int pauseMs) {
    std::unique_lock<std::mutex> lock(m_pauseMutex);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
    // The predicate is tested before the first wait, so a stop raised earlier is not missed.
    // wait_until gives true for a stop and false once the deadline has passed; the negation makes
    // true mean "go on". The fixed deadline keeps a spurious wake-up from lengthening the pause.
    return !m_wake.wait_until(lock, until, [this] { return m_stop.load(); });
}

void RegionList::refreshTh() {
    bool cloudOk =
        m_sources.pullGlobalCloudConfig ? m_sources.pullGlobalCloudConfig() : defaultPullGlobalCloudConfig();
    if (!cloudOk) GAMELINK_LOG(REPORT_LOG_ERROR, kRefresh, "failed to pull the global game cloud config");

    // Read once per pull, so all its attempts use the same URL; a game id set later counts from
    // the next pull.
    const std::string baseUrl = m_sources.baseUrl ? m_sources.baseUrl() : defaultBaseUrl();
    const std::string version = m_sources.clientVersion ? m_sources.clientVersion() : defaultClientVersion();
    const std::string url = zoneUrl(baseUrl, m_gameId, version);

    // A negative first pause counts as 0, and a maximum below the first pause is raised to it, so
    // the pauses never get shorter.
    int pauseMs = std::max(0, m_pacing.firstPauseMs);
    const int maxPauseMs = std::max(pauseMs, m_pacing.maxPauseMs);
    bool pulled = false;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        // Catches a stop that came while the sources were read or just after a pause ended, before
        // another request is opened.
        if (m_stop.load()) {
            GAMELINK_LOG(REPORT_LOG_INFO, kRefresh, "user request region refresh thread exit");
            break;
        }
        // Declared anew for each attempt, so a request that sets none of them cannot leave the
        // freed body or the error code of the attempt before.
        char* body = nullptr;
        int length = 0;
        int errorCode = 0;
        corekit::CGHttpRequestGet(url.c_str(), &body, length, errorCode, true, m_pacing.connectTimeoutS,
                                  m_pacing.requestTimeoutS, {corekit::kHttpReplyMaxBytes, &m_cancel});
        // A transport error is never parsed; an answer that came with code
        // 0 is, whatever the call returned.
        if (errorCode != 0) {
            corekit::CGHttpFree(body);
            // A request cut by stopRefresh is expected to end up here as an error; m_stop tells it
            // from a real transport error, which is retried.
            if (m_stop.load()) {
                GAMELINK_LOG(REPORT_LOG_INFO, kRefresh, "user request region refresh thread exit");
                break;
            }
            GAMELINK_LOG(REPORT_LOG_INFO, kRefresh, "request region list curl code %d (attempt %d)",
                         errorCode, attempt);
        } else {
            // The bytes are copied, so body can be freed before the parse. A null or zero-length
            // body becomes an empty answer, which parseRegionJson refuses, and the attempt counts
            // as failed.
            QByteArray answer = (body != nullptr && length > 0) ? QByteArray(body, length) : QByteArray();
            corekit::CGHttpFree(body);
            if (parseRegionJson(answer)) {
                GAMELINK_LOG(REPORT_LOG_INFO, kRefresh, "refresh region list ok");
                pulled = true;
                break;
            }
        }
        // Leaves before the pause, since no request would follow it.
        if (attempt == kMaxAttempts) {
            GAMELINK_LOG(REPORT_LOG_WARNING, kRefresh, "region list given up after %d attempts",
                         kMaxAttempts);
            break;
        }
        if (!pause(pauseMs)) {
            GAMELINK_LOG(REPORT_LOG_INFO, kRefresh, "user request region refresh thread exit");
            break;
        }
        // Comparing with half the maximum keeps pauseMs * 2 from overflowing. With the defaults
        // the pauses run 500, 1000, 2000, 4000, 8000, 16000 and then 30000, because 16000 is above
        // 15000. A first pause of 0 stays 0.
        pauseMs = std::min(maxPauseMs, pauseMs > maxPauseMs / 2 ? maxPauseMs : pauseMs * 2);
    }
    if (pulled) emit toRefreshRegionList();
    // Reached from every way out of the loop, so waiters are also told after a stop or a failure
    // and must not take the list to be filled.
    endFirstPull();
}

bool RegionList::parseRegionJson(const QByteArray& answer) {
    json_error_t error;
    JsonRef root(json_loadb(answer.constData(), static_cast<size_t>(answer.size()), 0, &error));
    // A failed load gives a null root, which is no object either; error.text has a message only in
    // that case, hence the choice in the log line.
    if (!json_is_object(root.get())) {
        GAMELINK_LOG(REPORT_LOG_WARNING, kParse, "parse json failed with error %s",
                     root ? "not an object" : error.text);
        return false;
    }
    json_t* codeValue = json_object_get(root.get(), "code");
    json_t* msg = json_object_get(root.get(), "msg");
    json_t* zones = json_object_get(root.get(), "zones");
    // Only an absent key gives a null pointer; a JSON null passes. A null code or zones is refused
    // further down, while a null msg is let through because msg is only logged.
    if (codeValue == nullptr || msg == nullptr || zones == nullptr) {
        GAMELINK_LOG(REPORT_LOG_WARNING, kParse, "get region failed with json format is wrong, json is : ");
        logDocument(root.get());
        return false;
    }
    long long code = 0;
    if (!readCode(codeValue, code)) {
        GAMELINK_LOG(REPORT_LOG_WARNING, kParse, "get region failed, code is not an integer, msg %s",
                     textOf(msg));
        return false;
    }
    if (code != 0) {
        GAMELINK_LOG(REPORT_LOG_WARNING, kParse, "get region failed with error code %lld, msg %s", code,
                     textOf(msg));
        return false;
    }
    if (!json_is_array(zones)) {
        GAMELINK_LOG(REPORT_LOG_WARNING, kParse, "json key zones is not an array");
        return false;
    }
    // An empty array is refused, so the old list stays and the pull tries again. An array whose
    // elements are all skipped is accepted and leaves an empty list.
    if (json_array_size(zones) == 0) {
        GAMELINK_LOG(REPORT_LOG_WARNING, kParse, "no region");
        return false;
    }

    // Built aside and swapped in, so the list lock is held only for the swap
    // and a reader never sees a half-built list.
    std::list<RegionEntry> regions;
    size_t index = 0;
    json_t* zone = nullptr;
    json_array_foreach(zones, index, zone) {
        if (!json_is_object(zone)) {
            GAMELINK_LOG(REPORT_LOG_WARNING, kParse, "parse region failed, region is not an object");
            continue;
        }
        json_t* name = json_object_get(zone, "name");
        json_t* zoneId = json_object_get(zone, "zoneId");
        json_t* proxy = json_object_get(zone, "proxy");
        if (name == nullptr || zoneId == nullptr || proxy == nullptr) {
            GAMELINK_LOG(REPORT_LOG_WARNING, kParse,
                         "parse region failed, region has no name or zoneId or proxy, json");
            logDocument(zone);
            continue;
        }
        if (!json_is_string(name) || !json_is_string(zoneId) || !json_is_string(proxy)) {
            if (json_is_string(zoneId))
                GAMELINK_LOG(REPORT_LOG_INFO, kParse, "parse region %s failed", json_string_value(zoneId));
            GAMELINK_LOG(REPORT_LOG_INFO, kParse,
                         "parse region failed, name or zoneId or proxy is not string, json");
            logDocument(zone);
            continue;
        }
        std::string proxyText(json_string_value(proxy), json_string_length(proxy));
        // "h" gives h with port 20007 and "a:1" gives a with port 1; "a:0", "a:70000" and "a:1:2"
        // give nothing.
        std::optional<morva::HostPort> address = morva::parseHostPort(proxyText, kDefaultProxyPort);
        if (!address) {
            GAMELINK_LOG(REPORT_LOG_WARNING, kParse, "parse region %s failed, proxy \"%s\" is not host:port",
                         json_string_value(zoneId), proxyText.c_str());
            continue;
        }
        // The values follow the member order of RegionEntry, zone id before name; both are
        // strings, so the compiler would not notice an exchange. Zones with equal ids are all
        // kept, in the order of the answer.
        regions.push_back(RegionEntry{json_string_value(zoneId), json_string_value(name),
                                      std::move(address->host), address->port});
    }
    // Declared after regions and so destroyed before it: the old list, now held by regions, is
    // freed once the lock has been released.
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_regions.swap(regions);
    return true;
}
