/*
 * Answers the client's configuration questions from two sources: overrides read once from the
 * shared storage during init, and a per-user INI file that stays open for reads and writes. An
 * override wins over the file, and the file wins over the built-in defaults. init must succeed
 * first; until then m_store is null, setters that write the file do nothing and getters that need
 * it return empty, false or untouched outputs. Public methods take m_lock, while the helpers
 * expect it to be held, and strings leave as detached copies. setAutoTestParams can replace some
 * overrides later, but only when storage switched automatic test mode on.
 */
#include "morvacommon/setting/settings.h"

#include "gamelink/base/time.h"
#include "gamelink/report/report_log.h"
#include "outside/configvault/storage.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

namespace {

// Built-in base URLs, replaced by the keys of Settings::kProductionBaseKeys
// and Settings::kTestBaseKeys; indexed by Settings' endpoint order (service
// API, schedule API, web API).
const char* const kDefaultProductionBase[3] = {
    "https://api.morva.norvane.com", "https://schedule.morva.norvane.com", "https://web.morva.norvane.com"};
const char* const kDefaultTestBase[3] = {"https://api-test.morva.norvane.com",
                                         "https://schedule-test.morva.norvane.com",
                                         "https://web-test.morva.norvane.com"};
// Key names inside the file's "client" group, in the same endpoint order as the default tables, so
// one index selects a matching set.
const char* const kStoreKeys[3] = {"api_service", "schedule_api", "web_api"};

// Shared by the code that builds a group name and the code that clears the groups; changing it
// would orphan results already saved in the file.
const char kNetTestPrefix[] = "net_test_";

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Goes through UTF-8 bytes in both directions, so text outside Latin-1 survives the trip between
// std::string and QString.
std::string toUtf8(const QString& text) { return text.toUtf8().toStdString(); }

// A copy that shares no buffer with the fields or the store's cache: the
// caller's thread may keep it while setAutoTestParams or a store write
// replaces the original. (Qt's shared buffers are safe, but their counts
// live inside libQt5Core, where a thread checker cannot follow them.)
QString detached(const QString& text) { return QString(text.constData(), text.size()); }

// value starts empty, and callers read an empty result as "no override", so a key set to an empty
// string acts the same as one that is not set.
QString storageString(cg::sys::config::IStorage* storage, const char* key) {
    std::string value;
    storage->getString(key, &value);
    return fromUtf8(value);
}

// Index 2 gives "net_test_2"; each index has a group of its own.
QString netTestGroup(int index) { return QString::fromLatin1(kNetTestPrefix) + QString::number(index); }

// Reads group/key with a default inside one group sequence.
QVariant readValue(QSettings& store, const char* group, const QString& key, const QVariant& fallback) {
    // The group is closed again before returning. A group left open would become a prefix for
    // every later key on this shared store object.
    store.beginGroup(QString::fromLatin1(group));
    QVariant value = store.value(key, fallback);
    store.endGroup();
    return value;
}

void writeValue(QSettings& store, const char* group, const QString& key, const QVariant& value) {
    store.beginGroup(QString::fromLatin1(group));
    store.setValue(key, value);
    store.endGroup();
    // Writes the change to disk now rather than at some later point, so it outlasts a sudden end
    // of the process.
    store.sync();
}

}  // namespace

Settings::Settings() = default;

// Deleting the QSettings object flushes changes still pending; null, when init never succeeded, is
// fine for delete.
Settings::~Settings() { delete m_store; }

