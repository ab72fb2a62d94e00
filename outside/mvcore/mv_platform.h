#pragma once

// Our stand-in for the outside platform core MVCore: it loads the
// launcher's window plug-ins from the program's folder and drives them.
//
//   initialize()    dlopen of each plug-in file of kWindowPluginFiles in the
//                   folder of the running program (never a search path),
//                   then its entry kCreateWindowPluginSymbol; false (logged
//                   to the standard error) when a file or its entry is
//                   missing. Calling it again while initialised does nothing.
//   start()         start() of every plug-in, in load order (a plug-in shows
//                   its window there); false at the first that fails.
//   stop()          stop() of every started plug-in, in reverse order.
//   unInitialize()  destroys the plug-ins and closes their files (opened
//                   RTLD_NODELETE: their code stays mapped, since the
//                   browser engine keeps reading what the main window
//                   registered with it).
//
// A plug-in file that exports MORVA::UI::createMainUIController (see
// mv_main_ui.h) is the main window: initialize makes its controller and
// hands it the delegate that the delegate factory makes (none when no
// factory was set), start shows the window. Other files are window plug-ins
// of kCreateWindowPluginSymbol.
//
// The update plug-in kUpdatePluginFile, when it lies beside the program, is
// loaded by initialize too (a file that does not load, or lacks
// MORVA::UI::createUpdateUIController of mv_update_ui.h, fails initialize;
// a missing file is noted on the standard error and leaves the launcher
// without update offers). Each kShowCheckUpdate then shows its offer
// (showUpdateAlert); one arriving while the offer is open is dropped, so the
// user never sees two offers stacked.
//
// Events: the launcher's one event bus, the common library's MVEventBus,
// owned here from construction to destruction and handed out by
// platformEventBus(); the core's own listener (kShowCheckUpdate) is on it
// with everybody else's. Listeners are kept until unInitialize, which
// disconnects every one of them. Events posted before and run after it find
// no listener.
//
// This library sits above the launcher's common library (it includes the
// bus from there); the common library never includes this one.
//
// Threads: the Qt main thread (checked), inside a running event loop for
// start. platformEventBus may be called from any thread, and the bus itself
// may be used from any thread (its own rules, mv_event_bus.h).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/common/mv_event_bus.h"
#include "outside/mvcore/mv_main_ui.h"
#include "outside/mvcore/mv_update_ui.h"
#include "platform/threads/run_on.h"

#define MVCORE_API __attribute__((visibility("default")))

namespace MORVA {
namespace Core {

// What a window plug-in offers the platform core.
class IMVWindowPlugin {
public:
    virtual ~IMVWindowPlugin() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
};

// The entry every plug-in file exports with C linkage: a new plug-in,
// owned by the caller, or null.
using CreateWindowPluginFunction = IMVWindowPlugin* (*)();
constexpr const char* kCreateWindowPluginSymbol = "MVCreateWindowPlugin";
// The plug-in files, in load order.
constexpr const char* kWindowPluginFiles[] = {"libMVMainUI.so"};
// The update-window plug-in's file, loaded after the window plug-ins.
constexpr const char* kUpdatePluginFile = "libMVUpdateUI.so";

class MVCORE_API MVPlatform {
public:
    static std::shared_ptr<MVPlatform> getInstance();

    virtual ~MVPlatform();
    MVPlatform(const MVPlatform&) = delete;
    MVPlatform& operator=(const MVPlatform&) = delete;

    virtual bool initialize();
    virtual bool start();
    virtual void stop();
    virtual void unInitialize();

    // Makes the delegate of the main window's controller; set by the
    // launcher before initialize.
    using DelegateFactory =
        std::function<std::shared_ptr<IMVMainUIDelegate>(std::weak_ptr<IMVMainUIController> controller)>;
    void setDelegateFactory(DelegateFactory factory);
    // The main window's controller; null before initialize or without one.
    std::shared_ptr<IMVMainUIController> mainUIController() const { return m_controller; }
    // The update plug-in's controller; null before initialize or without
    // the plug-in.
    std::shared_ptr<IMVUpdateUIController> updateUIController() const { return m_updateController; }

    // The launcher's event bus; the same bus for the core's whole life.
    std::shared_ptr<Common::MVEventBus> platformEventBus() const { return m_eventBus; }

protected:
    MVPlatform();

private:
    struct Plugin;
    bool loadMainUI(void* library, const std::string& path);
    bool loadUpdateUI(const std::string& folder);
    void showUpdateOffer();

    std::vector<Plugin> m_plugins;
    bool m_initialized = false;
    DelegateFactory m_delegateFactory;
    // Owned here; both go before their library is unloaded.
    std::shared_ptr<IMVMainUIController> m_controller;
    std::shared_ptr<IMVMainUIDelegate> m_delegate;
    void* m_mainUILibrary = nullptr;
    bool m_mainUIShown = false;
    // Owned here; it goes before its library is unloaded.
    std::shared_ptr<IMVUpdateUIController> m_updateController;
    void* m_updateUILibrary = nullptr;
    // True while showUpdateAlert runs its modal loop.
    bool m_updateOfferOpen = false;
    // Never replaced, so any thread may read the pointer while the main
    // thread unInitializes: a post only hands its event to the main thread,
    // where firing and removing the listeners take the bus's lock in turn.
    const std::shared_ptr<Common::MVEventBus> m_eventBus;
    // initialize, start, stop, unInitialize and the delegate factory.
    morva::platform::ThreadChecker m_mainThread{morva::platform::ThreadChecker::kBindOnFirstUse};
};

}  // namespace Core
}  // namespace MORVA
