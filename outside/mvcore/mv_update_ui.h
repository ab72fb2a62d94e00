#pragma once

// The contract between the platform core and the update-window plug-in
// libMVUpdateUI.so. The plug-in exports MORVA::UI::createUpdateUIController;
// the platform core finds it by its linker name
// (kCreateUpdateUIControllerSymbol), owns the controller through the
// returned pointer and calls showUpdateAlert when an update check found an
// offer (the event kShowCheckUpdate of mv_main_ui.h).
//
// Threads: every operation on the Qt main thread, inside a running
// application. showUpdateAlert and runUpdate run a modal loop and return
// when their windows have closed.

#include <memory>

// The platform core's side; the plug-in never calls it.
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

namespace MORVA {
namespace UI {
using CreateUpdateUIControllerFunction = std::shared_ptr<IMVUpdateUIController> (*)();
// The linker name of MORVA::UI::createUpdateUIController().
constexpr const char* kCreateUpdateUIControllerSymbol = "_ZN5MORVA2UI24createUpdateUIControllerEv";
}  // namespace UI
}  // namespace MORVA
