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
//   unInitialize()  destroys the plug-ins and unloads their files.
//
// Threads: the Qt main thread, inside a running event loop for start.

#include <memory>
#include <vector>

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

protected:
    MVPlatform();

private:
    struct Plugin;
    std::vector<Plugin> m_plugins;
    bool m_initialized = false;
};

}  // namespace Core
}  // namespace MORVA
