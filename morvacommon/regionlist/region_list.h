#pragma once

// The candidate regions of the game being launched: for each its zone id,
// display name and relay-proxy address, pulled from the service web API on a
// thread of the list's own.
//
// Request: GET <api base>/schedule/api/v1/proxy/for/zone?gameid=<id>
// &client_version=<version>, both values percent-encoded. Answer: a JSON
// object {"code": 0, "msg": "...", "zones": [{"name", "zoneId", "proxy"}]};
// `code` is a JSON integer or a string of decimal digits, anything else is a
// malformed answer. `proxy` is "host:port" (port 1..65535) or a bare host,
// which takes kDefaultProxyPort; an element whose proxy is neither is
// skipped and logged.
//
// A pull makes up to kMaxAttempts requests. A transport error or a refused
// answer is followed by a pause that doubles from Pacing::firstPauseMs up to
// Pacing::maxPauseMs (steady clock); stopRefresh cuts both the pause and a
// request in flight short. An accepted answer replaces the list, even when
// every element was skipped, and ends the pull; a refused one leaves the
// list as it was.
//
// The first pull of this object ends when an answer is accepted, when the
// attempts are used up or when stopRefresh ends it; firstPullEnded() then
// stays true for the life of the object, and callWhenFirstPullEnded tells a
// waiter once. A later pull (refresh after stopRefresh) only replaces the
// list when it succeeds.
//
// Threads: setGameId, refresh and stopRefresh on the main thread (refresh
// and stopRefresh are serialised by a lock of their own); getRegionList,
// firstPullEnded and callWhenFirstPullEnded from any thread.
// toRefreshRegionList is emitted on the refresh thread after a successful
// pull. The object must not be destroyed while its thread runs: the shutdown
// calls stopRefresh first (the destructor does it too, as a last resort).

#include "morvacommon/setting/singleton.h"
#include "outside/corekit/http.h"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

struct RegionEntry {
    std::string zoneId;
    std::string name;
    std::string proxyIp;
    int proxyPort = 0;
};

class RegionList : public QObject, public Singleton<RegionList> {
    Q_OBJECT
    friend Singleton<RegionList>;

public:
    // Where a pull takes what it needs; each empty member takes the process
    // default (Settings::getApiService, Version::getVersionNumber, the cloud
    // configuration manager's global pull). All are called on the refresh
    // thread, at the start of each pull.
    struct Sources {
        std::function<std::string()> baseUrl;         // "http://host:port", no final "/"
        std::function<std::string()> clientVersion;   // "major.minor.type.build"
        std::function<bool()> pullGlobalCloudConfig;  // false: logged, the pull goes on
    };
    struct Pacing {
        int firstPauseMs = 500;    // after the first failed attempt
        int maxPauseMs = 30000;    // the pause doubles up to this
        int connectTimeoutS = 2;   // per request
        int requestTimeoutS = 10;  // per request, whole transfer
    };

    static constexpr int kMaxAttempts = 999;
    static constexpr int kDefaultProxyPort = 20007;
    static constexpr const char* kZonePath = "/schedule/api/v1/proxy/for/zone";
    // The most waiters callWhenFirstPullEnded holds; a later one is refused.
    static constexpr size_t kMaxWaiters = 64;

    // The process uses Singleton<RegionList>::instance() with the defaults;
    // tests build their own pointed at a fake and with short pauses.
    RegionList();
    RegionList(Sources sources, Pacing pacing);
    ~RegionList() override;
    RegionList(const RegionList&) = delete;
    RegionList& operator=(const RegionList&) = delete;

    // The game whose regions later pulls ask for. Call before refresh.
    void setGameId(const std::string& gameId);
    // Starts a pull when no thread is held: only the first call after
    // construction or after stopRefresh starts one; a call while a pull
    // runs or after it ended does nothing.
    void refresh();
    // Ends the pull (its pause or request in flight is cut short), joins the
    // thread and lets the next refresh pull again. Returns once the thread
    // has ended; without a thread it does nothing.
    void stopRefresh();

    // A copy of the list, taken under its lock; empty until a pull succeeds.
    std::list<RegionEntry> getRegionList();

    // True once the first pull has ended (accepted answer, attempts used up
    // or stopped), whatever it brought.
    bool firstPullEnded() const;
    // Calls `callback` once, on the receiver's thread through its event loop,
    // after the first pull has ended: queued at once when it already has,
    // else when it ends. Nothing is called when the receiver is gone by then.
    // False (and nothing will be called) for a null receiver or callback, or
    // when kMaxWaiters callbacks are already waiting.
    bool callWhenFirstPullEnded(QObject* receiver, std::function<void()> callback);

    // Parses one answer into the list; true when it was accepted. Exposed
    // for the fuzzer and the tests; the refresh thread calls it.
    bool parseRegionJson(const QByteArray& answer);

    // The request URL for a base, game id and client version.
    static std::string zoneUrl(const std::string& baseUrl, const std::string& gameId,
                               const std::string& clientVersion);

signals:
    void toRefreshRegionList();
    // Emitted once, on the refresh thread, when the first pull ends; the
    // waiters of callWhenFirstPullEnded are queued connections to it.
    void toFirstPullEnded();

private:
    void refreshTh();
    // Waits up to pauseMs or until a stop; false when stopped.
    bool pause(int pauseMs);
    void endFirstPull();

    const Sources m_sources;
    const Pacing m_pacing;

    std::string m_gameId;             // main thread; read by the refresh thread it starts
    std::atomic<bool> m_stop{false};  // set while a stop is under way
    std::mutex m_threadMutex;         // guards starting and stopping m_refreshThread
    std::thread m_refreshThread;      // main thread only, under m_threadMutex
    corekit::HttpCancel m_cancel;     // ends the request in flight on stop
    std::mutex m_pauseMutex;          // with m_wake, lets stop cut a pause short
    std::condition_variable m_wake;

    std::mutex m_listMutex;  // guards m_regions
    std::list<RegionEntry> m_regions;

    mutable std::mutex m_waitMutex;  // guards m_firstPullEnded and m_waiters
    bool m_firstPullEnded = false;
    size_t m_waiters = 0;  // callbacks registered before the first pull ended
};
