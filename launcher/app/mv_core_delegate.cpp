/*
 * Carries out what the main window's page asks for, on the main thread: it keeps the sign-in
 * values in the shared user data, starts the player as a child process and watches for its end.
 * launchGame records the process id, a descriptor for the process and the game, and sets a
 * notifier on that descriptor. When the player ends, the notifier leads to onPlayerExit, which
 * reaps the child and clears the process id so that another launch can go ahead. The controller is
 * held weakly, so it is told of changes only while it still exists.
 */
#include "launcher/app/mv_core_delegate.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <vector>

#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_feedback_manager.h"
#include "launcher/base/mv_sdk_manager.h"
#include "launcher/base/mv_update_manager.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_variant.h"
#include "outside/mvcore/mv_platform.h"
#include "platform/handoff/security_data.h"
#include "platform/process/child_spawn.h"

extern char** environ;

namespace MORVA {

using Common::MVLogger;
using Common::MVLogLevel;
using Common::MVSingletonBase;

namespace {

Base::MVUserDataManager& userData() { return MVSingletonBase<Base::MVUserDataManager>::getInstance(); }

// Builds a new object on each call. The status reports and the running-game alert both use it, so
// the controller meets the same two keys everywhere.
std::shared_ptr<Common::MVVariant> gameInfo(const std::string& id, const std::string& name) {
    auto info = std::make_shared<Common::MVVariant>(Common::MVVariant::value_t::object);
    (*info)["game_id"] = id;
    (*info)["game_name"] = name;
    return info;
}

}  // namespace

// The player is expected beside the launcher: for a launcher at /opt/app/MORVA the path becomes
// /opt/app/mvgame.
MVCoreDelegate::MVCoreDelegate(std::weak_ptr<IMVMainUIController> controller)
    : m_controller(std::move(controller)),
      m_playerPath((Base::MVDirectoryManager::appExecutablePath().parent_path() / "mvgame").string()) {}

MVCoreDelegate::~MVCoreDelegate() {
    // Goes before the descriptor it watches is closed. Its callback holds this object's address,
    // so it must not outlive the object. The pointer is null when no player is being watched, and
    // deleting null does nothing.
    delete m_exitNotifier;
    if (m_pidFd >= 0) ::close(m_pidFd);
    // A player still running goes on by itself; it is not our child to reap
    // after the launcher ends.
}

bool MVCoreDelegate::signOut() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // Only the token and the session key are emptied; the open id and user id stay in the user
    // data. Both are cleared before the controller hears of the sign-out, so a page that reacts at
    // once no longer finds them.
    userData().morvaToken("");
    userData().sessionKey("");
    MVLogger(MVLogLevel::Info).Stream() << "MVCoreDelegate: signed out";
    if (auto controller = m_controller.lock()) controller->notifyUserSignOut();
    return true;
}

void MVCoreDelegate::userCodeLoginSuccess(const std::string& openId, const std::string& userId,
                                          const std::string& token, const std::string& sessionKey) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    userData().openId(openId);
    userData().userId(userId);
    userData().morvaToken(token);
    userData().sessionKey(sessionKey);
    MVSingletonBase<Base::MVSdkManager>::getInstance().updateUserId(userId);
    MVLogger(MVLogLevel::Info).Stream() << "MVCoreDelegate: signed in, user " << userId;
}

