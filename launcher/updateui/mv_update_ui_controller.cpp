/*
 * Drives an update from the offer to the started installer. An accepted offer or a direct
 * runUpdate opens the status window and starts a download, whose callbacks are carried to the main
 * thread through a shared RunState. The window then calls back into installPackage, which checks
 * the package, copies the bootstrapper and launches that copy. A refusal or a failure at any of
 * these install steps shows an alert and returns a nonzero code, which keeps the application
 * running.
 */
#include "launcher/updateui/mv_update_ui_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_update_entry.h"
#include "launcher/base/mv_update_manager.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_version.h"
#include "launcher/common/signature_verifier.h"
#include "launcher/common/uuid.h"
#include "launcher/uitoolkit/alert_box.h"
#include "launcher/updateui/mv_update_alert_window.h"
#include "launcher/updateui/mv_update_installer.h"
#include "launcher/updateui/mv_update_status_window.h"
#include "outside/mvasynctask/mvasynctask.h"

namespace {

using MORVA::Base::MVUpdateManager;
using MORVA::Common::MVLogger;
using MORVA::Common::MVLogLevel;
using MORVA::Common::MVSingletonBase;
using MORVA::Common::MVVersionUtil;
using MORVA::Common::MVVersion::VersionInfo;

constexpr const char* kOfficialSiteUrl = "https://www.morva.net";

MVUpdateManager& updateManager() { return MVSingletonBase<MVUpdateManager>::getInstance(); }

// What an update run shares with the tasks it posts; the last of them frees it.
struct RunState {
    // Set when the run ends; posted tasks test it before they use the window through a raw
    // pointer.
    std::atomic<bool> stop{false};
    std::mutex lock;  // guards the two below
    bool progressPending = false;
    float latestFraction = 0.0f;
};

// The private folder must still be ours alone before its files are used.
bool folderIsPrivate(const std::string& folder) {
    // lstat does not follow links, so a symbolic link in the folder's place fails the directory
    // test. The mask rejects any right for group or others: 0700 passes, while 0750 leaves 050 and
    // fails.
    struct stat st {};
    return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// "a.b.c.d" with each number unsigned, as a signed version is written.
std::string versionText(const VersionInfo& version) {
    const uint64_t value = version.integerValue();
    return std::to_string(value >> 48) + "." + std::to_string((value >> 32) & 0xFFFF) + "." +
           std::to_string((value >> 16) & 0xFFFF) + "." + std::to_string(value & 0xFFFF);
}

// The install-failed alert's texts for a package that is refused.
constexpr const char* kSignatureAlert = "签名校验失败";
constexpr const char* kNotNewerAlert = "安装包版本不高于当前版本";

// The service's text with its control and non-ASCII bytes as '?', for a log line.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// Whoever answers the update check could otherwise hand back an older
// package the maker once signed: the version the signature covers must be
// newer than the running launcher and the one the check offered (read as
// the check reads it). The alert's text when it is not, else null.
const char* refuseOtherThanTheOfferedUpdate(const VersionInfo& signedVersion, const std::string& offered) {
    const VersionInfo running = MVVersionUtil::appVersion();
    const std::string text = versionText(signedVersion);
    if (signedVersion.integerValue() <= running.integerValue()) {
        MVLogger(MVLogLevel::Error).Stream() << "the package's signed version " << text
                                             << " is not newer than the running " << versionText(running);
        // The signature is sound: the user is told that the package would
        // not update, not that it is broken.
        return kNotNewerAlert;
    }
    // Neither being older than the other means the check counts them as the same version; a
    // package newer than the offered one is therefore refused as well.
    if (MORVA::Base::IsOlderVersion(text, offered) || MORVA::Base::IsOlderVersion(offered, text)) {
        MVLogger(MVLogLevel::Error).Stream()
            << "the package's signed version " << text << " is not the offered " << printable(offered);
        return kSignatureAlert;
    }
    return nullptr;
}

}  // namespace

// Both are defined here because the header only declares MVUpdateAlertWindow, and destroying the
// unique_ptr member needs the complete type.
MVUpdateUIController::MVUpdateUIController() = default;
MVUpdateUIController::~MVUpdateUIController() = default;

void MVUpdateUIController::showUpdateAlert() {
    MVUpdateManager& manager = updateManager();
    MVUpdateAlertWindow window(manager.getLastVersion(), manager.getNewFeatures(),
                               MVVersionUtil::appVersion().stringValue());
    window.doModal();
    // Without automatic install, the status window waits for its OK button once the download is
    // ready.
    if (window.accepted()) runUpdate(false);
}

// The public entry makes no offer first and installs as soon as the download has succeeded.
void MVUpdateUIController::runUpdate() { runUpdate(true); }

void MVUpdateUIController::runUpdate(bool autoInstall) {
    auto window = std::make_unique<MVUpdateStatusWindow>(true);
    window->setAutoInstall(autoInstall);
    auto state = std::make_shared<RunState>();
    // The callbacks hold this raw pointer, while the unique_ptr here keeps ownership. It may be
    // used only until the reset at the end of this method, which the stop flag guards.
    MVUpdateStatusWindow* target = window.get();
    updateManager().downloadPacakge(
        [state, target](uint64_t received, uint64_t total) {
            // With no known total there is no fraction to show, and the division below would be by
            // zero.
            if (total == 0) return;
            const float fraction = static_cast<float>(received) / static_cast<float>(total);
            {
                std::lock_guard<std::mutex> guard(state->lock);
                state->latestFraction = fraction;
                // A task already on its way will pick up the value just stored. If 0.1, 0.2 and
                // 0.3 arrive before it runs, one task is posted and it shows 0.3.
                if (state->progressPending) return;
                state->progressPending = true;
            }
            MORVA::Common::MVAsyncTask::postMainTask([state, target] {
                float latest;
                {
                    // Clearing the flag and taking the value under one lock loses no progress: a
                    // later value is either read here or finds the flag clear and posts its own
                    // task.
                    std::lock_guard<std::mutex> guard(state->lock);
                    state->progressPending = false;
                    latest = state->latestFraction;
                }
                // The lock is already released, so the download's callback never waits for the
                // window to redraw.
                if (!state->stop.load()) target->onDownloadProgress(latest);
            });
        },
        [state, target](int result) {
            // Posted on its own, not merged like progress, so the result isn't replaced by another
            // value.
            MORVA::Common::MVAsyncTask::postMainTask([state, target, result] {
                if (!state->stop.load()) target->onDownloadFinished(result);
            });
        });
    // Must be set before the modal loop, where a finished download may call the delegate.
    // shared_from_this requires that a shared_ptr already owns this controller, otherwise it
    // throws.
    window->setDelegate(std::weak_ptr<IMVUpdateStatusDelegate>(shared_from_this()));
    window->doModal();
    // The flag comes before the window's destruction: a task still queued then finds it set and
    // leaves the pointer alone. The tasks' own shares keep RunState alive for that test.
    state->stop.store(true);
    updateManager().cancelDownload();
    window.reset();
}

void MVUpdateUIController::showLatestVersion() {
    // show() returns at once, unlike the modal windows, so this one is a member that outlives the
    // call.
    if (!m_latestVersionWindow) {
        MVUpdateManager& manager = updateManager();
        m_latestVersionWindow = std::make_unique<MVUpdateAlertWindow>(
            manager.getLastVersion(), manager.getNewFeatures(), MVVersionUtil::appVersion().stringValue());
    }
    m_latestVersionWindow->showAsLatestVersion();
    m_latestVersionWindow->show();
}

// Runs the checks in order, and the first failure picks the alert's text. The digest and the
// signature are both checked on the bytes read here, so they judge the same content. Nothing is
// copied or started until refusal has stayed null through all of them.
int MVUpdateUIController::installPackage() {
    MVUpdateManager& manager = updateManager();
    const std::string package = manager.getPackagePath();
    const std::string folder = manager.getPackageFolder();
    std::string bytes;
    std::string error;
    const char* refusal = nullptr;
    if (!folderIsPrivate(folder)) {
        MVLogger(MVLogLevel::Error).Stream() << "the update folder is not private: " << folder;
        refusal = kSignatureAlert;
    } else if (!MORVA::Common::SignatureVerifier::ReadPackageFile(package, bytes, error)) {
        MVLogger(MVLogLevel::Error).Stream() << "cannot read the package " << package << ": " << error;
        refusal = kSignatureAlert;
    } else if (!manager.getExpectedMd5().empty() &&
               !MVUpdateManager::MatchesDigest(bytes, manager.getExpectedMd5())) {
        refusal = kSignatureAlert;
    } else {
        VersionInfo signedVersion;
        // signedVersion is compared only after the signature check has succeeded; a failed check
        // goes straight to the signature alert.
        refusal = MORVA::Common::SignatureVerifier::GetSignedPackageVersion(bytes, signedVersion)
                      ? refuseOtherThanTheOfferedUpdate(signedVersion, manager.getLastVersion())
                      : kSignatureAlert;
    }
    if (refusal != nullptr) {
        showInstallFailedAlert(refusal);
        return MORVA::UI::kInstallRefused;
    }

    // The fresh name keeps this copy apart from the package and from the copies of earlier
    // attempts.
    const std::filesystem::path target = std::filesystem::path(folder) / MORVA::Common::UUID::UUIDString();
    const std::filesystem::path source =
        MORVA::Base::MVDirectoryManager::appExecutablePath().parent_path() / MORVA::UI::kInstallerFileName;
    std::error_code copyError;
    // The error_code overloads report failures without throwing. Permissions are set only after a
    // good copy, because a successful second call would clear the first one's error. They give the
    // owner read, write and execute and everyone else nothing, whatever mode the source had.
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, copyError);
    if (!copyError)
        std::filesystem::permissions(target, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, copyError);
    if (copyError) {
        MVLogger(MVLogLevel::Error).Stream() << "copy auto update error " << copyError.message();
        showInstallFailedAlert("文件拷贝失败");
        return MORVA::UI::kInstallRefused;
    }

