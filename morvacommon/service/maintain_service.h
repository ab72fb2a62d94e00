#pragma once

// The maintenance-status poller: asks the service web API once a period
// (60000 ms) whether the cloud-game service as a whole, and the one game
// being played, are under maintenance or have a window announced, holds the
// last answer and emits toChangeStatus when it changes.
//
// Status record: six values, always in this order: global status, global
// offline time, global online time, game status, game offline time, game
// online time. Times are signed milliseconds on the time_ms scale; the
// poller never interprets them. Statuses: 1 normal service (the default,
// times 0), 2 under maintenance now (online time), 3 window announced
// (offline and online times). Any other 32-bit status (0: the service has
// been shut down) is kept and passed on with its times 0; the consumers
// decide what it means. A reply with a status or time that is not a number,
// or a status beyond 32 bits, is refused and logged: the held record stays
// as it was.
//
// With the configuration switch "game:ignore_mantain" on (read at each
// start) the service is a constant answer of normal service: start and stop
// do nothing, getStatus and poolOnce give status 1 for both.
//
// Threads: start, stop, getStatus and the public poolOnce run on the main
// thread; the poll thread polls and emits toChangeStatus, after releasing
// the status lock, so a directly connected receiver may call getStatus.
// Receivers on the main thread get the signal queued: the two enumerations
// and int64_t must be registered as meta types before connecting (the
// maintenance dispatcher does it). The object must not be destroyed while
// its thread runs; the destructor stops it as a last resort.

#include "morvacommon/setting/singleton.h"
#include "outside/corekit/http.h"

#include <QMetaType>
#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

enum MAINTAINSERVICE_GLOBAL_STATUS : int32_t {
    MAINTAINSERVICE_GLOBAL_STATUS_NORMAL = 1,
    MAINTAINSERVICE_GLOBAL_STATUS_MAINTAIN = 2,
    MAINTAINSERVICE_GLOBAL_STATUS_PLANNED = 3,
};

enum MAINTAINSERVICE_GAME_STATUS : int32_t {
    MAINTAINSERVICE_GAME_STATUS_NORMAL = 1,
    MAINTAINSERVICE_GAME_STATUS_MAINTAIN = 2,
    MAINTAINSERVICE_GAME_STATUS_PLANNED = 3,
};

Q_DECLARE_METATYPE(MAINTAINSERVICE_GLOBAL_STATUS)
Q_DECLARE_METATYPE(MAINTAINSERVICE_GAME_STATUS)

class MaintainService : public QObject, public Singleton<MaintainService> {
    Q_OBJECT
    friend Singleton<MaintainService>;

public:
    // Gives the web API base URL ("http://host:port", no final "/").
    using BaseUrlSource = std::function<std::string()>;

    // The process uses Singleton<MaintainService>::instance(), whose base URL
    // is Settings::getApiService(); tests build their own with a source of
    // their own and a short poll period.
    explicit MaintainService(BaseUrlSource baseUrl = BaseUrlSource(), int pollPeriodMs = kPollPeriodMs);
    ~MaintainService() override;
    MaintainService(const MaintainService&) = delete;
    MaintainService& operator=(const MaintainService&) = delete;

    static constexpr int kPollPeriodMs = 60000;
    static constexpr const char* kStatusPath = "/configuration/api/v1/service/status";

    // Starts polling gameId (empty: the global status alone). True when
    // polling is switched off, when it already polls this game id, or when
    // the poll thread was started now; false when it polls another game id
    // (the caller must stop first) or the thread could not be made.
    bool start(const std::string& gameId);
    // Ends the poll thread and forgets the held record and game id, so the
    // next start signals again. A request in flight is abandoned, so this
    // returns at once however long the server takes. Does nothing while
    // polling is switched off.
    void stop();

    // The held record. False, with only gameId written, while none is held.
    bool getStatus(std::string& gameId, int& globalStatus, int64_t& globalOfflineTime,
                   int64_t& globalOnlineTime, int& gameStatus, int64_t& gameOfflineTime,
                   int64_t& gameOnlineTime);

    // A synchronous request on the calling thread (up to `tries` attempts, no
    // pause between them) that neither stores nor signals. False for
    // tries < 1, without a request.
    bool poolOnce(const std::string& gameId, int tries, int& globalStatus, int64_t& globalOfflineTime,
                  int64_t& globalOnlineTime, int& gameStatus, int64_t& gameOfflineTime,
                  int64_t& gameOnlineTime, int& errorCode, std::string& errorMessage);

    // Parses one status reply (JSON) into the six values. Each output is
    // written when its step is reached. errorCode and errorMessage are set
    // for a reply that is not JSON (code 0) and for a missing or non-zero
    // "code"; other failures leave them as they were.
    static bool parseResult(const std::string& reply, int& globalStatus, int64_t& globalOfflineTime,
                            int64_t& globalOnlineTime, int& gameStatus, int64_t& gameOfflineTime,
                            int64_t& gameOnlineTime, int& errorCode, std::string& errorMessage);

    // The request URL for a game id: base + kStatusPath, and
    // "?game_id=<percent-encoded id>" when the id is not empty.
    static std::string statusUrl(const std::string& baseUrl, const std::string& gameId);

signals:
    void toChangeStatus(MAINTAINSERVICE_GLOBAL_STATUS global_status, int64_t global_offline_time,
                        int64_t global_online_time, MAINTAINSERVICE_GAME_STATUS game_status,
                        int64_t game_offline_time, int64_t game_online_time);

private:
    struct Record {
        int globalStatus = 1;
        int64_t globalOfflineTime = 0;
        int64_t globalOnlineTime = 0;
        int gameStatus = 1;
        int64_t gameOfflineTime = 0;
        int64_t gameOnlineTime = 0;
        bool operator==(const Record& o) const;
    };

    // cancel: null for the synchronous poolOnce of the main thread.
    bool requestStatus(const std::string& gameId, corekit::HttpCancel* cancel, std::string& reply,
                       int& errorCode, std::string& errorMessage);
    // One attempt: request and parse.
    bool poolOnce(const std::string& gameId, corekit::HttpCancel* cancel, Record& record, int& errorCode,
                  std::string& errorMessage);
    void pollThread();

    const BaseUrlSource m_baseUrl;
    const int m_pollPeriodMs;

    // Written by start on the main thread only.
    bool m_ignore = false;
    bool m_stop = false;  // guarded by m_lock
    std::condition_variable m_wake;
    std::thread m_thread;          // main thread only
    corekit::HttpCancel m_cancel;  // ends the poll thread's request on stop

    std::mutex m_lock;  // guards everything below and m_stop
    bool m_hasStatus = false;
    std::string m_gameId;
    Record m_status;
};
