#pragma once

// State 2 of the player's UI machine: before the network test it pulls the
// game's cloud configuration into the context and checks the machine, in
// this order, each check at most once per entry:
//   1 desktop composition (env_check/ignore_dwm skips it),
//   2 display scaling when the preferred stream is 1920 x 1080 or larger
//     and the monitor under the pointer runs 1920 x 1080 at another scale
//     than 100 % (env_check/ignore_dpi skips it),
//   3 a network that is not wired (env_check/ignore_network skips it).
// A failing check shows its warning page ("ui/xml/env_check_*.xml", a
// non-modal CommonDialog named after its file) and waits for the page's
// events; when every check is through the state ends with result 5 (the
// network test). "ui_state_hall" ends it with result 8 (Exit), and so does
// "ui_state_net_test" with result 5: it is the way on to the network test,
// as its name says.
//
// Failed probes: a composition query that cannot be asked counts as off and
// is reported (1, 103, 0); a monitor query that fails skips the scaling
// check. A page that cannot be made counts as passed.
//
// Services: one way in (EnvCheckServices::current()), filled with the
// process's own services when the library loads; tests replace members.
//
// Threads: the player's main thread only (Enter, Leave, event callbacks).

#include "player/states/ui_state.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class Settings;
class TimeCost;
namespace cg::client::config {
class ICloudConfigManager;
}
namespace morva::platform {
class ICompositionProbe;
class IMonitorProbe;
}  // namespace morva::platform

struct EnvCheckServices {
    std::function<std::shared_ptr<cg::client::config::ICloudConfigManager>()> cloudConfig;
    // Prepares the game's video-settings controller.
    std::function<void(const char* gameId)> prepareGameSettings;
    // IInfo::getNetType: 2 wired, 3 wireless, 4 other, 0 none.
    std::function<int()> netType;
    std::function<void(int subModule, int code, int subCode, const std::string& message)> reportError;
    std::function<int64_t()> nowMs;
    morva::platform::ICompositionProbe* composition = nullptr;
    morva::platform::IMonitorProbe* monitor = nullptr;
    Settings* settings = nullptr;
    TimeCost* timeCost = nullptr;

    // The services the state uses; the production ones unless a test
    // replaced them.
    static EnvCheckServices& current();
    static EnvCheckServices production();
};

class StateEnvCheck : public QObject, public CfVaultState::IState {
    Q_OBJECT

public:
    // Video size the scaling check needs at least (either side).
    static constexpr int kCheckedVideoWidth = 1920;
    static constexpr int kCheckedVideoHeight = 1080;
    // Results.
    static constexpr int kResultNetTest = 5;
    static constexpr int kResultExit = 8;

    StateEnvCheck(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher);
    ~StateEnvCheck() override;

    void Enter() override;
    void Leave() override;

    bool envCheckPassedForTest() const { return envCheckPassed; }

private:
    void bindCustomEvent();
    void unbindCustomEvent();
    void updateGameSpecifiedConfig();
    void checkNext();
    bool checkDWM();
    bool checkDPI();
    bool getCurrentMonitorConfig(int& width, int& height, int& scale);
    // Shows the page of that ui/xml file (with "msg" when given); false
    // when it could not be made.
    bool showPage(const char* file, const std::string& message = std::string());
    void finish(int value);

    bool backRequested = false;
    bool envCheckPassed = true;
    int videoWidth = 0;
    int videoHeight = 0;
    bool dwmChecked = false;
    bool dpiChecked = false;
    bool networkChecked = false;
};
