/*
 * Brings the player up and down in three stages that main calls in order: initialize takes the
 * single-instance lock, libcurl and the pointer speed marker, run builds the QApplication, starts
 * the modules and spins the event loop, and uninitialize undoes whatever was reached. m_moduleStep
 * records how far app_module_init got, and flags such as m_envStarted and m_markerChecked do the
 * same for other parts, so uninitialize may follow a failed start. Shutdown takes the modules down
 * before libcurl because they may still have requests to finish.
 */
#include "player/mvgame/morva_application.h"

#include "player/crash/crash_report.h"
#include "player/crash/pointer_speed.h"
#include "player/mvgame/states/mvgame_state_factory.h"
#include "player/states/net_test_state.h"
#include "player/states/ui_state_manager.h"
#include "player/ui/game/audio/game_audio_player.h"

#include "gamelink/base/time.h"
#include "gamelink/debug/debugger_file_uploader.h"
#include "gamelink/env/info.h"
#include "gamelink/report/events/report.h"
#include "gamelink/webapiclient/web_api_client.h"
#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/debug/debug_helper.h"
#include "morvacommon/feedback/feedback_poster.h"
#include "morvacommon/game/game_manager_services.h"
#include "morvacommon/pre/preload.h"
#include "morvacommon/regionlist/region_list.h"
#include "morvacommon/service/maintain_service.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/version/version.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/feedback/feedback_helper.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/http.h"
#include "platform/instance/single_instance.h"
#include "platform/loader/loaded_libraries.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <curl/curl.h>
#include <jansson.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace {

const wchar_t kSingleInstanceName[] =
    L"Global\\morva_client_single_event{0B8EC0F8-F308-4387-B3A7-1346C642CABF}";
const char kDisplayName[] = "Morva";
const char kMakerName[] = "Norvane";
const char kReporter[] = "pc";
const char kMouseValue[] = "MouseSensitivity";
constexpr int64_t kNsPerMs = 1000000;

constexpr int kStartEventId = 20100;
constexpr int kShimEventId = 24500;
constexpr int kEndEventId = 20101;

// A user who left the queue just before closing still has the service told,
// unless it takes longer than this; then the request is cancelled and given
// this much more to return. ms.
constexpr int kQueueExitWaitMs = 1500;
constexpr int kQueueExitCancelWaitMs = 500;

#define APP_LOG(level, function, ...) report_log((level), __FILE__, (function), __LINE__, __VA_ARGS__)

// A decimal text as a 64-bit number; 0 for anything else, the limit for a
// number beyond it.
long long decimal(const char* text) {
    if (text == nullptr) return 0;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    // Text left over after the digits makes the whole value 0: "12x" is 0, not 12, and so is "".
    if (end == text || *end != '\0') return 0;
    return value;
}

// The first "MouseSensitivity=<text>" line of the settings file; false
// without the file.
bool readMouseValue(const std::string& path, std::string& value) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    const std::string prefix = std::string(kMouseValue) + "=";
    // The file is ours, but its size is still bounded.
    for (int lines = 0; lines < 64 && std::getline(in, line); ++lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            value = line.substr(prefix.size(), 39);  // the value's buffer holds 40 bytes with its zero
            return true;
        }
    }
    // A file without the line still counts as read; the empty value becomes 0 in decimal() and the
    // caller's range check drops it.
    value.clear();
    return true;
}

}  // namespace

MorvaServices MorvaServices::product() {
    MorvaServices s;
    s.deviceType = [] { return cg::client::env::InfoFactory::instance()->getDeviceType(); };
    s.reportInit = [](const char* reporter) { return report_init(reporter); };
    s.reportUninit = [] { report_uninit(); };
    s.report = cg::client::report::LumetaReport::instance();
    s.zdReport = cg::client::report::ZdReport::instance();
    s.logHook = &DebugHelper::debugLogHook;
    s.stateFactory = [] { return new (std::nothrow) MvgameStateFactory; };
    return s;
}

