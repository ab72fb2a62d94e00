/*
 * Runs the environment checks as a resumable chain: a step that fails shows a page and returns to
 * the event loop, and an event from that page takes the chain up again. Enter loads the cloud
 * configuration and the video size, subscribes the callbacks and starts the chain; Leave
 * unsubscribes them and records timing and outcome. Between calls the state keeps three done flags
 * and a pass mark that only ever goes from true to false. Clock, probes and settings come from one
 * shared service table, while the event manager is fetched directly.
 */
#include "player/states/state_env_check.h"

#include "player/states/state_context.h"

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/base/time.h"
#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/env/info.h"
#include "gamelink/gamesettings/game_settings_controller.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/common_dialog.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "platform/display/display_probe.h"
#include "platform/display/qt_monitor_probe.h"

#include <QString>

#include <new>

namespace {

constexpr int kNetTypeWired = 2;
constexpr int kFullScale = 100;

const char* const kDwmPage = "ui/xml/env_check_dwm.xml";
const char* const kDpiPage = "ui/xml/env_check_dpi.xml";
const char* const kNetworkPage = "ui/xml/env_check_network.xml";

// The function argument must be a string literal, because it is joined to the class prefix by
// literal concatenation.
#define ENV_LOG(level, function, ...) \
    report_log(level, __FILE__, "StateEnvCheck::" function, __LINE__, __VA_ARGS__)

// Event, subscriber key; bound in this order, unbound in the reverse.
const char* const kEvents[][2] = {
    {"ui_back", "ui_state_env_check_back"},
    {"ui_state_hall", "ui_state_env_check_hall"},
    {"ui_state_net_test", "ui_state_env_check_net_test"},
    {"ui_dwm_continue", "ui_state_env_check_dwm_continue"},
    {"ui_resolution_continue", "ui_state_env_check_resolution_continue"},
    {"ui_resolution_ignore", "ui_state_env_check_resolution_ignore"},
    {"ui_dpi_continue", "ui_state_env_check_dpi_continue"},
    {"ui_dpi_ignore", "ui_state_env_check_dpi_ignore"},
    {"ui_network_continue", "ui_state_env_check_network_continue"},
    {"ui_network_ignore", "ui_state_env_check_network_ignore"},
};

}  // namespace

EnvCheckServices EnvCheckServices::production() {
    EnvCheckServices s;
    s.cloudConfig = [] { return cg::client::config::CloudConfigManager::getInstance(); };
    // The controller is asked for and dropped: the call is made for its effect alone, and a null
    // manager skips it.
    s.prepareGameSettings = [](const char* gameId) {
        if (auto manager = cg::client::SettingsControllerManager::getInstance())
            (void)manager->getGameSettingsController(gameId);
    };
    s.netType = [] { return cg::client::env::InfoFactory::instance()->getNetType(); };
    // The finished text goes through "%s", so a percent sign inside it is not read as a format.
    s.reportError = [](int subModule, int code, int subCode, const std::string& message) {
        report_error(subModule, code, subCode, "%s", message.c_str());
    };
    s.nowMs = [] { return time_ms(); };
    s.composition = &morva::platform::x11CompositionProbe();
    s.monitor = &morva::platform::qtMonitorProbe();
    s.settings = Settings::instance();
    s.timeCost = TimeCost::instance();
    return s;
}

// Built on the first call and returned by reference, so a member replaced through it stays
// replaced for later callers.
EnvCheckServices& EnvCheckServices::current() {
    static EnvCheckServices services = production();
    return services;
}

