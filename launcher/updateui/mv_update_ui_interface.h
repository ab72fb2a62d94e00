#pragma once

// The update-window plug-in's one export and its inner interfaces. The
// platform core loads the plug-in, calls MORVA::UI::createUpdateUIController
// and drives the controller (mv_update_ui.h); the status window calls back
// through IMVUpdateStatusDelegate.
//
// Threads: every operation on the Qt main thread, inside a running
// application.

#include <memory>

#include "outside/mvcore/mv_update_ui.h"

#define MVUPDATEUI_EXPORT __attribute__((visibility("default")))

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