MorvaApplication::MorvaApplication(int& argc, char** argv, MorvaServices services)
    : m_argc(argc), m_argv(argv), m_services(std::move(services)) {}

MorvaApplication::~MorvaApplication() = default;

std::string MorvaApplication::mouseSettingsPath() {
    const std::string marker = crash_report_marker_location();
    if (marker.empty()) return std::string();
    // The file lies beside the marker: "/c/Control Panel/MorvaBackupOk" gives "/c/Control
    // Panel/Mouse".
    return QFileInfo(QString::fromStdString(marker)).absolutePath().toStdString() + "/Mouse";
}

bool MorvaApplication::initialize() {
    // COM and its security have no counterpart here.
    if (checkSingleInstance(kSingleInstanceName) != 0) return false;
    // Set only after the check has passed; a refused second start returns above and touches
    // neither the environment, libcurl nor the marker.
    m_singleInstance = true;
    // The variable goes in before preLoadLibrary, whose loading may go on in the background:
    // setenv must not run while another thread reads the environment.
    if (m_services.deviceType && m_services.deviceType() == 2) {
        setenv(kCompatVariable, kCompatValue, 1);
        m_shimCompat = true;
    }
    preLoadLibrary();
    if (!app_env_init()) return false;
    detect_and_init_mouse_sensitive();
    return true;
}

// curl_global_init has to come before any transfer. m_envStarted is set only on success, so
// app_env_uninit pairs one cleanup with one init.
bool MorvaApplication::app_env_init() {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        APP_LOG(REPORT_LOG_ERROR, "MorvaApplication::app_env_init", "failed to initialize the curl library");
        return false;
    }
    // Media Foundation has no counterpart here.
    m_envStarted = true;
    return true;
}

void MorvaApplication::app_env_uninit() {
    if (!m_envStarted) return;
    m_envStarted = false;
    APP_LOG(REPORT_LOG_INFO, "MorvaApplication::app_env_uninit", "mf shutdown");
    // libcurl forbids its cleanup while a transfer runs; the process ends
    // soon and takes it along.
    if (m_transfersLeft) {
        APP_LOG(REPORT_LOG_ERROR, "MorvaApplication::app_env_uninit", "%s",
                "a transfer still runs, libcurl is left up");
        return;
    }
    curl_global_cleanup();
}

// The marker decides between two paths. Without it no earlier run left a changed speed behind, so
// the speed now in force is the user's: the marker is made and that speed written down. With it an
// earlier run never got to delete it, so the speed in force may be a game's and the written one is
// applied instead; the marker then stays for this run.
void MorvaApplication::detect_and_init_mouse_sensitive() {
    const std::string marker = crash_report_marker_location();
    if (marker.empty()) return;
    // From here on uninit_mouse_sensitive_config deletes the marker, whether this run made it or
    // found it.
    m_markerChecked = true;
    const std::string settings = mouseSettingsPath();
    struct stat info;
    if (stat(marker.c_str(), &info) != 0) {
        // Only ENOENT proves that the marker is missing; after another error that is unknown, and
        // overwriting the saved speed could lose the user's.
        if (errno != ENOENT) return;
        QDir().mkpath(QFileInfo(QString::fromStdString(marker)).absolutePath());
        FILE* made = std::fopen(marker.c_str(), "w");
        if (made == nullptr) {
            APP_LOG(REPORT_LOG_ERROR, "MorvaApplication::detect_and_init_mouse_sensitive",
                    "RegCreateKey Failed,status:%d", errno);
            return;
        }
        std::fclose(made);
        // The speed now in force, for the next start should this run not
        // reach its shutdown.
        morva::player::PointerControl control;
        if (morva::player::readPointerControl(control)) {
            std::ofstream out(settings, std::ios::trunc);
            // Written on the 1 to 20 scale: a control of 2/1 becomes MouseSensitivity=10.
            out << kMouseValue << "=" << morva::player::pointerSpeedFromControl(control) << "\n";
        }
        return;
    }
    std::string value;
    if (!readMouseValue(settings, value)) {
        APP_LOG(REPORT_LOG_ERROR, "MorvaApplication::detect_and_init_mouse_sensitive",
                "RegOpenKey Failed,status:%d", ENOENT);
        return;
    }
    const long long speed = decimal(value.c_str());
    if (speed < morva::player::kMinPointerSpeed || speed > morva::player::kMaxPointerSpeed) return;
    // The threshold is not in the file, so it is taken from the control now in force: a saved 10
    // with a threshold of 4 is written as 20/10 and 4.
    morva::player::PointerControl current;
    if (!morva::player::readPointerControl(current)) return;
    morva::player::writePointerControl(
        morva::player::pointerControlForSpeed(static_cast<int>(speed), current));
}

