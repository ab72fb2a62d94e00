/*
 * Checks the cloud configuration for a newer launcher version, remembers the answer and downloads
 * the installer package. checkForUpdateAndInstaller joins callers to a running request, and
 * finishCheck compares versions, updates the members, answers the callers and stores the entry,
 * from which the constructor starts on the next run. Downloads form a chain of tasks, each working
 * on copies of the address, path and digest. m_lock guards the members shared with worker threads,
 * while the engine and package path belong to the main thread.
 */
#include "launcher/base/mv_update_manager.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "launcher/base/mv_update_entry.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/base/web_api_client.h"
#include "launcher/common/mv_crypto.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_version.h"
#include "launcher/common/signature_verifier.h"

MV_DEFINE_SINGLETON(MVBASE_API, MORVA::Base::MVUpdateManager);

namespace MORVA {
namespace Base {
namespace {

using Common::MVLogger;
using Common::MVLogLevel;
using Common::MVVersionUtil;

// Folds ASCII letters only, independent of the locale, which is enough for hexadecimal digests.
// The size test also keeps b[i] within bounds.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

MVUpdateManager::MVUpdateManager() {
    const Common::MVDictionary& stored =
        Common::MVSingletonBase<MVUserDataManager>::getInstance().updateInfo();
    MVLogger(MVLogLevel::Info).Stream() << "update info: " << stored.dump();
    MVUpdateEntry entry;
    ReadStoredUpdateEntry(stored, MVVersionUtil::channelId(), entry);
    m_downloadUrl = entry.downloadUrl;
    m_latestVersion = entry.latestVersion;
    m_newFeatures = entry.whatsNew;
    m_expectedMd5 = entry.md5;
    // The stored entry holds the address as the service sent it, so the channel rule has to be
    // applied here too.
    processDownloadURL(m_downloadUrl);
}

MVUpdateManager::~MVUpdateManager() {
    // A download task holds its own reference to the engine, so the reset gives up this one
    // without destroying an engine still in use.
    if (m_engine) m_engine->CancelRequest();
    m_engine.reset();
}

const std::string& MVUpdateManager::getPackageFolder() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    if (m_packageFolder.empty()) {
        std::error_code error;
        std::filesystem::path temp = std::filesystem::temp_directory_path(error);
        // temp_directory_path fails, for example, when the environment names a folder that does
        // not exist.
        if (error) temp = "/tmp";
        std::string pattern = (temp / "MORVA-update-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. On failure
        // m_packageFolder stays empty and the next call tries again.
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_packageFolder = pattern;
        } else {
            MVLogger(MVLogLevel::Error).Stream() << "cannot make the update folder under " << temp.string();
        }
    }
    return m_packageFolder;
}

std::string& MVUpdateManager::getPackagePath() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // Without a folder the path stays empty, which downloadPacakge reports as kPackageFileFailed.
    if (m_packagePath.empty() && !getPackageFolder().empty())
        m_packagePath = (std::filesystem::path(m_packageFolder) / kPackageFileName).string();
    return m_packagePath;
}

void MVUpdateManager::processDownloadURL(std::string& url) {
    ProcessDownloadURL(url, MVVersionUtil::channelId());
}

// This getter and the three below return copies made under the lock; a reference could be read
// while finishCheck assigns the string on a worker thread.
std::string MVUpdateManager::getNewFeatures() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_newFeatures;
}

std::string MVUpdateManager::getLastVersion() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_latestVersion;
}

std::string MVUpdateManager::getDownloadURL() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_downloadUrl;
}

std::string MVUpdateManager::getExpectedMd5() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_expectedMd5;
}

