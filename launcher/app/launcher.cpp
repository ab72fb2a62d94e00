/*
 * Runs the launcher from its command line to its exit code. Crash reporting and the logger come up
 * first, and the platform core is then booted by a task inside the event loop, so a failed boot
 * can end that loop through its exit code. When the loop returns, whatever the reason, the URL
 * handler, the platform and the SDK manager are taken down in turn. The provider is the one way to
 * the platform core, and it is asked once for the boot and again for the shutdown.
 */
#include "launcher/app/launcher.h"

#include "launcher/app/mv_core_delegate.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <QDir>
#include <QFont>

#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_sdk_manager.h"
#include "launcher/common/mv_app_singleton.h"
#include "launcher/common/mv_file_system.h"
#include "launcher/app/desktop_url_opener.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_version.h"
#include "platform/crash/crash_post_store.h"
#include "outside/mvasynctask/mvasynctask.h"
#include "platform/copydata/copy_data.h"
#include "platform/loader/loaded_libraries.h"

namespace MORVA {

namespace {

using Common::MVLogger;
using Common::MVLogLevel;

// Names the application in reports and in the crash report tool's store.
const char kCrashAppName[] = "morvagamelink";

Base::MVSdkManager& sdk() { return Common::MVSingletonBase<Base::MVSdkManager>::getInstance(); }

}  // namespace

MVApplication::MVApplication(int& argc, char** argv) : QApplication(argc, argv) {
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    // The two -1 values leave point size and weight at Qt's defaults. The style hint below matters
    // when the family is not installed and Qt has to choose a substitute.
    QFont font(QStringLiteral("Microsoft YaHei"), -1, -1, false);
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    QApplication::setFont(font);
}

// The first match decides, even if its value is empty; later arguments with the same prefix are
// not looked at.
std::string specialVersArgument(int argc, char** argv, const char* prefix) {
    const size_t length = std::strlen(prefix);
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr || std::strncmp(argv[i], prefix, length) != 0) continue;
        // The search starts at the beginning of the argument, not behind the prefix, and stops at
        // the first "=": "/specialvers=a=b" gives "a=b". A match without any "=" gives the empty
        // string.
        const char* equals = std::strchr(argv[i], '=');
        return equals != nullptr ? std::string(equals + 1) : std::string();
    }
    return std::string();
}

void activateRunningInstance() {
    static const char kEmpty[] = "";
    std::string failure;
    // The message has no payload; its id alone carries the request. Any outcome but kFailed ends
    // the call silently.
    if (morva::platform::sendCopyData(kMainWindowTitle, kActivateCopyDataId, kEmpty, 0, &failure) !=
        morva::platform::CopyDataSend::kFailed)
        return;
    // The running launcher cannot be reached (its message folder is
    // refused, its queue is full): this launch has no logger yet, and
    // without a line the user would find nothing about it.
    Common::InitializeLogger(Base::MVDirectoryManager::appLogsFolderPath());
    MVLogger(MVLogLevel::Error).Stream()
        << "A second launch cannot bring the running launcher to the front: " << failure;
}

int onApplicationCrashed(CrashPostPointers* pointers) {
    static const char kLine[] = "***************** Applicaiton crashed *****************\n";
    // A null pointer takes the logger branch, like a call that does not come from a signal.
    if (pointers != nullptr && pointers->fromSignal != 0) {
        // Inside a signal handler: the logger may hold a lock the crashed
        // code held, so only a plain write.
        ssize_t ignored = ::write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
        (void)ignored;
    } else {
        MVLogger(MVLogLevel::Fatal).Stream() << "***************** Applicaiton crashed *****************";
    }
    return 0;
}

void initCrashReport() {
    const Common::MVVersion::VersionInfo version = Common::MVVersionUtil::appVersion();
    const std::string self = Common::MVFileSystem::GetAppFullPath().string();
    // The casts narrow without a check: a major or minor of 65537 would arrive as 1. The revision
    // passes through int32_t first, so -1 arrives as 4294967295.
    CrashPost::InitCrashPostEx(kCrashAppName, "MORVA", self.c_str(), "", static_cast<uint16_t>(version.major),
                               static_cast<uint16_t>(version.minor),
                               static_cast<uint32_t>(static_cast<int32_t>(version.revision)), 1, 1, 2052, 0,
                               CrashPost::noLogCallback(), 0);
    CrashPost::ValidateCrashPost();
    // The user id and the flag are set only when the client has its info record; the crash
    // callback below is registered in either case.
    if (CrashPost::GetCrashPostInfo() != nullptr) {
        CrashPost::SetCrashPostUin(0, 0);
        CrashPost::SetCrashPostFlag(CRASHPOST_FLAG_NO_RESTART);
    }
    CrashPost::SetCustomFiltFunc(&onApplicationCrashed);
}

