#pragma once

// The road from the real launcher: the testbed's services without the
// stand-in, the launcher's service settings (cfvault.config) pointing at
// them, the launcher program MORVA on the road's display with a tray host
// (ours when the display has none), and a user's hand at the page: the
// account and ticket typed into the sign-in form and its button clicked,
// then "启动游戏" of the first game. The player the launcher starts must
// hold none of the launcher's descriptors but its standard streams and the
// hand-off block (inherited_descriptors.h; "FAILED in Launcher:
// descriptors: ..." names the others), and is then watched as on the
// stand-in's road; after its exit the page must show the
// game finished; the page's sign-out button signs the user out and the
// page shows the sign-in form again; the tray menu's exit entry ends the
// launcher, and its exit code must be 0: "launcher road ok in N s", or
// "FAILED in Launcher: <step>: ..." (or the player's state) otherwise.
//
// No file of the private folders may hold the ticket, session key or
// launch token in any form (secret_scan.h) while the user is signed in
// (read once the game has ended), after the sign-out and after the
// launcher's exit: "FAILED in Launcher: files <when>: ..." names each
// file, secret and form found. Before the launcher starts, its browser
// profile holds a disk-cache entry and a cookie file with them, as an
// earlier launcher left them: they must be gone too.
//
// Each launcher step is printed with its time since the road's start.
// Page elements are found where the page drew them: its buttons and its
// fields have flat fills of their own, looked for in the window's picture
// (window_picture.h); the tray menu's exit entry is the lower of its two
// entries. Every step waits on what the launcher shows or writes in its
// log, never on the clock alone; each has a limit.
//
// The ticket, session key and launch token stay in this object; the
// launcher's log must not hold them either.
//
// Threads: the road runner's thread.

#include "tests/peers/testbed/launcher_stand_in.h"
#include "tests/peers/testbed/player_starter.h"
#include "tests/peers/testbed/player_windows.h"
#include "tests/peers/testbed/road_script.h"
#include "tests/peers/testbed/tray_host.h"

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace testbed {

// The first game our front end lists, the one the road plays: the game the
// testbed serves.
constexpr const char* kLauncherGameId = kRoadGameId;

class LauncherRoad : public PlayerStarter {
public:
    explicit LauncherRoad(const RoadScript& script) : m_script(script) {}
    ~LauncherRoad() override { cleanUp(); }
    LauncherRoad(const LauncherRoad&) = delete;
    LauncherRoad& operator=(const LauncherRoad&) = delete;

    pid_t start(TestbedServices& services, const std::string& playerPath, const std::string& display,
                const RoadPrinter& print, std::string& why) override;
    bool failedInSetUp() const override { return m_setUpFailed; }
    bool playerEnded(pid_t pid, int& status) override;
    int endPlayer(pid_t pid) override;
    std::string finish(const RoadPrinter& print) override;
    std::string logFolder() const override { return m_home.logFolder(); }
    std::string playerOutputFile() const override { return m_home.home() + "/launcher.out"; }
    std::vector<std::string> secrets() const override { return {m_ticket, m_sessionKey, m_launchToken}; }
    void cleanUp() override;
    const char* okText() const override { return "launcher road ok"; }
    int64_t clickedWallMs() const override { return m_clickedWallMs; }

private:
    // The launcher's log lines so far (its log folder, all files).
    std::vector<std::string> launcherLog() const;
    // The first log line holding `part`, "" when none.
    std::string logLine(const std::string& part) const;
    // Waits up to limitMs for `ready`, polling; false on the limit or when
    // the launcher ended meanwhile (m_launcherEnded says which).
    template <typename Ready>
    bool waitFor(int limitMs, Ready ready);
    bool launcherRunning();
    // The main window, when shown.
    bool mainWindow(PlayerWindow& out);
    // The fills of `rgb` in the main window's picture now.
    std::vector<PictureBox> fills(uint32_t rgb, int minWidth, int minHeight);
    bool clickInMain(const PictureBox& box);
    void screenshot(const char* name);
    std::string stepFailure(const std::string& step, const std::string& what);
    // Reads every file of the private folders for the ticket, session key
    // and launch token (secret_scan.h); prints the step and returns "" when
    // none is there, else the step's failure naming each find.
    std::string scanFiles(const std::string& when);
    // The last lines of the launcher's output, printed.
    void tailOutput(const RoadPrinter& print) const;

    const RoadScript m_script;
    RoadPrinter m_print;     // the road's, while start() or finish() runs
    LauncherStandIn m_home;  // the private folders and the player's settings; it signs nobody in
    std::unique_ptr<PlayerWindows> m_windows;
    std::unique_ptr<TrayHost> m_tray;
    std::string m_launcherPath;
    pid_t m_launcher = -1;
    int m_launcherStatus = -1;  // waitpid's, once collected
    bool m_launcherEnded = false;
    int m_playerFd = -1;  // pidfd of the player the launcher started
    pid_t m_player = -1;
    int64_t m_clickedWallMs = -1;  // 启动游戏 clicked, ms since 1970
    bool m_setUpFailed = true;
    std::string m_ticket;
    std::string m_sessionKey;
    std::string m_launchToken;
    std::string m_openId;
    std::string m_userId;
    int64_t m_playerGoneUs = 0;  // when its pidfd said it ended
    int64_t m_lastLogReadUs = 0;
};

// The road of the real launcher; exit codes as runRoad's.
int runLauncherRoad(const RoadScript& script, std::FILE* out);

}  // namespace testbed