void MorvaApplication::uninit_mouse_sensitive_config() {
    if (!m_markerChecked) return;
    m_markerChecked = false;
    const std::string marker = crash_report_marker_location();
    // A marker that is already gone is no failure: the crash callback deletes it as well.
    if (unlink(marker.c_str()) != 0 && errno != ENOENT) {
        APP_LOG(REPORT_LOG_ERROR, "MorvaApplication::uninit_mouse_sensitive_config",
                "RegDeleteKey Failed,status:%d", errno);
    }
}

int MorvaApplication::run() {
    QCoreApplication::setOrganizationName(QString::fromLatin1(kMakerName));
    QCoreApplication::setApplicationName(QString::fromLatin1(kDisplayName));
    // Direct3D by default has no counterpart here; the scaling switch does.
    QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling, true);
    // The scaling attribute only counts when set before this object exists. QApplication keeps
    // using argc and argv, so both have to outlive it.
    m_app = std::make_unique<QApplication>(m_argc, m_argv);
    m_app->setApplicationDisplayName(QString::fromLatin1(kDisplayName));

    // Stays -1 when the modules or the state manager fail to start; main then returns it as the
    // exit code.
    int result = -1;
    if (app_module_init()) {
        const char* shim = std::getenv(kCompatVariable);
        if (shim != nullptr) {
            APP_LOG(REPORT_LOG_INFO, "MorvaApplication::run", "SHIM_MCCOMPAT is %s", shim);
        } else {
            APP_LOG(REPORT_LOG_INFO, "MorvaApplication::run", "SHIM_MCCOMPAT is null");
        }
        TimeCost* timeCost = Singleton<TimeCost>::instance();
        timeCost->setStartupBegin(time_ms());
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::run", "CUIStateManager enter");
        QGuiApplication::setQuitOnLastWindowClosed(false);
        // A run driven by a test harness: the agent connects before the
        // first state, which then signs in with the harness's code.
        TestAuto* agent = startTestAgent();
        auto manager = std::make_unique<CUIStateManager>(m_services.stateFactory);
        if (!manager->init()) {
            // The event loop does not start on this path, so the startup measurement is closed and
            // reported here.
            timeCost->setStartupEnd(time_ms());
            timeCost->reportTimeCostBeforeGame(true);
        } else {
            CUIStateManager* started = manager.get();
            // start runs in the first turn of the event loop, so a quit that it asks for finds the
            // loop running. The raw pointer holds because manager lives until after exec has
            // returned.
            QTimer::singleShot(0, m_app.get(), [started] { started->start(); });
            result = QApplication::exec();
            APP_LOG(REPORT_LOG_INFO, "MorvaApplication::run", "application exec returns %d", result);
            manager->uninit();
            APP_LOG(REPORT_LOG_INFO, "MorvaApplication::run", "CUIStateManager exit");
        }
        // Also reached when the state manager failed, so the harness hears of the end in both
        // cases.
        if (agent != nullptr) {
            agent->sendClientExited();
            agent->uploadResultFile();
            agent->stop();
        }
    }
    // The application object's end closes the X display, which unloads the
    // GL driver; under AddressSanitizer the leak check at exit still has to
    // see the driver's own memory as its own.
    morva::platform::keepLoadedLibrariesMapped();
    // uninitialize runs after this, so the module teardown there has no application object to rely
    // on.
    m_app.reset();
    return result;
}