void handLogFolderToCrashReport(const std::string& folder) {
    const std::string listed =
        CrashPostStore::listWithFolderFirst(CrashPostStore::readValue(kCrashAppName, "InstallDir"), folder);
    // Any result but 1 counts as a failure. It is only logged, and the launch goes on.
    if (CrashPost::SetLogFileMd5Dir(kCrashAppName, listed.c_str(), nullptr) != 1)
        MVLogger(MVLogLevel::Error).Stream()
            << "The crash report tool's folder list cannot be written; reports list no log files";
}

// Must run inside the event loop: QCoreApplication::exit has no effect before exec has started.
void bootPlatform(const PlatformProvider& provider) {
    std::shared_ptr<Core::MVPlatform> platform = provider();
    if (platform)
        // The factory lives in the platform core: it refers to it by address.
        platform->setDelegateFactory([core = platform.get()](std::weak_ptr<IMVMainUIController> controller) {
            auto delegate = std::make_shared<MVCoreDelegate>(std::move(controller));
            // The listener holds the delegate weakly, so the event bus does not keep it alive; an
            // event that arrives after the delegate is gone does nothing.
            std::weak_ptr<MVCoreDelegate> weak = delegate;
            core->platformEventBus()->registerEventListener(Core::MVPlatformEvent::kMainWindowLoadDone,
                                                            [weak](const std::shared_ptr<Common::MVEvent>&) {
                                                                if (auto d = weak.lock())
                                                                    d->runUpdateCheck(false);
                                                            });
            return std::shared_ptr<IMVMainUIDelegate>(delegate);
        });
    // A null platform skips the factory above and fails here before initialize is tried, so it
    // ends the launcher like a failed initialize.
    if (!platform || !platform->initialize()) {
        MVLogger(MVLogLevel::Fatal).Stream() << "Failed to initialize the platform, exit.";
        QCoreApplication::exit(kBootFailedExit);
        return;
    }
    if (!platform->start()) {
        MVLogger(MVLogLevel::Fatal).Stream() << "Failed to start the platform, exit.";
        QCoreApplication::exit(kBootFailedExit);
    }
}

int runLauncher(const PlatformProvider& provider) {
    initCrashReport();
    const std::filesystem::path& logs = Base::MVDirectoryManager::appLogsFolderPath();
    Common::InitializeLogger(logs);
    handLogFolderToCrashReport(logs.string());
    if (!CrashPost::ReporterAvailable())
        MVLogger(MVLogLevel::Error).Stream()
            << "The crash report tool " << CrashPost::ReporterPath() << " is missing; crashes go unreported";
    sdk().init();
    // Lives on this stack frame, so it outlasts the event loop and is still there when uninstall
    // removes the handlers.
    DesktopUrlOpener urlOpener;
    DesktopUrlOpener::install(&urlOpener);
    // The task runs only once exec is processing events, so it captures its own copy of the
    // provider. If the boot fails, exec returns kBootFailedExit and the shutdown below still runs.
    Common::MVAsyncTask::postMainTask([provider] { bootPlatform(provider); });
    const int exitCode = QApplication::exec();
    DesktopUrlOpener::uninstall();
    // Reached after a failed boot too, so stop and unInitialize can be called on a core that never
    // started. The provider has to return the same core as it did for the boot.
    if (std::shared_ptr<Core::MVPlatform> platform = provider()) {
        platform->stop();
        platform->unInitialize();
    }
    sdk().uninit();
    return exitCode;
}

int launcherMain(int argc, char** argv, const PlatformProvider& platform) {
    Common::MVVersionUtil::specialTags(specialVersArgument(argc, argv, kSpecialVersOption));
    Common::MVAppSingleton guard;
    if (!guard.isValid()) {
        activateRunningInstance();
        return 0;
    }
    // Qt reads this attribute and the rounding policy when the application object is built, so
    // both must be set before MVApplication exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    // The main window's browser engine starts from a plug-in, after the
    // application: it shares the GL contexts only when asked before.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    // PassThrough keeps fractional scale factors: a display at 150 % is drawn at 1.5 instead of
    // being rounded to a whole factor.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    int exitCode;
    {
        // The inner block destroys the application before the function returns, while the guard
        // declared above it is still held; a second launch is therefore turned away until the
        // application is gone.
        MVApplication application(argc, argv);
        exitCode = runLauncher(platform);
        // The application's end closes the X display, which unloads the GL
        // driver; under AddressSanitizer the leak check at exit still has to
        // see the driver's own memory as its own.
        morva::platform::keepLoadedLibrariesMapped();
    }
    return exitCode;
}

}  // namespace MORVA
