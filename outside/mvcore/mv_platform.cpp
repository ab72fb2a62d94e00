/*
 * Loads the window plug-ins from the program's own folder, runs them and unloads them. initialize
 * opens the libraries and creates their objects, start shows the main window and then starts the
 * plug-ins in load order, and stop goes through them in reverse. unInitialize is the one way down:
 * the destructor and the failure paths of initialize use it, so it has to cope with a half-loaded
 * state. Objects are destroyed before their library is closed.
 */
#include "outside/mvcore/mv_platform.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "outside/mvasynctask/mvasynctask.h"

namespace MORVA {
namespace Core {

// One loaded window plug-in. The started flag lets start resume after a failure and keeps stop
// away from plug-ins that never ran.
struct MVPlatform::Plugin {
    void* library = nullptr;
    std::unique_ptr<IMVWindowPlugin> plugin;
    bool started = false;
};

namespace {

// Plug-ins leave process-wide state behind their objects: the main window
// registers its URL scheme with the browser engine, whose threads read the
// name (plug-in data) until the process ends. Their code and data therefore
// stay mapped after dlclose; their objects are destroyed all the same.
constexpr int kPluginOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

// Gives the folder of the running executable, for example /opt/app for /opt/app/launcher, or an
// empty string when the link cannot be read. readlink adds no terminating zero, so the length it
// returns builds the string.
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

MVPlatform::MVPlatform() : m_eventBus(std::make_shared<Common::MVEventBus>("MVPlatform")) {}

MVPlatform::~MVPlatform() { unInitialize(); }

bool MVPlatform::initialize() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    if (m_initialized) return true;
    const std::string folder = programFolder();
    if (folder.empty()) return false;
    for (const char* file : kWindowPluginFiles) {
        const std::string path = folder + "/" + file;
        void* library = ::dlopen(path.c_str(), kPluginOpenFlags);
        if (library == nullptr) {
            std::fprintf(stderr, "MVPlatform: cannot load %s: %s\n", path.c_str(), ::dlerror());
            unInitialize();
            return false;
        }
        // The exported symbol, not the file name, decides whether a library is the main window or
        // an ordinary window plug-in.
        if (::dlsym(library, UI::kCreateMainUIControllerSymbol) != nullptr) {
            if (!loadMainUI(library, path)) {
                unInitialize();
                return false;
            }
            continue;
        }
        auto create =
            reinterpret_cast<CreateWindowPluginFunction>(::dlsym(library, kCreateWindowPluginSymbol));
        IMVWindowPlugin* plugin = create != nullptr ? create() : nullptr;
        if (plugin == nullptr) {
            // This library is not in m_plugins yet, so it is closed by hand; unInitialize takes
            // care of those loaded earlier.
            std::fprintf(stderr, "MVPlatform: %s has no window plug-in\n", path.c_str());
            ::dlclose(library);
            unInitialize();
            return false;
        }
        m_plugins.push_back(Plugin{library, std::unique_ptr<IMVWindowPlugin>(plugin), false});
    }
    if (!loadUpdateUI(folder)) {
        unInitialize();
        return false;
    }
    m_initialized = true;
    return true;
}

bool MVPlatform::loadMainUI(void* library, const std::string& path) {
    auto create = reinterpret_cast<UI::CreateMainUIControllerFunction>(
        ::dlsym(library, UI::kCreateMainUIControllerSymbol));
    // The handle is stored before anything can fail, so that the caller's unInitialize closes the
    // library.
    m_mainUILibrary = library;
    m_controller = create();
    if (!m_controller) {
        std::fprintf(stderr, "MVPlatform: %s made no main window\n", path.c_str());
        return false;
    }
    // The factory is consulted only here, so setDelegateFactory must come before initialize. The
    // controller receives a weak pointer; m_delegate is what the platform keeps.
    if (m_delegateFactory) m_delegate = m_delegateFactory(m_controller);
    m_controller->setDelegate(m_delegate);
    return true;
}

bool MVPlatform::loadUpdateUI(const std::string& folder) {
    const std::string path = folder + "/" + kUpdatePluginFile;
    // A missing file is accepted and the platform runs without offers, but a file that exists and
    // does not load makes initialize fail.
    if (::access(path.c_str(), F_OK) != 0) {
        std::fprintf(stderr, "MVPlatform: no %s; update offers are not shown\n", path.c_str());
        return true;
    }
    void* library = ::dlopen(path.c_str(), kPluginOpenFlags);
    if (library == nullptr) {
        std::fprintf(stderr, "MVPlatform: cannot load %s: %s\n", path.c_str(), ::dlerror());
        return false;
    }
    auto create = reinterpret_cast<UI::CreateUpdateUIControllerFunction>(
        ::dlsym(library, UI::kCreateUpdateUIControllerSymbol));
    m_updateUILibrary = library;
    if (create != nullptr) m_updateController = create();
    if (!m_updateController) {
        std::fprintf(stderr, "MVPlatform: %s made no update controller\n", path.c_str());
        return false;
    }
    // The listener captures this and uses m_updateController, so it is registered once that
    // controller exists and removed before it is reset.
    m_eventBus->registerEventListener(MVPlatformEvent::kShowCheckUpdate,
                                      [this](const std::shared_ptr<Common::MVEvent>&) { showUpdateOffer(); });
    return true;
}

void MVPlatform::showUpdateOffer() {
    // The offer is modal: the automatic check after the first show and the
    // about window's check may both find it while it is open.
    if (!m_updateController || m_updateOfferOpen) return;
    m_updateOfferOpen = true;
    m_updateController->showUpdateAlert();
    m_updateOfferOpen = false;
}

void MVPlatform::setDelegateFactory(DelegateFactory factory) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    m_delegateFactory = std::move(factory);
}

// Returns false at the first plug-in that fails and leaves the earlier ones running. If the second
// of three fails, a new call skips the first, retries the second and goes on to the third. The
// main window is not shown again, even after stop; that takes unInitialize.
bool MVPlatform::start() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    if (m_controller && !m_mainUIShown) {
        m_controller->showMainWindow();
        m_mainUIShown = true;
    }
    for (Plugin& p : m_plugins) {
        if (p.started) continue;
        if (!p.plugin->start()) return false;
        p.started = true;
    }
    return true;
}

void MVPlatform::stop() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // Reverse order, so a plug-in stops before those started ahead of it.
    for (auto p = m_plugins.rbegin(); p != m_plugins.rend(); ++p) {
        if (p->started) p->plugin->stop();
        p->started = false;
    }
}

// Each step checks for or tolerates what was never created, so a repeated call finds nothing left
// to release.
void MVPlatform::unInitialize() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    stop();
    // Goes before the controllers are reset, so that no event reaches a listener whose controller
    // is gone.
    m_eventBus->removeAllEventListener();
    m_mainUIShown = false;
    // The delegate may hold the controller's window; both go before the code.
    m_delegate.reset();
    m_controller.reset();
    m_updateController.reset();
    m_updateOfferOpen = false;
    if (m_updateUILibrary != nullptr) {
        ::dlclose(m_updateUILibrary);
        m_updateUILibrary = nullptr;
    }
    if (m_mainUILibrary != nullptr) {
        ::dlclose(m_mainUILibrary);
        m_mainUILibrary = nullptr;
    }
    // Unloads from the back, the reverse of the load order; the reference p is valid until
    // pop_back removes the entry.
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
