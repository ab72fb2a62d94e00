/*
 * Polls the service web API for the maintenance status on a thread of its own and keeps the last
 * good answer. Each attempt goes through requestStatus, which fetches the reply, and parseResult,
 * which turns it into six values; pollThread then stores a changed record under m_lock and emits
 * it once the lock is released. The synchronous poolOnce shares that path but leaves the held
 * record and the signal alone. Order matters around the thread: stop cancels, wakes and joins
 * before it clears the record, and start resets the cancel object before it makes a new thread.
 */
#include "morvacommon/service/maintain_service.h"

#include "gamelink/base/time.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/http.h"

#include <jansson.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace {

const char kParse[] = "MaintainService::parseResult";
const char kPool[] = "MaintainService::poolOnce";

// Statuses are 32-bit on the wire. Numbers other than 1, 2 and 3 (0 for a
// service that has been shut down, say) are the consumers' to interpret, so
// they are kept; only a value that cannot be one is refused.
bool fitsStatus(long long status) { return status >= INT32_MIN && status <= INT32_MAX; }

// How a field of the reply reads as a number.
enum class Number { kOk, kWrongType, kNotANumber };

// A JSON integer, or a string that is wholly a signed decimal integer that
// fits 64 bits. Text such as "", "x" or "12ab" is not a number: reading it as
// 0 would turn an unusable reply into "normal service" or a window at the
// epoch.
Number readNumber(json_t* value, long long& out) {
    // A JSON real is neither integer nor string, so 1.0 ends as kWrongType.
    if (json_is_integer(value)) {
        out = json_integer_value(value);
        return Number::kOk;
    }
    if (!json_is_string(value)) return Number::kWrongType;
    const char* text = json_string_value(value);
    // The first character after an optional '-' must be a digit, because strtoll alone would also
    // take leading spaces and a '+'. "-5" passes; "-", " 5" and "+5" do not.
    const char* digits = (*text == '-') ? text + 1 : text;
    if (*digits < '0' || *digits > '9') return Number::kNotANumber;
    // strtoll reports overflow only through errno and never clears it, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    // Checking the end pointer refuses "12ab", where strtoll stops at 'a'. `out` is written only
    // after both checks, so a refused text leaves the caller's value alone.
    if (errno == ERANGE || *end != '\0') return Number::kNotANumber;
    out = parsed;
    return Number::kOk;
}

// Gives "" for a value that is not a string, so the result can go straight to "%s". The pointer
// belongs to the JSON value and lives no longer than it.
const char* textOf(json_t* value) { return json_is_string(value) ? json_string_value(value) : ""; }

// One optional time field of a status: absent leaves `out` as it is.
// `required` makes an absent field a failure. False on failure (logged).
bool readTime(json_t* root, const char* key, bool required, int status, int64_t& out) {
    json_t* value = json_object_get(root, key);
    if (value == nullptr) {
        if (required)
            report_log(REPORT_LOG_INFO, __FILE__, kParse, __LINE__,
                       "global_status is %d, but %s does not exist", status, key);
        // An absent optional field counts as success, and `out` keeps the 0 that parseResult
        // stored before the call.
        return !required;
    }
    long long number = 0;
    switch (readNumber(value, number)) {
        case Number::kOk:
            out = number;
            return true;
        case Number::kWrongType:
            report_log(REPORT_LOG_ERROR, __FILE__, kParse, __LINE__,
                       "%s type is not correct, expect %d or %d rather than %d",
                       required ? "obj_global_offline_time" : key, JSON_INTEGER, JSON_STRING,
                       static_cast<int>(json_typeof(value)));
            return false;
        case Number::kNotANumber:
            report_log(REPORT_LOG_ERROR, __FILE__, kParse, __LINE__, "%s \"%s\" is not a number", key,
                       textOf(value));
            return false;
    }
    return false;
}

