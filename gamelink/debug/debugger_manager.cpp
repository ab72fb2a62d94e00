/*
 * Turns keyboard and game-controller input into enable and disable calls on bound debuggers, and
 * names the folder their dumps go to. Each bind makes sure the folder is named, switches the
 * debugger at once and stores the binding; later input is recorded, compared with the bindings
 * and, while active, toggles the matches. Folder name, input state and bindings share one mutex,
 * which is held while debuggers are called. The mutex is not recursive, so a debugger's enable,
 * disable or isEnabled must not call back into the manager on the same thread.
 */
#include "gamelink/debug/debugger_manager.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gamelink/debug/debug_services.h"
#include "outside/corekit/singleton.h"

namespace cg::client::debug {

namespace {

// Valid indexes are 0 to 254, so code 255 already lies outside the table.
constexpr int kKeyTableSize = 255;
constexpr int kMaxKeys = 10;
constexpr int kKeyDown = 1;
constexpr const char* kDumpFolder = "norvane/morva/client/dmp/";

// Guards every index into m_keyStates. Slot 0 exists but is refused, so it stays 0 and never reads
// as down.
bool keyInTable(int32_t key) { return key >= 1 && key < kKeyTableSize; }

// Only the first `count` entries are meaningful; the rest stay 0 and must not be compared.
struct KeyBinding {
    std::array<int32_t, kMaxKeys> keys{};
    int32_t count = 0;
};

}  // namespace

class DebuggerManagerImpl : public IDebuggerManager, public corekit::CSingleton<DebuggerManagerImpl> {
    friend class corekit::CSingleton<DebuggerManagerImpl>;

public:
    bool activate() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second activate must not clear the input state, or keys held at that moment would be
        // forgotten.
        if (m_active) return true;
        genDumpDir();
        m_active = true;
        clearInputState();
        return true;
    }

