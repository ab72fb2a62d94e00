#pragma once

// The update-window plug-in's interfaces and its one export. The platform
// core loads the plug-in, calls MORVA::UI::createUpdateUIController and
// drives the controller; the status window calls back through
// IMVUpdateStatusDelegate.
//
// Threads: every operation on the Qt main thread, inside a running
// application.

#include <memory>

#define MVUPDATEUI_EXPORT __attribute__((visibility("default")))

// The platform core's side; this plug-in never calls it.
class IMVUpdateUIDelegate {
public:
    virtual ~IMVUpdateUIDelegate() = default;
};

class IMVUpdateUIController {
public:
    virtual ~IMVUpdateUIController() = default;
    // The offer of the newer version; "更新" downloads and waits for
    // "安装并重启".
    virtual void showUpdateAlert() = 0;
    // Downloads and installs without asking.
    virtual void runUpdate() = 0;
    // Tells the user the running version is the latest (one window, reused).
    virtual void showLatestVersion() = 0;
    virtual void setDelegate(std::weak_ptr<IMVUpdateUIDelegate> delegate) = 0;
};

class IMVUpdateStatusDelegate {
public:
    virtual ~IMVUpdateStatusDelegate() = default;
    // 0 the installer started; -1 the package failed its checks or the
    // installer could not be copied; 4 the installer is missing; 5 the
    // system refused to start it.
    virtual int installPackage() = 0;
};

class IMVUpdateStatusUIDelegate {
public:
    virtual ~IMVUpdateStatusUIDelegate() = default;
    virtual void setDelegate(std::weak_ptr<IMVUpdateStatusDelegate> delegate) = 0;
};

namespace MORVA {
namespace UI {

MVUPDATEUI_EXPORT std::shared_ptr<IMVUpdateUIController> createUpdateUIController();

}  // namespace UI
}  // namespace MORVA
