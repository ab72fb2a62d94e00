#pragma once

// What the platform core does for the main window's page (the delegate the
// main-window plug-in calls):
//
//   userCodeLoginSuccess  stores the open id, user id, launch token and
//                         session key in the user data and tells the
//                         analytics client the user id
//   signOut               clears the launch token and session key; true
//   launchGame            starts the player: <player> -i <id> -n <name>
//                         [-z <zone>] [-m <signature>] -s 3, descriptor 3
//                         a hand-off block with the session key, user id,
//                         open id, launch token and pay channel, and besides
//                         it only the launcher's standard streams; every page
//                         text is one argv entry (no shell). The game information
//                         {game_id, game_name} goes to the controller as
//                         status 1 (start) once the player runs and 3
//                         (finish) when it has ended. One player at a time:
//                         a second launch while one runs shows the
//                         running-game alert instead.
//   checkForUpdate        the update manager's check (also run, not as the
//                         user's, once the main window was first shown);
//                         an offer posts kShowCheckUpdate
//   others                logged.
//
// The player's path is <program folder>/mvgame unless set. No text of the
// token or the session key reaches a log line.
//
// Threads: main thread (the exit is watched with a socket notifier there).

#include <sys/types.h>

#include <memory>
#include <string>

#include "outside/mvcore/mv_main_ui.h"
#include "platform/threads/run_on.h"

class QSocketNotifier;

namespace MORVA {

class MVCoreDelegate : public IMVMainUIDelegate {
public:
    explicit MVCoreDelegate(std::weak_ptr<IMVMainUIController> controller);
    ~MVCoreDelegate() override;

    // The player program to start.
    void setPlayerPath(std::string path) { m_playerPath = std::move(path); }
    const std::string& playerPath() const { return m_playerPath; }
    // The process id of the running player, 0 when none.
    pid_t playerPid() const { return m_pid; }

    bool signOut() override;
    void launchGame(const std::string& gameId, const std::string& gameName, const std::string& zone,
                    const std::string& signature) override;
    void showFeedback() override;
    void onShowAbout() override;
    void checkForUpdate() override;
    void userCodeLoginSuccess(const std::string& openId, const std::string& userId, const std::string& token,
                              const std::string& sessionKey) override;
    void showErrorCode(long code, long subCode, long extra) override;

    void runUpdateCheck(bool userAsked);

private:
    void onPlayerExit();

    morva::platform::ThreadChecker m_mainThread;  // the constructing one
    std::weak_ptr<IMVMainUIController> m_controller;
    std::string m_playerPath;
    pid_t m_pid = 0;
    int m_pidFd = -1;
    QSocketNotifier* m_exitNotifier = nullptr;
    std::string m_gameId;
    std::string m_gameName;
};

}  // namespace MORVA
