#pragma once

// The player process from main to its exit code.
//
//   initialize()    single-instance guard (a second player stops here, having
//                   changed nothing), the compatibility variable on a machine
//                   with a battery, the graphics preload, libcurl, and the
//                   pointer-speed marker; false stops the program.
//   run()           the Qt application, the module start-up, the UI state
//                   machine and its event loop; the event loop's result, or
//                   -1 when the modules or the state manager fail.
//   uninitialize()  the module shutdown and the environment's, undoing only
//                   what the start-up did; main calls it in every case.
//
// A run with "test:uri" set is driven by a test harness: the test agent
// connects before the state machine starts, reports ClientStarted once its
// link is open, and after the event loop ClientExited, then uploads the log
// and the result picture and closes the link.
//
// Module start-up order: version record, crash client, configuration
// storage, settings, web API base, server time base, game id, reporting
// (unless "log:disable_report"), DebugHelper with its log hook, dump
// uploader, events 20100 and 24500, the screen list, the event registry, the
// feedback worker, the maintenance poller. Shutdown: the leave-queue
// requests still running (at most kQueueExitWaitMs + kQueueExitCancelWaitMs,
// then abandoned), poller, feedback worker, event 20101, dump uploader,
// DebugHelper, reporting, crash client; libcurl last, and only when no
// transfer of ours may still run.
//
// Pointer-speed marker: the crash client's marker file. Found at start, the
// last run ended without its shutdown: the speed saved beside it ("Control
// Panel/Mouse", value "MouseSensitivity", 1..20) is put back. Missing, it is
// made and the current speed saved. A clean shutdown deletes it.
//
// COM and Media Foundation have no counterpart on this platform: their
// steps do nothing. The state machine starts from inside the event loop, so
// a run that ends while the first state is still entering (a modal page in
// its Enter) still ends the loop.
//
// Threads: the main thread only.

#include "player/mvgame/morva_services.h"

#include <QApplication>

#include <cstdint>
#include <memory>
#include <string>

class ScopedGameManagerServices;
class TestAuto;

class MorvaApplication {
public:
    MorvaApplication(int& argc, char** argv, MorvaServices services = MorvaServices::product());
    ~MorvaApplication();
    MorvaApplication(const MorvaApplication&) = delete;
    MorvaApplication& operator=(const MorvaApplication&) = delete;

    bool initialize();
    int run();
    void uninitialize();

    // The service's time in ms from the server-time path; 0 when it cannot
    // be had, and for a time whose nanoseconds do not fit 64 bits.
    int64_t async_timebase();
    // The "i"/"id" option's value, "" when absent.
    std::string cmdline_parse_game_id();
    void dump_screen();

    bool shimCompat() const { return m_shimCompat; }

    static constexpr const char* kServerTimePath = "/configuration/api/v1/get/server/time";
    static constexpr const char* kCompatVariable = "SHIM_MCCOMPAT";
    static constexpr const char* kCompatValue = "0x800000000";
    // The pointer speed saved beside the marker.
    static std::string mouseSettingsPath();

private:
    // With "test:uri" set: the test agent, started on the process's command
    // line; null otherwise.
    TestAuto* startTestAgent();
    bool app_env_init();
    void app_env_uninit();
    bool app_module_init();
    void app_module_uninit();
    void detect_and_init_mouse_sensitive();
    void uninit_mouse_sensitive_config();

    int& m_argc;
    char** m_argv;
    MorvaServices m_services;
    std::unique_ptr<QApplication> m_app;
    bool m_shimCompat = false;
    bool m_singleInstance = false;
    bool m_envStarted = false;
    // A leave-queue request did not end when cancelled: libcurl stays up.
    bool m_transfersLeft = false;
    bool m_markerChecked = false;
    // How far app_module_init came, so the shutdown undoes only that.
    enum ModuleStep { kNone, kCrashClient, kSettings, kReporting, kDebug, kEvents, kWorkers };
    ModuleStep m_moduleStep = kNone;
    bool m_reportOn = false;
    // The player's entries in the game session driver's services, for the
    // life of the modules.
    std::unique_ptr<ScopedGameManagerServices> m_gameServices;
};