// A status field: present and a number that fits a status.
bool readStatus(json_t* root, const char* key, const char* name, int& out) {
    json_t* value = json_object_get(root, key);
    if (value == nullptr) {
        // The key is made a std::string so that == compares the text and not two pointers.
        if (std::string(key) == "global_status")
            report_log(REPORT_LOG_WARNING, __FILE__, kParse, __LINE__, "global status is not exist");
        else
            report_log(REPORT_LOG_INFO, __FILE__, kParse, __LINE__, "game_status does not exist");
        return false;
    }
    long long number = 0;
    switch (readNumber(value, number)) {
        case Number::kWrongType:
            report_log(REPORT_LOG_INFO, __FILE__, kParse, __LINE__, "%s type error, expect %d rather than %d",
                       name, JSON_INTEGER, static_cast<int>(json_typeof(value)));
            return false;
        case Number::kNotANumber:
            report_log(REPORT_LOG_INFO, __FILE__, kParse, __LINE__, "%s \"%s\" is not a number", name,
                       textOf(value));
            return false;
        case Number::kOk:
            break;
    }
    report_log(REPORT_LOG_INFO, __FILE__, kParse, __LINE__, "%s %lld", name, number);
    // The range is checked before the cast: 4294967297 is 2^32 + 1 and would shrink to 1, turning
    // a senseless status into normal service.
    if (!fitsStatus(number)) {
        report_log(REPORT_LOG_INFO, __FILE__, kParse, __LINE__, "%s %lld does not fit 32 bits", name, number);
        return false;
    }
    // Reached only by a number in range, so a caller's earlier value survives each failure above.
    out = static_cast<int>(number);
    return true;
}

}  // namespace

// All six values count, the times included: a window that keeps status 3 but moves its online time
// is a change, and pollThread signals it.
bool MaintainService::Record::operator==(const Record& o) const {
    return globalStatus == o.globalStatus && globalOfflineTime == o.globalOfflineTime &&
           globalOnlineTime == o.globalOnlineTime && gameStatus == o.gameStatus &&
           gameOfflineTime == o.gameOfflineTime && gameOnlineTime == o.gameOnlineTime;
}

// The default source is a function and not a stored string, so the settings are asked again at
// each request. A period of 0 or less falls back to kPollPeriodMs, which keeps pollThread from
// polling without a pause.
MaintainService::MaintainService(BaseUrlSource baseUrl, int pollPeriodMs)
    : m_baseUrl(baseUrl ? std::move(baseUrl)
                        : BaseUrlSource([] { return Settings::instance()->getApiService().toStdString(); })),
      m_pollPeriodMs(pollPeriodMs > 0 ? pollPeriodMs : kPollPeriodMs) {}

MaintainService::~MaintainService() {
    // Tests the thread itself and not m_ignore, because destroying a joinable std::thread ends the
    // process. The steps are those of stop, without clearing a record that is about to go away.
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_cancel.cancel();
        m_wake.notify_all();
        m_thread.join();
    }
}

bool MaintainService::start(const std::string& gameId) {
    // Stays false when there is no storage, so polling is on by default.
    bool ignore = false;
    if (cg::sys::config::IStorage* storage = cg::sys::config::StorageFactory::instance())
        storage->getBool("game:ignore_mantain", &ignore);
    m_ignore = ignore;
    if (m_ignore) return true;

    // A joinable thread means polling is under way. The running game id is never replaced here:
    // the same id is a success, another one is refused until stop has joined the thread.
    if (m_thread.joinable()) {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_gameId == gameId;
    }

    report_log(REPORT_LOG_INFO, __FILE__, "MaintainService::start", __LINE__,
               "start polling status of game \"%s\"", gameId.c_str());
    {
        // Both are set before the thread exists: a stop flag left over from the last run would end
        // pollThread at its first test of the loop.
        std::lock_guard<std::mutex> lock(m_lock);
        m_gameId = gameId;
        m_stop = false;
    }
    // stop leaves the cancel object cancelled, so it is reset here, before the new thread hands it
    // to its first request.
    m_cancel.reset();
    try {
        m_thread = std::thread(&MaintainService::pollThread, this);
    } catch (const std::system_error& e) {
        report_log(REPORT_LOG_ERROR, __FILE__, "MaintainService::start", __LINE__,
                   "cannot start the poll thread: %s", e.what());
        // Undoes the game id so that getStatus does not report a game that is not polled. m_thread
        // stays not joinable, which lets a later start try again.
        std::lock_guard<std::mutex> lock(m_lock);
        m_gameId.clear();
        return false;
    }
    return true;
}

