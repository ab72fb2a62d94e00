#pragma once

// Whether a newer launcher is offered, and the download of its package.
//
// The offer is the cloud configuration entry "windows-update-info-<build>"
// (mv_update_entry.h), remembered as "updateInfo" in the per-user data so
// that the next run knows it without asking. A failed or empty answer counts
// as "up to date" and names the running version as the latest.
//
// The package goes into a private folder of this run: made with mkdtemp
// under the temporary folder (mode 0700, so no other local user can swap
// the file between its check and its use), on the first call of
// getPackageFolder or getPackagePath. The update window copies the
// installer into the same folder. When a digest is known for the channel,
// the downloaded file must match it under MD5 (any letter case); a mismatch
// deletes the file and reports -1.
//
// Download results: 0, -1 digest mismatch, 6 when the private folder cannot
// be made or an old package not removed, otherwise the engine's ErrorCode
// (a cancelled download gives a non-zero one). Each download's `finished`
// is called exactly once. Downloads run one after another: a new one
// cancels the running one and starts when it has ended, so two downloads
// never write the package file at once.
//
// Threads: checkForUpdateAndInstaller's `done` runs on a worker thread of
// the task library, which also writes the offer members and "updateInfo".
// `finished` runs on the download's worker thread, `progress` on the HTTP
// library's threads. The launcher runs one check and at most one download
// at a time; the members are not locked. cancelDownload may be called from
// the main thread while a download runs.

#include <pplx/pplxtasks.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_singleton_base.h"
#include "launcher/common/web_api_engine.h"

enum MVUpdateStatus { UpToDate = 0, UpdateAvailable = 1 };

namespace MORVA {
namespace Base {

class MVBASE_API MVUpdateManager {
public:
    static constexpr const char* kPackageFileName = "MORVA_installer";
    static constexpr int kDigestMismatch = -1;
    static constexpr int kPackageFileFailed = 6;

    void checkForUpdateAndInstaller(bool userInitiated, std::function<void(MVUpdateStatus)> done);

    std::string& getNewFeatures() { return m_newFeatures; }
    std::string& getLastVersion() { return m_latestVersion; }
    std::string& getDownloadURL() { return m_downloadUrl; }
    // "" when the private folder cannot be made.
    std::string& getPackagePath();
    const std::string& getPackageFolder();
    // The digest the package must have; "" when the service gave none.
    const std::string& getExpectedMd5() const { return m_expectedMd5; }

    bool needShowFeatures();
    void needShowFeatures(bool show);

    void downloadPacakge(std::function<void(uint64_t received, uint64_t total)> progress,
                         std::function<void(int result)> finished);
    void cancelDownload();

    // `bytes` hash to `expected` under MD5 (any letter case); false for an
    // empty `expected`. Logged on a mismatch.
    static bool MatchesDigest(const std::string& bytes, const std::string& expected);

protected:
    static bool Md5Check(const std::string& filePath, const std::string& expected);
    static void processDownloadURL(std::string& url);

private:
    friend class Common::MVSingletonBase<MVUpdateManager>;
    MVUpdateManager();
    ~MVUpdateManager();

    std::shared_ptr<Common::WebApiEngine> m_engine;
    std::string m_downloadUrl;
    std::string m_latestVersion;
    std::string m_newFeatures;
    std::string m_packageFolder;
    std::string m_packagePath;
    std::string m_expectedMd5;
    // The last download's task; the next one starts after it.
    pplx::task<void> m_lastDownload = pplx::task_from_result();
};

}  // namespace Base
}  // namespace MORVA

MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::MVUpdateManager);