    const int result = MORVA::UI::launchInstaller(
        MORVA::UI::installerArguments(target.string(), package, MVVersionUtil::specialTags()));
    MVLogger(MVLogLevel::Info).Stream() << "install end " << result;
    // Only launch failures get here, since refusals have returned above; a missing installer, for
    // example, shows "code : 4".
    if (result != 0) showInstallFailedAlert("code : " + std::to_string(result));
    return result;
}

// Blocks until the alert is dismissed, so installPackage returns its code only after that. The
// message is plain text because it can hold a system error or a code, while the helper button
// carries the link's markup.
void MVUpdateUIController::showInstallFailedAlert(const std::string& message) {
    UiToolkit::AlertBox box;
    box.setTitleText(QStringLiteral("安装失败"));
    box.setMessageTextFormat(Qt::PlainText);
    box.setMessageText(QString::fromStdString(message));
    box.setAcceptButtonVisible(true);
    box.setAcceptButtonText(QStringLiteral("确定"));
    box.setHelperButtonVisible(true);
    box.setHelperButtonText(
        QStringLiteral("<a style=\"color:#00fdff;text-decoration:none;\" href=\"%1\">反馈</a>")
            .arg(QLatin1String(kOfficialSiteUrl)));
    box.setRejectButtonVisible(false);
    box.setCheckboxVisible(false);
    box.doModal();
}

namespace MORVA {
namespace UI {

// Made as a shared_ptr from the start, which runUpdate needs for shared_from_this.
std::shared_ptr<IMVUpdateUIController> createUpdateUIController() {
    return std::make_shared<MVUpdateUIController>();
}

}  // namespace UI
}  // namespace MORVA
