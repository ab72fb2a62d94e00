/*
 * Prepares crash reporting at startup and undoes the player's system changes when a crash comes.
 * init_crash_report() registers the filter, fixes the marker path and backs up the mouse speed;
 * the uid and gid setters then keep the report's extension text current. On a crash
 * start_exception_filter() logs in a way that suits its context, then restores the mouse speed and
 * removes the marker. The crash path relies on globals filled beforehand, so initialization has to
 * come first.
 */
#include "player/crash/crash_report.h"

#include "player/crash/crash_road_fault.h"
#include "player/crash/mouse_speed.h"

#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/crashpost/crash_post.h"
#include "morvacommon/player_errors.h"
#include "platform/crash/crash_post_store.h"
#include "morvacommon/version/version.h"

#include <QStandardPaths>
#include <QString>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

const char kAppName[] = "morvagamelink";
const char kAppDisplayName[] = "Morva Cloud Game Client";
constexpr uint32_t kLcid = 2052;

morva::player::MouseSpeedBackup g_mouseSpeed;
// Fixed at init so the crash path needs no environment or heap.
std::string g_markerPath;
std::string g_crashUid;
int g_crashGid = 0;

// 0 when no version could be read. The same number goes to SetCrashPostUin and SetExtInfo.
uint32_t versionType() {
    Version* version = readVersionXml();
    return version != nullptr ? version->getType() : 0;
}

// Decoding replaces malformed bytes with U+FFFD, so they do not survive the round trip: a lone
// 0xFF comes back as three other bytes and the comparison fails.
bool isUtf8(const std::string& text) {
    QString decoded = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    return decoded.toUtf8().toStdString() == text;
}

// Uses bare write() because it also runs inside a signal handler, where stdio could deadlock or
// allocate. Short writes continue from where they stopped; an error other than EINTR gives up
// silently.
void writeStderr(const char* line) {
    size_t left = strlen(line);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, line, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void init_crash_report() {
    char path[PATH_MAX] = {};
    // readlink() adds no terminator, so one byte is kept free for it. On failure the path becomes
    // an empty string.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n < 0) n = 0;
    path[n] = '\0';
    Version* version = readVersionXml();
    // The restart command line matters only where a restart can happen.
    const std::string restartLine = crash_road_fault_armed()
                                        ? crash_road_restart_command_line(crash_road_own_arguments())
                                        : std::string();
    CrashPost::InitCrashPost(kAppName, kAppDisplayName, path, restartLine.c_str(),
                             static_cast<uint16_t>(version ? version->getMajor() : 0),
                             static_cast<uint16_t>(version ? version->getMinor() : 0),
                             version ? version->getBuild() : 0, 1, 1, kLcid, 0, CrashPost::noLogCallback());
    CrashPost::SetCrashPostUin(versionType(), 0);
    CrashPost::SetCrashPostFlag(CRASHPOST_FLAG_NO_RESTART);
    CrashPost::SetCustomFiltFunc(&start_exception_filter);
    hand_log_folder_to_crash_report();
    g_markerPath = crash_report_marker_location();
    // If neither setter has run yet, this registers "uid:|gid:0", so even an early crash has a
    // well-formed text.
    refresh_crash_report_ext_info();
    backup_system_initial_setting();
}

void hand_log_folder_to_crash_report() {
    const std::string listed = CrashPostStore::listWithFolderFirst(
        CrashPostStore::readValue(kAppName, "InstallDir"), report_log_folder());
    // Any result but 1 counts as failure. It is only logged, and initialization goes on.
    if (CrashPost::SetLogFileMd5Dir(kAppName, listed.c_str(), nullptr) != 1) {
        report_log(REPORT_LOG_ERROR, __FILE__, "hand_log_folder_to_crash_report", __LINE__,
                   "the crash report tool's folder list cannot be written; reports list no log files");
    }
}

void uninit_crash_report() { CrashPost::UninitCrashPost(); }

void set_crash_report_uid() {
    const char* userId = cg::client::user_internal::UserInternalFactory::instance()->getUserId();
    // A null id becomes an empty string, which passes the UTF-8 check and so clears the previous
    // uid.
    std::string id = userId != nullptr ? userId : "";
    if (!isUtf8(id)) {
        report_log(REPORT_LOG_ERROR, __FILE__, "set_crash_report_uid", __LINE__,
                   "user id is not UTF-8, keeping the previous one");
        return;
    }
    g_crashUid = id;
    refresh_crash_report_ext_info();
}

void set_crash_report_gid(int gameId) {
    g_crashGid = gameId;
    refresh_crash_report_ext_info();
}

// User 42 in game 1234 gives "uid:42|gid:1234".
std::string crash_report_ext_text() { return "uid:" + g_crashUid + "|gid:" + std::to_string(g_crashGid); }

// Called on every change of uid or gid, so the text is already handed over when a crash happens
// and the filter need not build strings.
void refresh_crash_report_ext_info() {
    CrashPost::SetExtInfo(versionType(), 0, crash_report_ext_text().c_str());
}

const std::string& crash_report_marker_path() { return g_markerPath; }

// Returns an empty path when Qt knows no config location; restore_system_initial_setting() then
// skips the unlink.
std::string crash_report_marker_location() {
    QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config.isEmpty() ? std::string()
                            : (config + QStringLiteral("/Control Panel/MorvaBackupOk")).toStdString();
}

void backup_system_initial_setting() {
    if (!g_mouseSpeed.backup()) {
        report_log(REPORT_LOG_ERROR, __FILE__, "backup_system_initial_setting", __LINE__,
                   "get moust speed failed,error code:%u", static_cast<unsigned>(errno));
    }
}

// Runs for both kinds of crash. The mouse speed is touched only if a backup was saved, and a
// failed restore does not keep the marker from being removed.
void restore_system_initial_setting() {
    // Async-signal-safe: raw X requests, unlink and write only.
    if (g_mouseSpeed.saved() && !g_mouseSpeed.restoreFromCrash()) {
        writeStderr("restore_system_initial_setting: restore mouse speed failed\n");
    }
    if (!g_markerPath.empty()) unlink(g_markerPath.c_str());  // missing: nothing to do
}

int start_exception_filter(CrashPostPointers* pointers) {
    // In a signal handler the interrupted code may hold the heap or log locks, so that branch only
    // writes to stderr. Null pointers count as an ordinary call, where the full log and error
    // report can be used.
    if (pointers != nullptr && pointers->fromSignal != 0) {
        writeStderr("start_exception_filter: ***************** Applicaiton crashed *****************\n");
    } else {
        report_log(REPORT_LOG_ERROR, __FILE__, "start_exception_filter", __LINE__,
                   "***************** Applicaiton crashed *****************");
        report_error(cg::client::kModuleApplication, cg::client::player::kAppCrashed, 0,
                     "application crashed.");
    }
    restore_system_initial_setting();
    return 0;
}