TestAuto* MorvaApplication::startTestAgent() {
    std::string uri;
    if (auto* storage = cg::sys::config::StorageFactory::instance())
        storage->getString(TestAuto::kUriSetting, &uri);
    // The harness's address in the settings is the switch: without it there is no agent and run
    // skips the agent's steps. The connection to toConnected is made before start, so the signal
    // cannot be missed.
    if (uri.empty()) return nullptr;
    TestAuto* agent = &TestAuto::instance();
    QObject::connect(agent, &TestAuto::toConnected, agent, [agent] { agent->sendClientStarted(); });
    // A link that cannot be opened ends the run through the agent's exit
    // request; the state machine still starts, and its first state ends.
    if (!agent->start(m_argc, m_argv)) QTimer::singleShot(0, agent, &TestAuto::onExitApp);
    return agent;
}

// Each stage ends by raising m_moduleStep, and app_module_uninit undoes the stages up to that
// value. A new stage needs its own step in the same order, and its teardown must be guarded by it.
bool MorvaApplication::app_module_init() {
    readVersionXml();
    init_crash_report();
    m_moduleStep = kCrashClient;
    // The storage loads on first use; it has nothing to open or close.
    cg::sys::config::StorageFactory::instance();
    Settings* settings = Singleton<Settings>::instance();
    // The only early return: m_moduleStep is still kCrashClient, so the teardown stops the crash
    // client and skips reporting, debugging and the workers.
    if (!settings->init("Norvane\\Morva", "MorvaCG")) return false;
    m_moduleStep = kSettings;
    // The player's entries in the game session driver's services.
    GameManagerServices player;
    player.createAudioOutput = [] {
        return std::unique_ptr<IGameAudioOutput>(new (std::nothrow) GameAudioPlayer);
    };
    m_gameServices = std::make_unique<ScopedGameManagerServices>(player);

    const QString apiBase = settings->getApiService();
    if (apiBase.isEmpty()) {
        APP_LOG(REPORT_LOG_ERROR, "MorvaApplication::app_module_init",
                "failed to read the api base from settings");
    } else {
        cg::client::webapi::WebApiClient::getInstance().setApiUrlBase(apiBase.toStdString());
    }
    // Needs the settings for its address and holds up the start until the request has ended.
    const int64_t serverTimeMs = async_timebase();
    time_base_ns_set(serverTimeMs * kNsPerMs);  // async_timebase keeps it in range; 0 or less: unset

    const std::string gameId = cmdline_parse_game_id();
    APP_LOG(REPORT_LOG_INFO, "MorvaApplication::app_module_init", "kelpix start game %s", gameId.c_str());

    // Kept for the teardown, which must not shut down reporting that was not started; m_moduleStep
    // moves on in both cases and cannot tell them apart.
    m_reportOn = !settings->isReportDisabled();
    if (m_reportOn) {
        if (m_services.reportInit) m_services.reportInit(kReporter);
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::app_module_init", "log inited");
        Singleton<TimeCost>::instance()->setGameId(gameId);
        if (m_services.report != nullptr) {
            m_services.report->setGameId(gameId);
            m_services.report->init(serverTimeMs);
            m_services.report->reportSysInfo();
            m_services.report->reportRouterInfo();
        }
        if (m_services.zdReport != nullptr) {
            m_services.zdReport->init();
            m_services.zdReport->reportSysInfo();
        }
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::app_module_init", "report inited");
    }
    m_moduleStep = kReporting;

    // The product's log hook is a function of DebugHelper, so the helper is set up before the hook
    // goes in.
    DebugHelper::instance()->init();
    report_set_log_hook(m_services.logHook);
    cg::client::debug::DebuggerFileUploaderFactory::instance()->activate();
    m_moduleStep = kDebug;

    // Handed over also with reporting off: the client then sends nothing.
    if (m_services.report != nullptr) {
        m_services.report->reportCommon(kStartEventId, 0, "hello, cloud game!", "");
        m_services.report->reportCommon(kShimEventId, 0, m_shimCompat ? "1" : "0", "");
    }
    m_moduleStep = kEvents;

    dump_screen();
    // The feedback window sits above the event registry that opens it.
    cg::ui::custom::EventManager::setFeedbackWindowOpener(&openFeedbackWindow);
    cg::ui::custom::EventManager::instance();
    RegionList* regions = Singleton<RegionList>::instance();
    regions->setGameId(gameId);
    regions->refresh();
    Singleton<FeedbackPoster>::instance()->init();
    Singleton<MaintainService>::instance()->start(gameId);
    m_moduleStep = kWorkers;
    return true;
}

