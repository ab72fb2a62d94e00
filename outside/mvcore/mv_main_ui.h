#pragma once

// The contract between the platform core and the main-window plug-in
// libMVMainUI.so. The plug-in exports MORVA::UI::createMainUIController;
// the platform core finds it by its linker name (kCreateMainUIControllerSymbol),
// owns the controller through the returned pointer and hands it a delegate
// that the plug-in only holds weakly.
//
// Threads: every operation of both interfaces on the Qt main thread.

#include <memory>
#include <string>

namespace MORVA {
namespace Common {
class MVVariant;
}  // namespace Common
}  // namespace MORVA

// The int of updateGameStatus.
enum MVGameStatus : int { kGameStatusStart = 1, kGameStatusPlay = 2, kGameStatusFinish = 3 };

// What the plug-in reports: one call per page request. Every text is UTF-8
// and passed on as the page gave it.
class IMVMainUIDelegate {
public:
    virtual ~IMVMainUIDelegate() = default;
    // Unused by the plug-in; kept so the slots after it keep their places.
    virtual void reserved() {}
    // True when the sign-out went through.
    virtual bool signOut() = 0;
    virtual void launchGame(const std::string& gameId, const std::string& gameName, const std::string& zone,
                            const std::string& signature) = 0;
    virtual void showFeedback() = 0;
    virtual void onShowAbout() = 0;
    virtual void checkForUpdate() = 0;
    // `token` is the new launch token.
    virtual void userCodeLoginSuccess(const std::string& openId, const std::string& userId,
                                      const std::string& token, const std::string& sessionKey) = 0;
    virtual void showErrorCode(long code, long subCode, long extra) = 0;
};

// The game information is a JSON object with the string members "game_id"
// and "game_name".
class IMVMainUIController {
public:
    virtual ~IMVMainUIController() = default;
    virtual void setDelegate(std::weak_ptr<IMVMainUIDelegate> delegate) = 0;
    virtual void showMainWindow() = 0;
    virtual void updateGameStatus(int status, const std::shared_ptr<MORVA::Common::MVVariant>& gameInfo) = 0;
    virtual void notifyUserSignOut() = 0;
    virtual void showGameRunningAlert(const std::shared_ptr<MORVA::Common::MVVariant>& gameInfo) = 0;
};

namespace MORVA {
namespace UI {
using CreateMainUIControllerFunction = std::shared_ptr<IMVMainUIController> (*)();
// The linker name of MORVA::UI::createMainUIController().
constexpr const char* kCreateMainUIControllerSymbol = "_ZN5MORVA2UI22createMainUIControllerEv";
}  // namespace UI

namespace Core {
// Events of the platform core's bus (MVPlatform::platformEventBus).
namespace MVPlatformEvent {
// The main window was shown for the first time.
constexpr const char* kMainWindowLoadDone = "kMainWindowLoadDone";
// The about window found an update: show the offer.
constexpr const char* kShowCheckUpdate = "kShowCheckUpdate";
}  // namespace MVPlatformEvent
}  // namespace Core
}  // namespace MORVA