    void deactivate() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_active = false;
        m_keyBindings.clear();
        m_controllerBindings.clear();
        clearInputState();
        // An empty name makes genDumpDir choose a new one, and invalidates the text getDumpDir
        // returned earlier.
        m_dumpDir.clear();
    }

    void bind(IDebugger* debugger, const XINPUT_GAMEPAD* state, bool enableNow) override {
        if (!debugger || !state) {
            DEBUG_LOG(REPORT_LOG_INFO, "cg::client::debug::DebuggerManagerImpl::bind", "invalid params");
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The folder has to be named before switchNow passes it to enable.
        genDumpDir();
        switchNow(debugger, enableNow);
        // Copies the whole struct, since onGameControllerState compares it byte by byte.
        std::memcpy(&m_controllerBindings[debugger], state, sizeof(XINPUT_GAMEPAD));
    }

    void bind(IDebugger* debugger, const int32_t* keys, int32_t count, bool enableNow) override {
        if (!debugger || !keys || count < 1 || count > kMaxKeys) {
            DEBUG_LOG(REPORT_LOG_INFO, "cg::client::debug::DebuggerManagerImpl::bind", "invalid params");
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        genDumpDir();
        switchNow(debugger, enableNow);
        KeyBinding binding;
        std::copy(keys, keys + count, binding.keys.begin());
        binding.count = count;
        // Replaces the key binding only; a controller binding of the same debugger stays, so both
        // can toggle it.
        m_keyBindings[debugger] = binding;
    }

    void unbind(IDebugger* debugger) override {
        if (!debugger) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (debugger->isEnabled()) debugger->disable();
        m_keyBindings.erase(debugger);
        m_controllerBindings.erase(debugger);
    }

    void onKeyState(int32_t key, int32_t state) override {
        if (!keyInTable(key)) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Needs the previous state, so it comes before the store below. The states 1, 1, 0, 1 give
        // two down events, the first and the last.
        const bool wentDown = state == kKeyDown && m_keyStates[key] != kKeyDown;
        m_keyStates[key] = state;
        if (!m_active || !wentDown) return;
        // The matches are gathered before any debugger is switched, so the map is not being walked
        // while enable and disable run.
        std::vector<IDebugger*> completed;
        for (const auto& [debugger, binding] : m_keyBindings)
            if (completes(binding, key)) completed.push_back(debugger);
        for (IDebugger* debugger : completed) toggle(debugger);
    }

    void onGameControllerState(const XINPUT_GAMEPAD* state) override {
        if (!state) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::memcpy(&m_controllerState, state, sizeof(XINPUT_GAMEPAD));
        if (!m_active) return;
        std::vector<IDebugger*> matched;
        // Unlike keys, there is no check for a change: passing the same matching state twice
        // toggles twice.
        for (const auto& [debugger, bound] : m_controllerBindings)
            if (std::memcmp(&bound, &m_controllerState, sizeof(XINPUT_GAMEPAD)) == 0)
                matched.push_back(debugger);
        for (IDebugger* debugger : matched) toggle(debugger);
    }

    const char* getDumpDir() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        genDumpDir();
        return m_dumpDir.c_str();
    }

protected:
    DebuggerManagerImpl() = default;

private:
    // The event of `key` going down completes the binding: the key is one of
    // its codes and every code is down now.
    bool completes(const KeyBinding& binding, int32_t key) const {
        bool involved = false;
        for (int i = 0; i < binding.count; ++i) {
            const int32_t code = binding.keys[i];
            // A code outside the table can never be down, so it keeps the whole combination from
            // completing.
            if (!keyInTable(code) || m_keyStates[code] != kKeyDown) return false;
            if (code == key) involved = true;
        }
        // False when an unrelated key goes down while the combination is held; without this each
        // such key would toggle again.
        return involved;
    }

    // The folder is named whenever a binding exists, as bind names it and deactivate clears both
    // together. A failed enable leaves the debugger disabled, so the next match tries again.
    void toggle(IDebugger* debugger) {
        if (debugger->isEnabled())
            debugger->disable();
        else
            debugger->enable(m_dumpDir.c_str());
    }

    void switchNow(IDebugger* debugger, bool enable) {
        if (enable)
            debugger->enable(m_dumpDir.c_str());
        else
            debugger->disable();
    }

    void clearInputState() {
        m_keyStates.fill(0);
        std::memset(&m_controllerState, 0, sizeof(XINPUT_GAMEPAD));
    }

    // Call with m_mutex held. It only builds the name and creates nothing on disk; a name already
    // set is kept for the whole run.
    void genDumpDir() {
        if (!m_dumpDir.empty()) return;
        std::string name = std::string(services::tmpPath()) + kDumpFolder;
        const int64_t nowMs = services::timeMs();
        // Splits the time: 1700000000042 ms gives 1700000000 seconds for the date and 042 for the
        // suffix.
        const time_t seconds = static_cast<time_t>(nowMs / 1000);
        struct tm local {};
        if (localtime_r(&seconds, &local)) {
            char stamp[64];
            // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
            std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d_%03d/", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<int>(nowMs % 1000));
            name += stamp;
        } else {
            DEBUG_LOG(REPORT_LOG_ERROR, "cg::client::debug::DebuggerManagerImpl::genDumpDir",
                      "localtime() function failed");
        }
        m_dumpDir = std::move(name);
    }

    // Guards all the members below.
    std::mutex m_mutex;
    bool m_active = false;
    std::string m_dumpDir;
    std::array<int32_t, kKeyTableSize> m_keyStates{};
    std::map<IDebugger*, KeyBinding> m_keyBindings;
    XINPUT_GAMEPAD m_controllerState{};
    std::map<IDebugger*, XINPUT_GAMEPAD> m_controllerBindings;
};

IDebuggerManager* DebuggerManagerFactory::instance() { return DebuggerManagerImpl::instance(); }

}  // namespace cg::client::debug