void MVCoreDelegate::launchGame(const std::string& gameId, const std::string& gameName,
                                const std::string& zone, const std::string& signature) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    auto controller = m_controller.lock();
    // A nonzero process id is what marks a player as running. The alert names the stored game, not
    // the one just asked for: with game 7 running, a request for game 9 shows game 7.
    if (m_pid != 0) {
        if (controller) controller->showGameRunningAlert(gameInfo(m_gameId, m_gameName));
        return;
    }
    if (gameId.empty() || gameName.empty()) {
        MVLogger(MVLogLevel::Error).Stream() << "MVCoreDelegate: launchGame without a game id or name";
        return;
    }
    // The secrets travel in this block, and the command line carries only a descriptor number,
    // because a process's arguments can be seen in process listings.
    nlohmann::json block = {{"sessionKey", userData().sessionKey()},
                            {"userId", userData().userId()},
                            {"openId", userData().openId()},
                            {"morvaToken", userData().morvaToken()},
                            {"payChannel", MVSingletonBase<Base::MVSdkManager>::getInstance().payChannel()}};
    const int fd = morva::platform::writeSecurityData(block.dump());
    if (fd < 0) {
        MVLogger(MVLogLevel::Error).Stream() << "MVCoreDelegate: the hand-off block could not be made";
        return;
    }
    // The player finds the block under this number, whatever it is here.
    const std::string fdText = std::to_string(morva::platform::ChildDescriptors::childDescriptor(0));
    // For game 7 named Chess, with no zone or signature and descriptor 3, the arguments become:
    // mvgame -i 7 -n Chess -s 3. An empty zone or signature leaves out its option as well as its
    // value.
    std::vector<std::string> args = {m_playerPath, "-i", gameId, "-n", gameName};
    if (!zone.empty()) args.insert(args.end(), {"-z", zone});
    if (!signature.empty()) args.insert(args.end(), {"-m", signature});
    args.insert(args.end(), {"-s", fdText});
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The block alone besides the standard streams: nothing else of the
    // launcher's (its log, the browser engine's sockets and memory) reaches
    // the player.
    const morva::platform::ChildDescriptors handed({fd});
    // The result is itself an error number, 0 on success, so the message below uses it and not
    // errno. The launcher's copy of the block is closed on both outcomes; a started player has its
    // own.
    const int spawned = morva::platform::spawnChild(&pid, m_playerPath.c_str(), argv.data(), environ, handed);
    ::close(fd);
    if (spawned != 0) {
        MVLogger(MVLogLevel::Error).Stream()
            << "MVCoreDelegate: cannot start " << m_playerPath << ": " << std::strerror(spawned);
        return;
    }
    // A process descriptor becomes readable when its process ends, which lets the event loop
    // report the exit without polling. The child has not been waited for yet, so pid still names
    // it even if it has already ended.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) {
        MVLogger(MVLogLevel::Error).Stream()
            << "MVCoreDelegate: cannot watch the player: " << std::strerror(errno);
        ::waitpid(pid, nullptr, WNOHANG);
    }
    m_pid = pid;
    m_pidFd = pidFd;
    m_gameId = gameId;
    m_gameName = gameName;
    MVLogger(MVLogLevel::Info).Stream() << "MVCoreDelegate: player " << pid << " started for game " << gameId;
    if (m_pidFd >= 0) {
        // Has no Qt parent, so this class must delete it: onPlayerExit does so after an exit, the
        // destructor otherwise.
        m_exitNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read);
        QObject::connect(m_exitNotifier, &QSocketNotifier::activated, [this] { onPlayerExit(); });
    }
    // Reported last, when the process id and the game are stored, so a controller that calls back
    // from here finds the player as running.
    if (controller) controller->updateGameStatus(kGameStatusStart, gameInfo(gameId, gameName));
}

void MVCoreDelegate::onPlayerExit() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // A wake after the watch ended is not ours: waitpid(0) would take any
    // child of the launcher (the browser engine's helpers are its children).
    if (m_pid == 0 || m_exitNotifier == nullptr) return;
    int status = 0;
    // WNOHANG keeps the main thread from blocking. If the player has not ended, the call returns 0
    // and everything stays as it is for a later wake.
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return;
    // Off before its descriptor closes, so the event loop never polls the
    // closed number (or another file that takes it) until the deletion.
    m_exitNotifier->setEnabled(false);
    // This method runs inside the notifier's own signal, so deleting the notifier directly would
    // destroy it while it is still in use.
    m_exitNotifier->deleteLater();
    m_exitNotifier = nullptr;
    ::close(m_pidFd);
    m_pidFd = -1;
    // A normal end logs the exit code, and an end by signal logs 128 plus the signal number:
    // SIGKILL, 9, appears as 137.
    MVLogger(MVLogLevel::Info).Stream() << "MVCoreDelegate: player " << m_pid << " ended, status "
                                        << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    // Cleared before the finish report, so a controller that starts the next game from that report
    // is not turned away with the running-game alert.
    m_pid = 0;
    const auto info = gameInfo(m_gameId, m_gameName);
    if (auto controller = m_controller.lock()) controller->updateGameStatus(kGameStatusFinish, info);
}

void MVCoreDelegate::showFeedback() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    MVLogger(MVLogLevel::Info).Stream() << "MVCoreDelegate: feedback asked";
    MVSingletonBase<Base::MVFeedbackManager>::getInstance().navigateToFeedbackPage();
}

void MVCoreDelegate::onShowAbout() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    MVLogger(MVLogLevel::Info).Stream() << "MVCoreDelegate: about shown";
}

void MVCoreDelegate::checkForUpdate() { runUpdateCheck(true); }

void MVCoreDelegate::runUpdateCheck(bool userAsked) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // The result arrives on a worker thread; the offer is shown from the
    // main thread by whoever listens for kShowCheckUpdate.
    MVSingletonBase<Base::MVUpdateManager>::getInstance().checkForUpdateAndInstaller(
        userAsked, [](MVUpdateStatus status) {
            MVLogger(MVLogLevel::Info).Stream()
                << "MVCoreDelegate: update check end " << static_cast<int>(status);
            if (status == UpdateAvailable)
                Core::MVPlatform::getInstance()->platformEventBus()->postEvent(
                    Core::MVPlatformEvent::kShowCheckUpdate);
        });
}

void MVCoreDelegate::showErrorCode(long code, long subCode, long extra) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // The order differs from the parameters: code 5, subCode 7 and extra 2 are logged as 2-5-7.
    MVLogger(MVLogLevel::Info).Stream()
        << "MVCoreDelegate: error code " << extra << "-" << code << "-" << subCode;
}

}  // namespace MORVA
