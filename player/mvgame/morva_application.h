#pragma once

// The player process: its start-up, module set-up and end.
//
//   initialize()       single-instance guard, then the graphics preload and
//                      the network library; false: another player runs.
//   app_module_init()  version record, crash hooks, settings, the web API
//                      base, the game session's sound output; false ends
//                      the start-up.
//   run()              the UI flow; returns the process exit code.
//   ~MorvaApplication  module end, the preload joined, the guard released.
//
// The UI state manager is not part of this program yet: run() takes the
// road of a state manager that cannot be built (start-up stamped, reported
// as failed) and returns.
//
// Threads: the main thread only.

#include <QApplication>

#include <memory>

class ScopedGameManagerServices;

class MorvaApplication : public QApplication {
    Q_OBJECT

public:
    MorvaApplication(int& argc, char** argv);
    ~MorvaApplication() override;

    bool initialize();
    int run();

private:
    bool app_module_init();
    void app_module_uninit();

    bool m_curlStarted = false;
    bool m_modulesStarted = false;
    // The player's entries in the game session driver's services, for the
    // life of the modules.
    std::unique_ptr<ScopedGameManagerServices> m_gameServices;
};
