#include "outside/mvcore/mv_platform.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace MORVA {
namespace Core {

struct MVPlatform::Plugin {
    void* library = nullptr;
    std::unique_ptr<IMVWindowPlugin> plugin;
    bool started = false;
};

namespace {

std::string programFolder() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

}  // namespace

std::shared_ptr<MVPlatform> MVPlatform::getInstance() {
    // Built once; the launcher drops its pointers before the process ends.
    static std::shared_ptr<MVPlatform> instance(new MVPlatform);
    return instance;
}

MVPlatform::MVPlatform() = default;

MVPlatform::~MVPlatform() { unInitialize(); }

bool MVPlatform::initialize() {
    if (m_initialized) return true;
    const std::string folder = programFolder();
    if (folder.empty()) return false;
    for (const char* file : kWindowPluginFiles) {
        const std::string path = folder + "/" + file;
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "MVPlatform: cannot load %s: %s\n", path.c_str(), ::dlerror());
            unInitialize();
            return false;
        }
        auto create =
            reinterpret_cast<CreateWindowPluginFunction>(::dlsym(library, kCreateWindowPluginSymbol));
        IMVWindowPlugin* plugin = create != nullptr ? create() : nullptr;
        if (plugin == nullptr) {
            std::fprintf(stderr, "MVPlatform: %s has no window plug-in\n", path.c_str());
            ::dlclose(library);
            unInitialize();
            return false;
        }
        m_plugins.push_back(Plugin{library, std::unique_ptr<IMVWindowPlugin>(plugin), false});
    }
    m_initialized = true;
    return true;
}

bool MVPlatform::start() {
    for (Plugin& p : m_plugins) {
        if (p.started) continue;
        if (!p.plugin->start()) return false;
        p.started = true;
    }
    return true;
}

void MVPlatform::stop() {
    for (auto p = m_plugins.rbegin(); p != m_plugins.rend(); ++p) {
        if (p->started) p->plugin->stop();
        p->started = false;
    }
}

void MVPlatform::unInitialize() {
    stop();
    while (!m_plugins.empty()) {
        Plugin& p = m_plugins.back();
        p.plugin.reset();  // its code lives in the library: destroyed before the unload
        ::dlclose(p.library);
        m_plugins.pop_back();
    }
    m_initialized = false;
}

}  // namespace Core
}  // namespace MORVA
