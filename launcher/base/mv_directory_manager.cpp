/*
 * Works out the launcher's paths on demand and keeps each in a function-local static. Folder
 * getters go through folder(), which builds the path, creates the directory and ends the process
 * on failure, so callers need no error check. The logs, cache, crash and file paths start from
 * appDataFolderPath(), so asking for one of them creates the data folder first.
 */
#include "launcher/base/mv_directory_manager.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <QApplication>

#include "launcher/common/mv_alert_box.h"
#include "launcher/common/mv_file_system.h"
#include "launcher/common/mv_logger.h"

namespace fs = std::filesystem;

namespace MORVA {
namespace Base {

namespace {

using Common::MVLogger;
using Common::MVLogLevel;

fs::path configHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored: "/tmp/c" is used as it is, while "cfg" falls through to the
    // home folder.
    if (config != nullptr && config[0] == '/') return fs::path(config);
    const fs::path& home = Common::MVFileSystem::GetCurrentUserProfileFolder();
    return home.empty() ? fs::path() : home / ".config";
}

// Never returns, which lets folder() hand out its slot without a failure value.
[[noreturn]] void failFolder(const fs::path& folder, const std::string& why) {
    MVLogger(MVLogLevel::Fatal).Stream() << "Failed to create directory " << folder << ": " << why;
    // The cast gives null when there is no application object or just a QCoreApplication, neither
    // of which can show a widget.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
        Common::MVAlertBox::showModalAlert("Failed to create directory", folder.string(), nullptr,
                                           Common::MVAlertBox::kAcceptButton);
    } else {
        std::fprintf(stderr, "Failed to create directory: %s (%s)\n", folder.c_str(), why.c_str());
    }
    // Skips static destructors and atexit handlers.
    std::_Exit(-1);
}

// Fills `slot` from `build` on the first call and makes sure the folder
// exists.
const fs::path& folder(fs::path& slot, fs::path (*build)()) {
    if (!slot.empty()) return slot;
    slot = build();
    // An empty path means that no home or program folder was found, so there is nothing to create.
    if (slot.empty()) failFolder(slot, "no base folder");
    std::error_code error;
    if (fs::is_directory(slot, error)) return slot;
    // create_directories also returns false when the folder appeared since the check above, for
    // instance made by another process, so it is looked at again before giving up.
    if (!fs::create_directories(slot, error) && !fs::is_directory(slot)) {
        failFolder(slot, error ? error.message() : std::string("not a folder"));
    }
    return slot;
}

}  // namespace

const fs::path& MVDirectoryManager::appExecutablePath() { return Common::MVFileSystem::GetAppFullPath(); }

const fs::path& MVDirectoryManager::resouceFolderPath() {
    static fs::path path;
    return folder(path, [] {
        const fs::path& dir = Common::MVFileSystem::GetAppDir();
        return dir.empty() ? dir : dir / "resources";
    });
}

const fs::path& MVDirectoryManager::appDataFolderPath() {
    static fs::path path;
    return folder(path, [] {
        fs::path home = configHome();
        return home.empty() ? home : home / "Norvane" / "MORVA";
    });
}

const fs::path& MVDirectoryManager::appLogsFolderPath() {
    static fs::path path;
    // The inner call makes sure of the data folder before "logs" is added.
    return folder(path, [] { return appDataFolderPath() / "logs"; });
}

const fs::path& MVDirectoryManager::appCacheFolderPath() {
    static fs::path path;
    return folder(path, [] { return appDataFolderPath() / "cache"; });
}

const fs::path& MVDirectoryManager::appDumpFolderPath() {
    static fs::path path;
    return folder(path, [] { return appDataFolderPath() / "crash"; });
}

const fs::path& MVDirectoryManager::userConfigFilePath() {
    static fs::path path;
    // Does not go through folder(), which would create a directory with the file's name.
    if (path.empty()) path = appDataFolderPath() / "data.db";
    return path;
}

const fs::path& MVDirectoryManager::cfvaultConfigFilePath() {
    static fs::path path;
    if (path.empty()) path = appDataFolderPath() / "cfvault.config";
    return path;
}

const fs::path& MVDirectoryManager::userKeyFilePath() {
    static fs::path path;
    if (path.empty()) path = appDataFolderPath() / "data.key";
    return path;
}

}  // namespace Base
}  // namespace MORVA