StateEnvCheck::StateEnvCheck(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
    : QObject(nullptr), IState(id, context, dispatcher) {}

StateEnvCheck::~StateEnvCheck() = default;

void StateEnvCheck::Enter() {
    // No result is chosen until finish() stores one.
    result = -1;
    EnvCheckServices& s = EnvCheckServices::current();
    s.timeCost->setEnvCheckBegin(s.nowMs());
    updateGameSpecifiedConfig();
    int codec = 0, fps = 0, mode = 0, quality = 0, bitrate = 0;
    // These start values stand if the settings call leaves them untouched, and they are large
    // enough for the scaling check to run.
    int width = 1920, height = 1080;
    s.settings->getVideoConfig(&codec, &width, &height, &fps, &mode, &quality, &bitrate);
    videoWidth = width;
    videoHeight = height;
    // Binding must come before the first check, since that check may already show a page whose
    // events need a subscriber.
    bindCustomEvent();
    checkNext();
}

void StateEnvCheck::Leave() {
    // The callbacks hold a raw pointer to this state, so they have to be gone before it is.
    unbindCustomEvent();
    EnvCheckServices& s = EnvCheckServices::current();
    s.timeCost->setEnvCheckEnd(s.nowMs());
    s.timeCost->setEnvCheckState(envCheckPassed);
    if (backRequested)
        s.timeCost->reportTimeCostBeforeGame(false);
    else
        s.timeCost->setStep(3);
}

// Each pair bound here must also stand in kEvents, as unbinding walks that table; a pair missing
// there would leave a callback pointing at a deleted state.
void StateEnvCheck::bindCustomEvent() {
    auto* events = cg::ui::custom::EventManager::instance();
    Settings* settings = EnvCheckServices::current().settings;
    // The callbacks run only while the state is bound, i.e. alive.
    events->bind("ui_back", "ui_state_env_check_back", [this](std::string) { backRequested = true; });
    events->bind("ui_state_hall", "ui_state_env_check_hall", [this](std::string) { finish(kResultExit); });
    events->bind("ui_state_net_test", "ui_state_env_check_net_test",
                 [this](std::string) { finish(kResultNetTest); });
    // Unlike the other continue events this one tests again: while composition is still off the
    // page is shown anew and the chain does not move on.
    events->bind("ui_dwm_continue", "ui_state_env_check_dwm_continue", [this](std::string) {
        if (checkDWM()) checkNext();
    });
    events->bind("ui_resolution_continue", "ui_state_env_check_resolution_continue",
                 [this](std::string) { checkNext(); });
    // The ignore events only store the setting. The step that showed the page is already marked
    // done, so the stored value matters the next time a fresh state reaches that check.
    events->bind("ui_resolution_ignore", "ui_state_env_check_resolution_ignore",
                 [settings](bool value) { settings->setIgnoreResolution(value); });
    events->bind("ui_dpi_continue", "ui_state_env_check_dpi_continue", [this](std::string) { checkNext(); });
    events->bind("ui_dpi_ignore", "ui_state_env_check_dpi_ignore",
                 [settings](bool value) { settings->setIgnoreDpi(value); });
    events->bind("ui_network_continue", "ui_state_env_check_network_continue",
                 [this](std::string) { checkNext(); });
    events->bind("ui_network_ignore", "ui_state_env_check_network_ignore",
                 [settings](bool value) { settings->setIgnoreNetwork(value); });
}

void StateEnvCheck::unbindCustomEvent() {
    auto* events = cg::ui::custom::EventManager::instance();
    // The index is signed so that the loop can end below zero; with ten pairs it runs from 9 down
    // to 0.
    for (int i = static_cast<int>(sizeof(kEvents) / sizeof(kEvents[0])) - 1; i >= 0; --i)
        events->unbind(kEvents[i][0], kEvents[i][1]);
}

void StateEnvCheck::updateGameSpecifiedConfig() {
    EnvCheckServices& s = EnvCheckServices::current();
    std::shared_ptr<cg::client::config::ICloudConfigManager> manager =
        s.cloudConfig ? s.cloudConfig() : nullptr;
    if (!manager) {
        ENV_LOG(REPORT_LOG_ERROR, "updateGameSpecifiedConfig", "%s",
                "Failed to create the cloud config instance");
        return;
    }
    // The global document feeds every game's lists; its outcome changes
    // nothing here.
    (void)manager->pullGlobalGameCloudConfig();
    if (context == nullptr) {
        ENV_LOG(REPORT_LOG_FATAL, "updateGameSpecifiedConfig", "%s", "Invalid state context");
        return;
    }
    const std::string gameId = context->gameId.toStdString();
    // Cleared before the pull, so a failed pull leaves null in the context and not the
    // configuration of an earlier game.
    context->setGameCloudConfig(nullptr);
    if (manager->pullGameSpecifiedConfig(gameId.c_str()))
        context->setGameCloudConfig(manager->getGameCloudConfig(gameId.c_str()));
    else
        ENV_LOG(REPORT_LOG_ERROR, "updateGameSpecifiedConfig", "%s",
                "Failed to get the game specified config");
    // Reached after a failed pull too; only a missing manager or context returns before it.
    if (s.prepareGameSettings) s.prepareGameSettings(gameId.c_str());
}

// Each flag is set before its check runs, so a continue event resumes at the following step. If
// scaling shows its page, for example, the next call finds the first two flags set and goes
// straight to the network. An ignored check is marked done as well.
void StateEnvCheck::checkNext() {
    Settings* settings = EnvCheckServices::current().settings;
    if (!dwmChecked) {
        dwmChecked = true;
        if (!settings->getIgnoreDwm() && !checkDWM()) return;
    }
    if (!dpiChecked) {
        dpiChecked = true;
        if (!settings->getIgnoreDpi() && !checkDPI()) return;
    }
    if (!networkChecked) {
        networkChecked = true;
        // The network type is not queried when the check is ignored. Anything but wired warns,
        // including 0 for no network.
        if (!settings->getIgnoreNetwork() && EnvCheckServices::current().netType() != kNetTypeWired) {
            envCheckPassed = false;
            if (showPage(kNetworkPage)) return;
            ENV_LOG(REPORT_LOG_WARNING, "checkNext", "%s", "no enough memory");
        }
    }
    ENV_LOG(REPORT_LOG_INFO, "checkNext", "%s", "all env check complete");
    finish(kResultNetTest);
}

bool StateEnvCheck::checkDWM() {
    EnvCheckServices& s = EnvCheckServices::current();
    const std::optional<bool> enabled = s.composition ? s.composition->compositionEnabled() : std::nullopt;
    if (!enabled) {
        // No X connection to ask: the nearest Windows failure code.
        const long hr = static_cast<long>(0x80004005L);  // E_FAIL
        // Where long has 64 bits the code stays positive and is written as 2147500037; with 32
        // bits it would read -2147467259.
        ENV_LOG(REPORT_LOG_INFO, "checkDWM", "DwmIsCompositionEnabled return %ld", hr);
        s.reportError(cg::client::kModuleApplication, cg::client::kAppDwmQueryFailed, 0,
                      "DwmIsCompositionEnabled return " + std::to_string(hr));
    } else {
        ENV_LOG(REPORT_LOG_INFO, "checkDWM", "dwm is %s", *enabled ? "enabled" : "disabled");
        if (*enabled) return true;
    }
    // Reached both when composition is off and when it could not be queried. Nothing sets the mark
    // back, so Leave records a failure even if a later retry succeeds.
    envCheckPassed = false;
    // False means wait for the page. Without a page no event would ever arrive, so true lets the
    // chain go on.
    if (showPage(kDwmPage)) return false;
    ENV_LOG(REPORT_LOG_ERROR, "checkDWM", "%s", "no enough memory");
    return true;
}

bool StateEnvCheck::checkDPI() {
    // One side is enough: 1920 x 800 goes on to the monitor test, 1280 x 720 passes here.
    if (videoWidth < kCheckedVideoWidth && videoHeight < kCheckedVideoHeight) return true;
    int width = 0, height = 0, scale = 0;
    if (!getCurrentMonitorConfig(width, height, scale)) return true;
    // A 1920 x 1080 monitor at 125 fails, while 2560 x 1440 at 125 passes.
    if (width != 1920 || height != 1080 || scale == kFullScale) return true;
    envCheckPassed = false;
    // The text carries the measured scale, such as 125, and the advised 100, so it is built here
    // and handed to the page.
    const QString message =
        QStringLiteral("当前显示器缩放比例为%1%，为保证画面效果，建议修改缩放比例为%2%后再启动游戏。")
            .arg(scale)
            .arg(kFullScale);
    if (showPage(kDpiPage, message.toStdString())) return false;
    ENV_LOG(REPORT_LOG_WARNING, "checkDPI", "%s", "no enough memory");
    return true;
}

// The outputs are written only on success. A missing probe and a failed query end the same way.
bool StateEnvCheck::getCurrentMonitorConfig(int& width, int& height, int& scale) {
    morva::platform::IMonitorProbe* probe = EnvCheckServices::current().monitor;
    const std::optional<morva::platform::MonitorConfig> config =
        probe ? probe->monitorUnderCursor() : std::nullopt;
    if (!config) {
        ENV_LOG(REPORT_LOG_INFO, "getCurrentMonitorConfig", "%s", "MonitorFromPoint failed");
        return false;
    }
    width = config->width;
    height = config->height;
    scale = config->scalePercent;
    return true;
}

bool StateEnvCheck::showPage(const char* file, const std::string& message) {
    // The nothrow form turns a failed allocation into null, which the callers take as leave to
    // continue.
    auto* page = new (std::nothrow) cg::ui::custom::CommonDialog(file, nullptr);
    if (page == nullptr) return false;
    // Named after its file, so a reader of the window list knows the page.
    page->setObjectName(QString::fromLatin1(file));
    if (!message.empty()) page->setLabelText("msg", message);
    // Returns at once; the user's answer comes later through the bound events.
    page->show();
    return true;
}

void StateEnvCheck::finish(int value) {
    // Stored before the request, which carries no value of its own.
    result = value;
    requestChangeState();
}