void MaintainService::stop() {
    if (m_ignore) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set under the lock, as pollThread holds it from its test of m_stop until wait_for lets
        // go. The flag therefore cannot change between the test and the wait, and the notify below
        // is not lost.
        m_stop = true;
    }
    // Covers a thread that is inside a request; the notify covers one that waits for its next
    // period. Both are needed, as the caller cannot know which it is.
    m_cancel.cancel();
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();

    // Comes after the join: a poll that finished late could otherwise store its record again after
    // the clearing. With m_hasStatus false the next good answer signals even if it equals the old
    // one.
    std::lock_guard<std::mutex> lock(m_lock);
    m_gameId.clear();
    m_hasStatus = false;
    m_status = Record();
}

bool MaintainService::getStatus(std::string& gameId, int& globalStatus, int64_t& globalOfflineTime,
                                int64_t& globalOnlineTime, int& gameStatus, int64_t& gameOfflineTime,
                                int64_t& gameOnlineTime) {
    // Writes the two statuses only; the game id and the four times keep what the caller had in
    // them.
    if (m_ignore) {
        globalStatus = 1;
        gameStatus = 1;
        return true;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // Written before the test for a held record, so a caller learns which game is polled even
    // while no answer has come.
    gameId = m_gameId;
    if (!m_hasStatus) return false;
    globalStatus = m_status.globalStatus;
    globalOfflineTime = m_status.globalOfflineTime;
    globalOnlineTime = m_status.globalOnlineTime;
    gameStatus = m_status.gameStatus;
    gameOfflineTime = m_status.gameOfflineTime;
    gameOnlineTime = m_status.gameOnlineTime;
    return true;
}

bool MaintainService::poolOnce(const std::string& gameId, int tries, int& globalStatus,
                               int64_t& globalOfflineTime, int64_t& globalOnlineTime, int& gameStatus,
                               int64_t& gameOfflineTime, int64_t& gameOnlineTime, int& errorCode,
                               std::string& errorMessage) {
    if (m_ignore) {
        globalStatus = 1;
        gameStatus = 1;
        return true;
    }
    for (int i = 0; i < tries; ++i) {
        // A fresh record for each attempt keeps the values of a half-parsed reply from reaching
        // the caller. The outputs are written on success only, while the error code and message of
        // an earlier failed attempt stay set even when a later one succeeds.
        Record record;
        // The null cancel pointer picks the private overload that makes one attempt, and means
        // that stop does not end this request.
        if (poolOnce(gameId, nullptr, record, errorCode, errorMessage)) {
            globalStatus = record.globalStatus;
            globalOfflineTime = record.globalOfflineTime;
            globalOnlineTime = record.globalOnlineTime;
            gameStatus = record.gameStatus;
            gameOfflineTime = record.gameOfflineTime;
            gameOnlineTime = record.gameOnlineTime;
            return true;
        }
    }
    return false;
}

bool MaintainService::poolOnce(const std::string& gameId, corekit::HttpCancel* cancel, Record& record,
                               int& errorCode, std::string& errorMessage) {
    std::string reply;
    if (!requestStatus(gameId, cancel, reply, errorCode, errorMessage)) {
        report_log(REPORT_LOG_INFO, __FILE__, kPool, __LINE__,
                   "get service status failed with code %d, msg %s", errorCode, errorMessage.c_str());
        return false;
    }
    if (!parseResult(reply, record.globalStatus, record.globalOfflineTime, record.globalOnlineTime,
                     record.gameStatus, record.gameOfflineTime, record.gameOnlineTime, errorCode,
                     errorMessage)) {
        report_log(REPORT_LOG_INFO, __FILE__, kPool, __LINE__,
                   "parse service status failed with code %d, msg %s", errorCode, errorMessage.c_str());
        return false;
    }
    return true;
}

std::string MaintainService::statusUrl(const std::string& baseUrl, const std::string& gameId) {
    std::string url = baseUrl + kStatusPath;
    if (gameId.empty()) return url;
    // The id comes from the command line: '&', '#', ' ' and the like must
    // not change the query. Unreserved characters stay as they are.
    static const char kHex[] = "0123456789ABCDEF";
    url += "?game_id=";
    // The character must be unsigned: a UTF-8 byte such as 0xE6 would be negative as a signed
    // char, and the shift below would index outside kHex.
    for (unsigned char c : gameId) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            url += static_cast<char>(c);
        } else {
            // The high four bits come first, then the low four: a space, 0x20, gives "%20", and
            // '&', 0x26, gives "%26".
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0xF];
        }
    }
    return url;
}

