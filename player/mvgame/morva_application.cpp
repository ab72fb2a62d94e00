#include "player/mvgame/morva_application.h"

#include "gamelink/base/time.h"
#include "gamelink/report/report_log.h"
#include "gamelink/webapiclient/web_api_client.h"
#include "morvacommon/game/game_manager_services.h"
#include "morvacommon/pre/preload.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/version/version.h"
#include "platform/instance/single_instance.h"
#include "player/crash/crash_report.h"
#include "player/ui/game/audio/game_audio_player.h"

#include <curl/curl.h>

#include <new>

namespace {

const wchar_t kSingleInstanceName[] =
    L"Global\\morva_client_single_event{0B8EC0F8-F308-4387-B3A7-1346C642CABF}";
const char kDisplayName[] = "Morva";

}  // namespace

MorvaApplication::MorvaApplication(int& argc, char** argv) : QApplication(argc, argv) {}

MorvaApplication::~MorvaApplication() {
    app_module_uninit();
    if (m_curlStarted) curl_global_cleanup();
    // The preload may still be loading; it must not outlive the statics.
    waitPreLoadLibrary();
    releaseSingleInstance();
}

bool MorvaApplication::initialize() {
    if (checkSingleInstance(kSingleInstanceName) != 0) return false;
    preLoadLibrary();
    m_curlStarted = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return true;
}

bool MorvaApplication::app_module_init() {
    readVersionXml();  // a missing record is the getters' callers' concern
    init_crash_report();
    if (!Singleton<Settings>::instance()->init("Norvane\\Morva", "MorvaCG")) return false;
    m_modulesStarted = true;
    GameManagerServices player;
    player.createAudioOutput = [] {
        return std::unique_ptr<IGameAudioOutput>(new (std::nothrow) GameAudioPlayer);
    };
    m_gameServices = std::make_unique<ScopedGameManagerServices>(player);
    QString apiBase = Singleton<Settings>::instance()->getApiService();
    if (apiBase.isEmpty()) {
        report_log(REPORT_LOG_ERROR, __FILE__, "MorvaApplication::app_module_init", __LINE__,
                   "failed to read the api base from settings");
    } else {
        cg::client::webapi::WebApiClient::getInstance().setApiUrlBase(apiBase.toStdString());
    }
    return true;
}

void MorvaApplication::app_module_uninit() {
    m_gameServices.reset();
    uninit_crash_report();
    m_modulesStarted = false;
}

int MorvaApplication::run() {
    setApplicationName(QString::fromLatin1(kDisplayName));
    setApplicationDisplayName(QString::fromLatin1(kDisplayName));
    if (!app_module_init()) return -1;
    TimeCost* timeCost = Singleton<TimeCost>::instance();
    timeCost->setStartupBegin(time_ms());
    // No UI state manager in this program yet: the start-up ends here.
    timeCost->setStartupEnd(time_ms());
    timeCost->reportTimeCostBeforeGame(true);
    return 0;
}
