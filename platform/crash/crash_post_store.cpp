/*
 * Keeps named strings in one INI file per application, through QSettings. Reads, writes and
 * removals first turn the application name into a path and stop if that comes back empty, so a
 * refused name never reaches the disk. Each call opens its own QSettings, and changes report the
 * status left by a sync. The folder list is worked out apart from the store, on strings plus a
 * look at the file system.
 */
#include "platform/crash/crash_post_store.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace CrashPostStore {
namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

bool writable(QSettings& store) {
    // QSettings holds changes back until a sync, so the status before it would not yet show a
    // failed write.
    store.sync();
    return store.status() == QSettings::NoError;
}

// The size check keeps the root: "/" stays "/", while "/a//" becomes "/a".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string storePath(const std::string& application) {
    QString name = fromUtf8(application);
    if (name.isEmpty() || name.size() > kMaxApplicationNameChars) return std::string();
    // With both separators refused, the dot names matter only as whole names; "a..b" passes.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String("..") ||
        name == QLatin1String(".")) {
        return std::string();
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (folder.isEmpty()) return std::string();
    return (folder + QLatin1String("/Norvane/crashPost/") + name + QLatin1String(".ini")).toStdString();
}

bool writeValue(const std::string& application, const std::string& name, const std::string& value) {
    std::string path = storePath(application);
    if (path.empty()) return false;
    QString file = QString::fromStdString(path);
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) return false;
    QSettings store(file, QSettings::IniFormat);
    store.setValue(fromUtf8(name), fromUtf8(value));
    return writable(store);
}

bool removeValue(const std::string& application, const std::string& name) {
    std::string path = storePath(application);
    if (path.empty()) return false;
    QSettings store(QString::fromStdString(path), QSettings::IniFormat);
    store.remove(fromUtf8(name));
    return writable(store);
}

std::string readValue(const std::string& application, const std::string& name) {
    std::string path = storePath(application);
    if (path.empty()) return std::string();
    QSettings store(QString::fromStdString(path), QSettings::IniFormat);
    // A missing key gives an invalid QVariant, which turns into "", the same as a stored empty
    // value.
    return store.value(fromUtf8(name)).toString().toUtf8().toStdString();
}

std::string listWithFolderFirst(const std::string& list, const std::string& folder) {
    std::vector<std::string> kept;
    const std::string own = withoutTrailingSlashes(folder);
    // Not checked for existence, and it counts toward the limit, so at most three others follow
    // it.
    if (!own.empty()) kept.push_back(own);
    size_t start = 0;
    // For "a;b" (size 3) start goes 0, 2, 4 and the loop ends; a start equal to the size is still
    // valid for substr and gives an empty entry, skipped below.
    while (start <= list.size() && kept.size() < static_cast<size_t>(kMaxListedFolders)) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = withoutTrailingSlashes(list.substr(start, end - start));
        start = end + 1;
        if (entry.empty() || std::find(kept.begin(), kept.end(), entry) != kept.end() || !isFolder(entry))
            continue;
        kept.push_back(entry);
    }
    std::string joined;
    for (const std::string& entry : kept) joined += (joined.empty() ? "" : ";") + entry;
    return joined;
}

}  // namespace CrashPostStore