// Undoes the stages from the last to the first, each guarded by the step it was started under. The
// crash client goes last, so a crash during the teardown can still be reported. Resetting
// m_moduleStep at the end makes a second call skip the guarded parts.
void MorvaApplication::app_module_uninit() {
    // Before the settings, reporting and libcurl that they use go down.
    if (!StateNetTest::finishQueueExits(kQueueExitWaitMs, kQueueExitCancelWaitMs)) m_transfersLeft = true;
    if (m_moduleStep >= kWorkers) {
        Singleton<MaintainService>::instance()->stop();
        Singleton<FeedbackPoster>::instance()->uninit();
        Singleton<RegionList>::instance()->stopRefresh();
    }
    // The end event has to go out while the report object is still up, hence before its uninit
    // below.
    if (m_moduleStep >= kEvents && m_services.report != nullptr) {
        m_services.report->reportCommon(kEndEventId, 0, "byebye, cloud game!", "");
    }
    if (m_moduleStep >= kDebug) {
        cg::client::debug::DebuggerFileUploaderFactory::instance()->deactivate();
        DebugHelper::instance()->uninit();
    }
    if (m_moduleStep >= kReporting && m_reportOn) {
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::app_module_uninit", "zd uninit begin");
        if (m_services.zdReport != nullptr) m_services.zdReport->uninit();
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::app_module_uninit", "zd uninit end");
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::app_module_uninit", "lumeta uninit begin");
        if (m_services.report != nullptr) m_services.report->uninit();
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::app_module_uninit", "lumeta uninit end");
        if (m_services.reportUninit) m_services.reportUninit();
    }
    m_gameServices.reset();
    if (m_moduleStep >= kCrashClient) uninit_crash_report();
    m_moduleStep = kNone;
    m_reportOn = false;
}

// Called also after a failed initialize, so the steps check what was reached. The modules go first
// because they use libcurl and because app_module_uninit decides through m_transfersLeft whether
// libcurl may be cleaned up.
void MorvaApplication::uninitialize() {
    app_module_uninit();
    app_env_uninit();
    uninit_mouse_sensitive_config();
    // The preload may still be loading; it must not outlive the statics.
    waitPreLoadLibrary();
    // Holds nothing after a refusal, but forgets the refusal's answer.
    releaseSingleInstance();
    if (m_singleInstance) {
        m_singleInstance = false;
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::uninitialize", "com uninitialize");
    }
}