bool MaintainService::requestStatus(const std::string& gameId, corekit::HttpCancel* cancel,
                                    std::string& reply, int& errorCode, std::string& errorMessage) {
    std::string url = statusUrl(m_baseUrl(), gameId);
    char* data = nullptr;
    int length = 0;
    int code = 0;
    // The cancel pointer travels with the size limit of the reply, so one call serves both the
    // poll thread and the synchronous path.
    bool ok = corekit::CGHttpRequestGet(url.c_str(), &data, length, code, true, 2, 10,
                                        {corekit::kHttpReplyMaxBytes, cancel});
    // A successful request without a body leaves `reply` empty; parseResult then refuses it
    // without setting an error.
    if (ok && data != nullptr && length > 0) reply.assign(data, static_cast<size_t>(length));
    // Runs on success and failure alike, after the bytes have been copied into `reply`.
    corekit::CGHttpFree(data);
    if (!ok) {
        errorCode = code;
        errorMessage =
            "http request service status with game id " + gameId + ", curl code " + std::to_string(code);
    }
    return ok;
}

bool MaintainService::parseResult(const std::string& reply, int& globalStatus, int64_t& globalOfflineTime,
                                  int64_t& globalOnlineTime, int& gameStatus, int64_t& gameOfflineTime,
                                  int64_t& gameOnlineTime, int& errorCode, std::string& errorMessage) {
    if (reply.empty()) return false;

    json_error_t error;
    json_t* root = json_loadb(reply.data(), reply.size(), 0, &error);
    if (root == nullptr) {
        errorCode = 0;
        errorMessage = std::string("json error, source ") + error.source + ", line " +
                       std::to_string(error.line) + ", text " + error.text + ", position " +
                       std::to_string(error.position) + ", column " + std::to_string(error.column);
        return false;
    }
    // Released on every path below.
    std::unique_ptr<json_t, void (*)(json_t*)> owner(root, [](json_t* j) { json_decref(j); });

    // json_object_get gives null for a root that is not an object, so a reply such as [] also ends
    // here.
    json_t* code = json_object_get(root, "code");
    if (code == nullptr) {
        errorCode = 0;
        report_log(REPORT_LOG_INFO, __FILE__, kParse, __LINE__, "json has no code");
        return false;
    }
    long long codeValue = 0;
    Number codeRead = readNumber(code, codeValue);
    if (codeRead == Number::kWrongType) {
        errorCode = 0;
        errorMessage = "json has no code";
        return false;
    }
    if (codeRead == Number::kNotANumber) {
        errorCode = 0;
        errorMessage = "json code is not a number";
        return false;
    }
    // The server's own refusal is told apart before any status is read, so none of the six outputs
    // is touched by it.
    if (codeValue != 0) {
        errorCode = static_cast<int>(codeValue);
        errorMessage = "server return code is not 0";
        return false;
    }

    // The global status decides which times are read below, so it has to come first.
    if (!readStatus(root, "global_status", "global status", globalStatus)) return false;

    // Zeroed before the read, so that status 1 or 2 does not leave an old offline time in the
    // caller's variable. Only status 3 needs the field, and there its absence refuses the reply.
    globalOfflineTime = 0;
    if (globalStatus == 3 && !readTime(root, "global_offline_time", true, globalStatus, globalOfflineTime))
        return false;
    globalOnlineTime = 0;
    if ((globalStatus == 2 || globalStatus == 3) &&
        !readTime(root, "global_online_time", false, globalStatus, globalOnlineTime))
        return false;

    // The game part starts as normal service, which is the answer for a reply about the global
    // state alone.
    gameStatus = 1;
    gameOfflineTime = 0;
    gameOnlineTime = 0;
    json_t* gameId = json_object_get(root, "game_id");
    // The id is only a sign that a game part follows: its value is not compared with the game
    // asked for.
    if (gameId == nullptr || (!json_is_integer(gameId) && !json_is_string(gameId))) {
        report_log(REPORT_LOG_INFO, __FILE__, kParse, __LINE__,
                   "game id not included, just get the global state");
        return true;
    }

    // Once an id is present the game status is required; if it fails, the output keeps the 1 set
    // above.
    if (!readStatus(root, "game_status", "game status", gameStatus)) return false;
    // A game window may lack its offline time, unlike the global window: {"game_status":3} alone
    // gives status 3 with both times 0.
    if (gameStatus == 3 && !readTime(root, "game_offline_time", false, gameStatus, gameOfflineTime))
        return false;
    if ((gameStatus == 2 || gameStatus == 3) &&
        !readTime(root, "game_online_time", false, gameStatus, gameOnlineTime))
        return false;
    return true;
}