void MVUpdateManager::checkForUpdateAndInstaller(bool userInitiated,
                                                 std::function<void(MVUpdateStatus)> done) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The first caller starts the request and later ones only join its list, so one answer
        // serves them all. The first counts towards kMaxJoinedChecks.
        if (!m_checkRunning) {
            m_checkRunning = true;
            m_checkOverflowLogged = false;
            m_checkCallers.push_back({userInitiated, std::move(done)});
        } else if (m_checkCallers.size() < kMaxJoinedChecks) {
            m_checkCallers.push_back({userInitiated, std::move(done)});
            return;
        } else {
            if (!m_checkOverflowLogged)
                MVLogger(MVLogLevel::Error).Stream() << "update check: " << kMaxJoinedChecks
                                                     << " callers wait already; more are answered up to date";
            m_checkOverflowLogged = true;
            // Still on a worker thread, as every answer.
            pplx::create_task([done = std::move(done)] {
                // Calling done directly in this branch would run it with m_lock held, and a getter
                // used inside it would then lock the same mutex twice.
                if (done) done(UpToDate);
            });
            return;
        }
    }
    const std::string key = UpdateInfoKey(MVVersionUtil::appVersion().build);
    MVLogger(MVLogLevel::Info).Stream() << "update check key: " << key;
    const std::string running = MVVersionUtil::appVersion().stringValue();
    // Task-based, so that a request that threw still ends the check: a
    // check left running would take every later caller with it.
    Common::MVSingletonBase<WebApiClient>::getInstance().asyncGetCloudConfig(key, "").then(
        [this, running](pplx::task<WebApiClient::AsyncResult> request) {
            std::shared_ptr<Common::MVDictionary> config;
            try {
                // get rethrows a failure of the request. After an exception or a nonzero errorCode
                // config stays null, which finishCheck treats as no offer, so the callers are
                // still answered, with UpToDate.
                WebApiClient::AsyncResult result = request.get();
                if (result.errorCode == 0) config = result.config;
            } catch (const std::exception& e) {
                MVLogger(MVLogLevel::Error).Stream() << "update check failed: " << e.what();
            } catch (...) {
                MVLogger(MVLogLevel::Error).Stream() << "update check failed";
            }
            finishCheck(config, running);
        });
}

void MVUpdateManager::finishCheck(const std::shared_ptr<Common::MVDictionary>& config,
                                  const std::string& running) {
    MVUpdateEntry entry;
    // The order matters: a null config must be ruled out before it is dereferenced.
    const bool offered =
        config && !config->empty() && ReadUpdateEntry(*config, MVVersionUtil::channelId(), entry);
    if (offered) {
        MVLogger(MVLogLevel::Info).Stream() << "update entry: " << config->dump();
        processDownloadURL(entry.downloadUrl);
    }
    const bool newer = offered && IsOlderVersion(running, entry.latestVersion);
    // A check asked from here on makes a request of its own; its end waits
    // for this one's, so the members and "updateInfo" end with the later
    // answer and are never written by two checks at once.
    std::lock_guard<std::mutex> ending(m_checkEndLock);
    std::vector<CheckCaller> callers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (offered) {
            m_downloadUrl = entry.downloadUrl;
            m_latestVersion = entry.latestVersion;
            m_expectedMd5 = entry.md5;
        } else {
            // Without an offer the running version counts as the latest; the address and digest
            // keep their earlier values.
            m_latestVersion = running;
        }
        // Taking the list and clearing the flag under one lock leaves no gap: a new caller is
        // either in this list or finds no check running and starts its own.
        callers.swap(m_checkCallers);
        m_checkRunning = false;
        // The notes are replaced only if at least one caller will hear of the update; otherwise
        // the earlier ones stay for needShowFeatures.
        for (const CheckCaller& caller : callers)
            if (newer && (entry.forceUpdate || caller.userInitiated)) m_newFeatures = entry.whatsNew;
    }
    // m_lock is free here, so a callback may use the getters or ask for another check. It must not
    // wait for that check's answer: m_checkEndLock is still held, and the other check cannot
    // finish until this one returns.
    for (CheckCaller& caller : callers) {
        // One answer can differ by caller: for a newer version that is not forced, a user's own
        // request gets UpdateAvailable and an automatic one gets UpToDate.
        const bool available = newer && (entry.forceUpdate || caller.userInitiated);
        // One caller's fault must not keep the others from their answer.
        try {
            if (caller.done) caller.done(available ? UpdateAvailable : UpToDate);
        } catch (...) {
            MVLogger(MVLogLevel::Error).Stream() << "update check: a caller's answer threw";
        }
    }
    // Stores the answer as received; the channel rule changed only the copy in entry, so the
    // constructor can apply it to the stored address without doubling the channel.
    if (offered) Common::MVSingletonBase<MVUserDataManager>::getInstance().updateInfo(*config);
}