bool Settings::init(const std::string& organization, const std::string& application) {
    if (organization.empty() || application.empty()) return false;
    cg::sys::config::IStorage* storage = cg::sys::config::StorageFactory::instance();
    if (storage == nullptr) return false;

    // Held to the end, so no getter can see the store before the overrides are loaded, and of two
    // racing calls the second finds the store already set.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store != nullptr) return true;  // configured already; the overrides stay as first read

    // The registry key "Software\<organization>\<application>" becomes a file
    // under the user's configuration folder, folders for its "\" parts.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (folder.isEmpty()) return false;
    QString relative = fromUtf8(organization);
    // Done before the split, so parts separated by either kind of slash get the check below.
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Names come from the program, but a ".." part would still leave the folder.
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..") || part == QLatin1String(".")) return false;
    }
    QString file = fromUtf8(application);
    // The application is a single file name, not a path, so a separator is refused here instead of
    // being turned into a folder.
    if (file.contains(QLatin1Char('/')) || file.contains(QLatin1Char('\\')) || file == QLatin1String("..")) {
        return false;
    }
    // Organization "A\B" with application "C" gives a path ending in A/B/C.ini.
    QString path = folder + QLatin1Char('/') + relative + QLatin1Char('/') + file + QLatin1String(".ini");
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    auto* store = new QSettings(path, QSettings::IniFormat);
    // Checked before m_store is assigned: a failed open leaves the object unconfigured, and init
    // can be called again.
    if (store->status() != QSettings::NoError) {
        delete store;
        return false;
    }
    m_store = store;

    // The flags and numbers are set to their defaults before each read, so a read that leaves its
    // output alone yields the default and not an older value.
    m_reportDisabled = false;
    storage->getBool("log:disable_report", &m_reportDisabled);
    m_scheduleApiOverride = storageString(storage, "setting:schedule_api");
    m_webApiOverride = storageString(storage, "setting:web_api");
    m_regionOverride = storageString(storage, "setting:region");
    m_cgsIp = storageString(storage, "game:cgs_ip");
    m_proxyIp = storageString(storage, "game:proxy_ip");
    m_proxyPort = 0;
    storage->getInt("game:proxy_port", &m_proxyPort);
    m_fps = 0;
    storage->getInt("game:fps", &m_fps);
    m_width = 0;
    storage->getInt("game:width", &m_width);
    m_height = 0;
    storage->getInt("game:height", &m_height);
    m_gpu = storageString(storage, "game:gpu");
    m_saveCursorImgEnabled = false;
    storage->getBool("debug:enable_save_cursor_img", &m_saveCursorImgEnabled);
    m_cursorLogEnabled = false;
    storage->getBool("debug:enable_cursor_log", &m_cursorLogEnabled);
    m_dumpAudioInEnabled = false;
    storage->getBool("debug:enable_dump_audioin", &m_dumpAudioInEnabled);
    m_autoTestEnabled = false;
    storage->getBool("debug:auto", &m_autoTestEnabled);
    // Index i means the same endpoint in the key arrays and the default tables. An empty key falls
    // back by itself, so one base can be replaced while the other two stay built in.
    for (int i = 0; i < 3; ++i) {
        m_productionBase[i] = storageString(storage, kProductionBaseKeys[i]);
        if (m_productionBase[i].isEmpty())
            m_productionBase[i] = QString::fromLatin1(kDefaultProductionBase[i]);
        m_testBase[i] = storageString(storage, kTestBaseKeys[i]);
        if (m_testBase[i].isEmpty()) m_testBase[i] = QString::fromLatin1(kDefaultTestBase[i]);
    }
    return true;
}

// Looks only at the override, not at the region saved in the file, so setRegion("TEST") does not
// move the client to the test endpoints. "pre" and "Test" match as well. The caller holds m_lock.
bool Settings::isTestRegionLocked() const {
    return m_regionOverride.compare(QLatin1String("PRE"), Qt::CaseInsensitive) == 0 ||
           m_regionOverride.compare(QLatin1String("TEST"), Qt::CaseInsensitive) == 0;
}

// The first match wins: the endpoint's own override, the test base under a test region, the file's
// value, then the production base. With region override "test" and no schedule override, the
// schedule endpoint is m_testBase[1] and the file is not read. It takes no lock itself, because
// the callers already hold m_lock.
QString Settings::endpoint(Endpoint which, const QString& override) {
    if (!override.isEmpty()) return override;
    if (isTestRegionLocked()) return m_testBase[which];
    if (m_store == nullptr) return QString();
    return readValue(*m_store, "client", QString::fromLatin1(kStoreKeys[which]), m_productionBase[which])
        .toString();
}

QString Settings::getApiService() {
    std::lock_guard<std::mutex> lock(m_lock);
    // The service API has no override of its own, hence the empty string; only the region or the
    // file can move it off the production base.
    return detached(endpoint(kApiService, QString()));
}

QString Settings::getScheduleApi() {
    std::lock_guard<std::mutex> lock(m_lock);
    return detached(endpoint(kScheduleApi, m_scheduleApiOverride));
}

QString Settings::getWebApi() {
    std::lock_guard<std::mutex> lock(m_lock);
    return detached(endpoint(kWebApi, m_webApiOverride));
}

QString Settings::getRegion() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_regionOverride.isEmpty()) return detached(m_regionOverride);
    if (m_store == nullptr) return QString();
    return detached(readValue(*m_store, "client", QStringLiteral("region"), QString()).toString());
}

void Settings::setRegion(const QString& region) {
    std::lock_guard<std::mutex> lock(m_lock);
    // While an override is in force the new region is dropped, so the saved one is still there for
    // a run without the override.
    if (!m_regionOverride.isEmpty() || m_store == nullptr) return;
    writeValue(*m_store, "client", QStringLiteral("region"), region);
}

QString Settings::getCgsIp() {
    std::lock_guard<std::mutex> lock(m_lock);
    return detached(m_cgsIp);
}