void MaintainService::pollThread() {
    int64_t lastPoll = 0;
    bool lastPollValid = false;  // the first poll comes at once
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        // Taken before the request, so periods run from start to start. A request longer than the
        // period is followed by the next one without a wait.
        int64_t now = time_ms();
        if (!lastPollValid || now >= lastPoll + m_pollPeriodMs) {
            lastPoll = now;
            lastPollValid = true;
            // Copied while the lock is held, since the request below runs without it and must not
            // keep getStatus waiting.
            std::string gameId = m_gameId;
            lock.unlock();

            Record record;
            int errorCode = 0;
            std::string errorMessage;
            if (poolOnce(gameId, &m_cancel, record, errorCode, errorMessage)) {
                bool changed = false;
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    // The first record after a start counts as a change even when it is plain
                    // normal service, because nothing is held yet.
                    if (!m_hasStatus || !(record == m_status)) {
                        m_status = record;
                        m_hasStatus = true;
                        changed = true;
                    }
                }
                // Emitted outside the lock: a directly connected receiver may
                // ask getStatus, and the lock is never held across a call out.
                if (changed)
                    emit toChangeStatus(static_cast<MAINTAINSERVICE_GLOBAL_STATUS>(record.globalStatus),
                                        record.globalOfflineTime, record.globalOnlineTime,
                                        static_cast<MAINTAINSERVICE_GAME_STATUS>(record.gameStatus),
                                        record.gameOfflineTime, record.gameOnlineTime);
            } else {
                // A failed poll keeps the held record, and the next attempt comes a full period
                // after this one began. A request cancelled by stop also ends here.
                report_log(REPORT_LOG_INFO, __FILE__, "MaintainService::pollThread", __LINE__,
                           "parse service status failed with code %d, msg %s", errorCode,
                           errorMessage.c_str());
            }
            // Taken again before the loop tests m_stop and before wait_for, which needs a locked
            // mutex.
            lock.lock();
        } else {
            // Waits for the rest of the period: with lastPoll 1000, a period of 60000 and now
            // 21000 that is 40000 ms. An early wake-up does no harm, as the loop tests the flag
            // and the time again.
            m_wake.wait_for(lock, std::chrono::milliseconds(lastPoll + m_pollPeriodMs - now));
        }
    }
}