bool MVUpdateManager::needShowFeatures() {
    const std::string running = MVVersionUtil::appVersion().stringValue();
    const std::string& shown = Common::MVSingletonBase<MVUserDataManager>::getInstance().showFeaturesVers();
    std::lock_guard<std::mutex> guard(m_lock);
    // True once the version the notes belong to is running and not yet marked as shown. With
    // latest and running both "2.1.0" and "2.0.0" marked, the notes are due; after
    // needShowFeatures(false) the mark is "2.1.0" and they are not. The versions are compared as
    // text, so "2.1" would not equal "2.1.0".
    return !m_newFeatures.empty() && m_latestVersion == running && (shown.empty() || shown != running);
}

// Passing false marks the running version as shown; passing true clears the mark so that the notes
// can appear again.
void MVUpdateManager::needShowFeatures(bool show) {
    Common::MVSingletonBase<MVUserDataManager>::getInstance().showFeaturesVers(
        show ? std::string() : MVVersionUtil::appVersion().stringValue());
}

void MVUpdateManager::downloadPacakge(std::function<void(uint64_t, uint64_t)> progress,
                                      std::function<void(int)> finished) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // Cancelling the earlier transfer keeps the new download, which is chained behind it, from
    // waiting for a full package.
    if (m_engine) {
        m_engine->CancelRequest();
        m_engine.reset();
    }
    auto engine = std::make_shared<Common::WebApiEngine>();
    m_engine = engine;
    // Copies are taken now so that a check ending during the download cannot change its address or
    // digest, and so that the task needs nothing from this object.
    const std::string url = getDownloadURL();
    const std::string path = getPackagePath();
    const std::string expected = getExpectedMd5();
    // Task-based, so that a previous download that threw never keeps the
    // next one from running.
    m_lastDownload =
        m_lastDownload.then([engine, url, path, expected, progress, finished](pplx::task<void> previous) {
            try {
                previous.get();
            } catch (...) {
            }
            int result = 0;
            // remove reports a missing file by returning false without setting the error, so a
            // first download passes and only a real failure to delete stops it.
            std::error_code error;
            if (path.empty()) {
                result = kPackageFileFailed;
            } else if (std::filesystem::remove(path, error), error) {
                MVLogger(MVLogLevel::Error).Stream()
                    << "cannot remove the old package " << path << ": " << error.message();
                result = kPackageFileFailed;
            } else {
                result = static_cast<int>(engine->DownloadDataToFile(url, path, progress));
                if (result == 0 && !expected.empty() && !Md5Check(path, expected)) {
                    // A package that does not match is deleted, so it cannot be picked up from the
                    // package path later.
                    std::filesystem::remove(path, error);
                    result = kDigestMismatch;
                }
            }
            // Called on the task's thread for success (0), the engine's own codes and the two
            // local failures alike. The next download in the chain starts after it returns.
            if (finished) finished(result);
        });
}

void MVUpdateManager::cancelDownload() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    if (m_engine) {
        // The task keeps its place in the chain and still reports through its finished callback; a
        // later download waits for it.
        m_engine->CancelRequest();
        m_engine.reset();
    }
}

// Reads the whole package into memory before hashing. An unreadable file gives false just like a
// wrong digest; the log tells them apart.
bool MVUpdateManager::Md5Check(const std::string& filePath, const std::string& expected) {
    if (expected.empty()) return false;
    std::string bytes;
    std::string error;
    if (!Common::SignatureVerifier::ReadPackageFile(filePath, bytes, error)) {
        MVLogger(MVLogLevel::Error).Stream() << "Error opening file:" << filePath << " rt:" << error;
        return false;
    }
    return MatchesDigest(bytes, expected);
}

bool MVUpdateManager::MatchesDigest(const std::string& bytes, const std::string& expected) {
    if (expected.empty()) return false;
    std::string actual = Common::MVCrypto::MD5(bytes);
    // Lower case only makes the logged digest uniform; the comparison below ignores case anyway.
    for (char& c : actual)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (equalsIgnoringCase(actual, expected)) return true;
    MVLogger(MVLogLevel::Error).Stream() << " md5code check failed:"
                                         << " filemd5:" << actual << " check_md5:" << expected;
    return false;
}

}  // namespace Base
}  // namespace MORVA