QString Settings::getProxyIp() {
    std::lock_guard<std::mutex> lock(m_lock);
    return detached(m_proxyIp);
}

QString Settings::getGpu() {
    std::lock_guard<std::mutex> lock(m_lock);
    return detached(m_gpu);
}

int Settings::getProxyPort() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_proxyPort;
}

// Fills the outputs from the file first and then lays the overrides on top, so the order of the
// two parts matters. A null output is skipped. Without a store it returns early and leaves the
// caller's values as they were.
void Settings::getVideoConfig(int* codec, int* width, int* height, int* fps, int* mode, int* crf,
                              int* bitrate) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store == nullptr) return;
    struct Field {
        const char* key;
        int fallback;
        int* out;
    };
    const Field fields[] = {
        {"codec", 1, codec}, {"width", 1920, width}, {"height", 1080, height},      {"fps", 60, fps},
        {"mode", 1, mode},   {"crf", 22, crf},       {"bitrate", 32000000, bitrate}};
    m_store->beginGroup(QStringLiteral("video"));
    for (const Field& field : fields) {
        int value = m_store->value(QString::fromLatin1(field.key), field.fallback).toInt();
        if (field.out != nullptr) *field.out = value;
    }
    m_store->endGroup();
    if (m_fps > 0 && fps != nullptr) *fps = m_fps;
    // Size is replaced only as a pair: an override of 1280 with no height keeps both stored
    // values, which avoids mixing 1280 with a stored height of 1080. The frame rate above stands
    // alone.
    if (m_width > 0 && m_height > 0) {
        if (width != nullptr) *width = m_width;
        if (height != nullptr) *height = m_height;
    }
}

bool Settings::getIgnoreDpi() {
    std::lock_guard<std::mutex> lock(m_lock);
    // The null test comes first and stops the read, so before init the answer is false and the
    // check is not ignored.
    return m_store != nullptr &&
           readValue(*m_store, "env_check", QStringLiteral("ignore_dpi"), false).toBool();
}

bool Settings::getIgnoreDwm() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_store != nullptr &&
           readValue(*m_store, "env_check", QStringLiteral("ignore_dwm"), false).toBool();
}

bool Settings::getIgnoreNetwork() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_store != nullptr &&
           readValue(*m_store, "env_check", QStringLiteral("ignore_network"), false).toBool();
}

void Settings::setIgnoreDpi(bool ignore) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store != nullptr) writeValue(*m_store, "env_check", QStringLiteral("ignore_dpi"), ignore);
}

void Settings::setIgnoreNetwork(bool ignore) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store != nullptr) writeValue(*m_store, "env_check", QStringLiteral("ignore_network"), ignore);
}

void Settings::setIgnoreResolution(bool ignore) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store != nullptr) writeValue(*m_store, "env_check", QStringLiteral("ignore_resolution"), ignore);
}

void Settings::setEnvCheckValue(const std::string& key, int value) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The key is used as given inside "env_check", so it shares that group with the ignore_ flags,
    // and an equal name would overwrite them. QSettings treats a "/" in it as a subgroup.
    if (m_store != nullptr) writeValue(*m_store, "env_check", fromUtf8(key), value);
}

void Settings::setEnvCheckString(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store != nullptr) writeValue(*m_store, "env_check", fromUtf8(key), fromUtf8(value));
}

void Settings::getStringValue(const std::string& group, const std::string& key, std::string& out) {
    // Cleared up front, so the caller gets an empty string rather than its old text when there is
    // no store or no such key.
    out.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store == nullptr) return;
    m_store->beginGroup(fromUtf8(group));
    out = toUtf8(m_store->value(fromUtf8(key), QString()).toString());
    m_store->endGroup();
}

// Replaces the earlier result of the same index. All fields are written under one lock and one
// open group, so getLastNetTestResult cannot read a mix of two results, and a single sync at the
// end covers them all.
void Settings::setNetTestResult(int index, const std::string& netRegion, const std::string& netProvider,
                                const std::string& netIp, int netType, const std::string& region,
                                int64_t latency, int64_t download, int64_t upload) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store == nullptr) return;
    m_store->beginGroup(netTestGroup(index));
    // The time of saving, which a reader can use to judge the result's age. The cast is needed
    // because QVariant takes qlonglong, while int64_t may be plain long.
    m_store->setValue(QStringLiteral("time"), static_cast<qlonglong>(time_ms()));
    m_store->setValue(QStringLiteral("net_region"), fromUtf8(netRegion));
    m_store->setValue(QStringLiteral("net_provider"), fromUtf8(netProvider));
    m_store->setValue(QStringLiteral("net_ip"), fromUtf8(netIp));
    m_store->setValue(QStringLiteral("net_type"), netType);
    m_store->setValue(QStringLiteral("region"), fromUtf8(region));
    m_store->setValue(QStringLiteral("latency"), static_cast<qlonglong>(latency));
    m_store->setValue(QStringLiteral("download"), static_cast<qlonglong>(download));
    m_store->setValue(QStringLiteral("upload"), static_cast<qlonglong>(upload));
    m_store->endGroup();
    m_store->sync();
}