// Fetches the server's time in milliseconds and waits for the answer. A failed request, bad JSON,
// a missing or mistyped field and a time too large all give 0; a zero or negative time is logged
// and returned as it came. The caller treats 0 or less as unset.
int64_t MorvaApplication::async_timebase() {
    static const char kFn[] = "MorvaApplication::async_timebase";
    const std::string url = Singleton<Settings>::instance()->getApiService().toStdString() + kServerTimePath;
    char* body = nullptr;
    int length = 0;
    int error = 0;
    const bool got = corekit::CGHttpRequestGet(url.c_str(), &body, length, error, true, 2, 3);
    if (!got || body == nullptr) {
        corekit::CGHttpFree(body);
        APP_LOG(REPORT_LOG_INFO, kFn, "http request async time failed with curl code %d", error);
        return 0;
    }
    json_error_t parseError;
    // Parsed by length, so the body needs no closing zero; jansson copies what it keeps, and the
    // body can be freed right away.
    json_t* root = json_loadb(body, static_cast<size_t>(length), 0, &parseError);
    corekit::CGHttpFree(body);
    if (root == nullptr) {
        APP_LOG(REPORT_LOG_INFO, kFn,
                "json_loads failed, line %d, column %d, position %d, source %s, text %s", parseError.line,
                parseError.column, parseError.position, parseError.source, parseError.text);
        return 0;
    }
    int64_t time = 0;
    // Both are borrowed from root and need no release of their own, but they must not be used
    // after the json_decref below.
    json_t* code = json_object_get(root, "code");
    json_t* value = json_object_get(root, "time");
    if (code == nullptr) {
        APP_LOG(REPORT_LOG_INFO, kFn, "json has no code");
    } else if (!json_is_integer(code) && !json_is_string(code)) {
        APP_LOG(REPORT_LOG_INFO, kFn, "get code failed, expect type %d/%d rather than %d", JSON_INTEGER,
                JSON_STRING, static_cast<int>(json_typeof(code)));
    } else if (value == nullptr) {
        APP_LOG(REPORT_LOG_INFO, kFn, "json has no time");
    } else if (!json_is_integer(value) && !json_is_string(value)) {
        APP_LOG(REPORT_LOG_INFO, kFn, "get time failed, expect type %d/%d rather than %d", JSON_INTEGER,
                JSON_STRING, static_cast<int>(json_typeof(value)));
    } else {
        // The time may come as a number or as text: 1700000000000 and "1700000000000" give the
        // same result, while text such as "12x" gives 0.
        time = json_is_integer(value) ? static_cast<int64_t>(json_integer_value(value))
                                      : static_cast<int64_t>(decimal(json_string_value(value)));
        // time * 1000000 has to fit 64 bits, so the largest time let through is 9223372036854; the
        // caller multiplies without checking again.
        if (time <= 0) {
            APP_LOG(REPORT_LOG_INFO, kFn, "time is not valid, %lld", static_cast<long long>(time));
        } else if (time > INT64_MAX / kNsPerMs) {
            // Its nanoseconds would overflow the time base.
            APP_LOG(REPORT_LOG_INFO, kFn, "time is out of range, %lld", static_cast<long long>(time));
            time = 0;
        }
    }
    json_decref(root);
    return time;
}

std::string MorvaApplication::cmdline_parse_game_id() {
    QCommandLineParser parser;
    QCommandLineOption gameId(QStringList{"i", "id"}, "Target MORVA game id", "game_id", "");
    parser.addOption(gameId);
    // parse only notes unknown options, where process would end the program, so the player's other
    // options do not stop the start. Both "-i 1234" and "--id=1234" give "1234". arguments() needs
    // the application object, which run has already made.
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(gameId)) return parser.value(gameId).toStdString();
    APP_LOG(REPORT_LOG_ERROR, "MorvaApplication::cmdline_parse_game_id", "parse game id failed");
    return std::string();
}

// Needs the QApplication made in run. The index is the position in Qt's list, and without a screen
// nothing is logged.
void MorvaApplication::dump_screen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        const QRect geometry = screens[i]->geometry();
        APP_LOG(REPORT_LOG_INFO, "MorvaApplication::dump_screen",
                "[main]screen index : %d , width : %d, height : %d, dpi : %f", i, geometry.width(),
                geometry.height(), screens[i]->logicalDotsPerInch());
    }
}
