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
// Events: postEvent queues the named event to the main thread
// (MVAsyncTask::postMainTask); the listeners registered for the name when it
// runs are called in registration order. Listeners are kept until
// unInitialize.
//
// Threads: the Qt main thread, inside a running event loop for start;
// postEvent alone may be called from any thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "outside/mvcore/mv_main_ui.h"
#include "outside/mvcore/mv_update_ui.h"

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

    void postEvent(const std::string& name);
    void registerEventListener(const std::string& name, std::function<void()> listener);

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
    using ListenerMap = std::map<std::string, std::vector<std::function<void()>>>;
    // Read and replaced through std::atomic_load/atomic_store: postEvent may
    // run on any thread. The map itself is touched on the main thread only.
    std::shared_ptr<ListenerMap> m_listeners = std::make_shared<ListenerMap>();
};

}  // namespace Core
}  // namespace MORVA