bool Settings::getLastNetTestResult(int index, int64_t* time, std::string* netRegion,
                                    std::string* netProvider, std::string* netIp, int* netType,
                                    std::string* region, int64_t* latency, int64_t* download,
                                    int64_t* upload) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store == nullptr) return false;
    const QString group = netTestGroup(index);
    // Must run before beginGroup, since childGroups lists the groups below the current one. It
    // tells "never saved" from a saved result full of zeros, and the outputs stay untouched when
    // the group is absent.
    if (!m_store->childGroups().contains(group, Qt::CaseSensitive)) {
        report_log(REPORT_LOG_INFO, __FILE__, "Settings::getLastNetTestResult", __LINE__,
                   "settings do not contain group %s", group.toUtf8().constData());
        return false;
    }
    m_store->beginGroup(group);
    // This helper and the next use keys relative to the group opened above, so they work only
    // until endGroup. A missing key gives an empty string or 0, not a failure.
    auto text = [this](const char* key) {
        return toUtf8(m_store->value(QString::fromLatin1(key)).toString());
    };
    auto number = [this](const char* key) {
        return static_cast<int64_t>(m_store->value(QString::fromLatin1(key), 0).toLongLong());
    };
    if (time != nullptr) *time = number("time");
    if (netRegion != nullptr) *netRegion = text("net_region");
    if (netProvider != nullptr) *netProvider = text("net_provider");
    if (netIp != nullptr) *netIp = text("net_ip");
    if (netType != nullptr) *netType = m_store->value(QStringLiteral("net_type"), 0).toInt();
    if (region != nullptr) *region = text("region");
    if (latency != nullptr) *latency = number("latency");
    if (download != nullptr) *download = number("download");
    if (upload != nullptr) *upload = number("upload");
    m_store->endGroup();
    return true;
}

void Settings::clearNetTestResults() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_store == nullptr) return;
    // Removes a group named exactly "net_test", which the loop below would miss because its name
    // lacks the trailing underscore.
    m_store->remove(QStringLiteral("net_test"));
    // childGroups returns a list of its own, so removing groups inside the loop does not disturb
    // the iteration.
    for (const QString& group : m_store->childGroups()) {
        if (group.startsWith(QLatin1String(kNetTestPrefix), Qt::CaseSensitive)) m_store->remove(group);
    }
    m_store->sync();
}

bool Settings::isReportDisabled() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reportDisabled;
}

bool Settings::isSaveCursorImgEnabled() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_saveCursorImgEnabled;
}

bool Settings::isCursorLogEnabled() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cursorLogEnabled;
}

bool Settings::isDumpAudioInEnabled() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dumpAudioInEnabled;
}

// Lays the given values over the overrides read by init, in memory only; the file is not changed.
// An empty string or an fps of 0 or less means "keep what is there". init has to run first,
// because it reads the flag tested below.
void Settings::setAutoTestParams(const QString& region, const QString& cgsIp, const QString& proxyAddress,
                                 const QString& gpu, int fps) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_autoTestEnabled) {
        report_log(REPORT_LOG_WARNING, __FILE__, "Settings::setAutoTestParams", __LINE__,
                   "automatic test mode is off; game-begin parameters ignored");
        return;
    }
    // Reaches further than getRegion: a value of "TEST" or "PRE" also switches the endpoints
    // without overrides to the test bases, and from here on setRegion saves nothing.
    if (!region.isEmpty()) m_regionOverride = region;
    if (!cgsIp.isEmpty()) m_cgsIp = cgsIp;
    // Exactly one colon is required, so "host" alone or an IPv6 address leaves both proxy fields
    // as they were.
    if (!proxyAddress.isEmpty() && proxyAddress.count(QLatin1Char(':')) == 1) {
        const QStringList parts = proxyAddress.trimmed().split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() == 2) {
            m_proxyIp = parts[0];
            bool ok = false;
            int port = parts[1].toInt(&ok, 10);
            // "host:8080" gives port 8080. "host:abc" still takes the host but sets the port to 0,
            // so the old port is not paired with the new host.
            m_proxyPort = ok ? port : 0;
        }
    }
    if (!gpu.isEmpty()) m_gpu = gpu;
    // Takes effect at the next getVideoConfig call, where a positive m_fps replaces the stored
    // frame rate.
    if (fps > 0) m_fps = fps;
}
