#include "signkit/settings_store.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QString>

namespace cg::client::user {

namespace {

// The registry tree "Software\Norvane\Morva" of the player's settings.
const char kStoreFolder[] = "Norvane/Morva";

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The file of the application's store; empty when there is no config folder.
QString storePath(const std::string& appName) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (folder.isEmpty()) return QString();
    return folder + QLatin1Char('/') + QLatin1String(kStoreFolder) + QLatin1Char('/') + fromUtf8(appName) +
           QLatin1String(".ini");
}

}  // namespace

bool isSafeAppName(const std::string& appName) {
    if (appName.empty() || appName == "." || appName == "..") return false;
    return appName.find_first_of("/\\") == std::string::npos;
}

bool settingsStoreWrite(const std::string& appName, const std::string& group, const std::string& key,
                        const std::string& value) {
    if (!isSafeAppName(appName)) return false;
    const QString path = storePath(appName);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSettings store(path, QSettings::IniFormat);
    store.beginGroup(fromUtf8(group));
    store.setValue(fromUtf8(key), fromUtf8(value));
    store.endGroup();
    store.sync();
    return store.status() == QSettings::NoError;
}

bool settingsStoreRemoveGroup(const std::string& appName, const std::string& group) {
    if (!isSafeAppName(appName)) return false;
    const QString path = storePath(appName);
    // Nothing to remove from a store that was never written; opening it
    // would leave an empty file behind.
    if (path.isEmpty() || !QFileInfo::exists(path)) return true;
    QSettings store(path, QSettings::IniFormat);
    store.remove(fromUtf8(group));
    store.sync();
    return store.status() == QSettings::NoError;
}

}  // namespace cg::client::user
