#pragma once

// The player's settings: a per-user settings store joined with overrides
// read once at start-up from the configuration storage (ConfigVault).
//
// The store is a QSettings file in INI form,
// "$XDG_CONFIG_HOME/<organization>/<application>.ini" (XDG_CONFIG_HOME
// defaults to "~/.config"; a "\" in the organization separates folders, so
// "Norvane\Morva" and "MorvaCG" give "Norvane/Morva/MorvaCG.ini"), with the
// groups "client", "video", "env_check", "net_test_<n>" and the sign-in
// library's "zkauth". Every write is flushed to the file at once, so nothing
// is lost when the process ends without destroying the store.
//
// Endpoints (getApiService, getScheduleApi, getWebApi): a non-empty override
// wins; else the region override "PRE" or "TEST" (any case) gives the test
// base URL; else the store's "client" value with the production base URL as
// its default; without a store "". The stored "client"/"region" never
// switches to the test hosts. The production and test base URLs are
// settings of the configuration storage (kProductionBaseKeys and
// kTestBaseKeys below) with the built-in defaults of settings.cpp.
//
// State: unconfigured after construction (no store; texts empty, ints 0,
// bools false); init() configures it once. Without a store every store
// reader gives its default and every writer does nothing; the override
// getters still answer.
//
// Threads: any thread. One lock guards the fields and every open-group /
// read-or-write / close-group sequence on the shared store, so the test
// agent's setAutoTestParams and the schedule thread's reads never interleave.
// The process uses the one object of Singleton<Settings>; tests build their
// own.

#include "morvacommon/setting/singleton.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class QSettings;

class Settings : public Singleton<Settings> {
    friend Singleton<Settings>;

public:
    Settings();
    virtual ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Opens the store and reads the overrides of the configuration storage.
    // False, without a log line, when a name is empty, the storage is not
    // available or the store cannot be opened; the caller ends the start-up.
    // Runs once: a later call returns true and changes nothing.
    bool init(const std::string& organization, const std::string& application);

    QString getApiService();
    QString getScheduleApi();
    QString getWebApi();

    // The region override when set, else "client"/"region".
    QString getRegion();
    // Writes "client"/"region" only while no region override is set.
    void setRegion(const QString& region);

    QString getCgsIp();
    QString getProxyIp();
    QString getGpu();
    int getProxyPort();

    // The seven "video" values (codec 1, 1920 x 1080, 60 fps, mode 1, crf 22,
    // 32000000 bit/s by default), then a "game:fps" above 0 replaces the
    // frame rate and "game:width" with "game:height", both above 0, replace
    // the size. Without a store nothing is written. Null pointers are skipped.
    void getVideoConfig(int* codec, int* width, int* height, int* fps, int* mode, int* crf, int* bitrate);

    bool getIgnoreDpi();
    bool getIgnoreDwm();
    bool getIgnoreNetwork();
    void setIgnoreDpi(bool ignore);
    void setIgnoreNetwork(bool ignore);
    void setIgnoreResolution(bool ignore);
    // "env_check"/key as int or text.
    void setEnvCheckValue(const std::string& key, int value);
    void setEnvCheckString(const std::string& key, const std::string& value);
    // out = group/key as text ("" when absent or without a store).
    void getStringValue(const std::string& group, const std::string& key, std::string& out);

    // Group "net_test_<index>": "time" (time_ms at the write), the machine's
    // network region, provider, address and type, the tested region, latency,
    // download and upload.
    void setNetTestResult(int index, const std::string& netRegion, const std::string& netProvider,
                          const std::string& netIp, int netType, const std::string& region, int64_t latency,
                          int64_t download, int64_t upload);
    // False (logging "settings do not contain group net_test_<index>") when
    // the group is missing, outputs untouched; else fills every non-null
    // output, absent keys giving 0 or "".
    bool getLastNetTestResult(int index, int64_t* time, std::string* netRegion, std::string* netProvider,
                              std::string* netIp, int* netType, std::string* region, int64_t* latency,
                              int64_t* download, int64_t* upload);
    // Removes the group "net_test" and every top-level group whose name
    // begins with "net_test_".
    void clearNetTestResults();

    bool isReportDisabled();
    bool isSaveCursorImgEnabled();
    bool isCursorLogEnabled();
    bool isDumpAudioInEnabled();

    // From the test agent's game-begin message. Honoured only when this run
    // has the test agent's automatic mode on ("debug:auto"), since it
    // switches the game server, proxy and hosts; otherwise ignored with one
    // log line. A non-empty region, cgsIp or gpu replaces its field; a proxy
    // address with exactly one ':' is trimmed and split into address and port
    // (0 when not a number); fps above 0 replaces the frame rate.
    void setAutoTestParams(const QString& region, const QString& cgsIp, const QString& proxyAddress,
                           const QString& gpu, int fps);

    // Keys of the configuration storage that replace the built-in base URLs
    // (production: the stores' defaults; test: the region switch's targets).
    static constexpr const char* kProductionBaseKeys[3] = {
        "setting:api_service_base", "setting:schedule_api_base", "setting:web_api_base"};
    static constexpr const char* kTestBaseKeys[3] = {
        "setting:test_api_service_base", "setting:test_schedule_api_base", "setting:test_web_api_base"};

private:
    enum Endpoint { kApiService = 0, kScheduleApi = 1, kWebApi = 2 };
    QString endpoint(Endpoint which, const QString& override);
    bool isTestRegionLocked() const;

    std::mutex m_lock;             // guards everything below and every use of m_store
    QSettings* m_store = nullptr;  // set by init; left to the end of the process
    bool m_reportDisabled = false;
    bool m_saveCursorImgEnabled = false;
    bool m_cursorLogEnabled = false;
    bool m_dumpAudioInEnabled = false;
    bool m_autoTestEnabled = false;
    QString m_scheduleApiOverride;
    QString m_webApiOverride;
    QString m_regionOverride;
    QString m_cgsIp;
    QString m_proxyIp;
    QString m_gpu;
    int m_proxyPort = 0;
    int m_fps = 0;
    int m_width = 0;
    int m_height = 0;
    QString m_productionBase[3];
    QString m_testBase[3];
};
