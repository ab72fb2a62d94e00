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
// One check at a time: a check asked while one runs joins it and makes no
// request of its own; each caller's `done` is called exactly once, with the
// status the shared answer gives for that caller (a forced offer for all,
// any newer offer for those the user asked for). At most kMaxJoinedChecks
// callers wait on one check; a caller beyond them is answered UpToDate at
// once, as for a failed check.
//
// Threads: `done` runs on a worker thread of the task library, which also
// writes the offer members and "updateInfo"; the offer members are guarded,
// so their getters return copies and may be called from any thread. The
// package folder and path are made and read on the main thread. `finished`
// runs on the download's worker thread, `progress` on the HTTP library's
// threads. downloadPacakge and cancelDownload are called from the main
// thread.

#include <pplx/pplxtasks.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_singleton_base.h"
#include "launcher/common/mv_variant.h"
#include "launcher/common/web_api_engine.h"
#include "platform/threads/run_on.h"

enum MVUpdateStatus { UpToDate = 0, UpdateAvailable = 1 };

namespace MORVA {
namespace Base {

class MVBASE_API MVUpdateManager {
public:
    static constexpr const char* kPackageFileName = "MORVA_installer";
    static constexpr int kDigestMismatch = -1;
    static constexpr int kPackageFileFailed = 6;
    static constexpr size_t kMaxJoinedChecks = 32;

    void checkForUpdateAndInstaller(bool userInitiated, std::function<void(MVUpdateStatus)> done);

    std::string getNewFeatures() const;
    std::string getLastVersion() const;
    std::string getDownloadURL() const;
    // "" when the private folder cannot be made.
    std::string& getPackagePath();
    const std::string& getPackageFolder();
    // The digest the package must have; "" when the service gave none.
    std::string getExpectedMd5() const;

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

    struct CheckCaller {
        bool userInitiated = false;
        std::function<void(MVUpdateStatus)> done;
    };
    // The end of the running check: the offer members from `config` (an
    // empty pointer for a failed or empty answer), the answers of every
    // caller that joined it, then "updateInfo".
    void finishCheck(const std::shared_ptr<Common::MVDictionary>& config, const std::string& running);

    // The main thread: the first that starts a download or asks for the
    // package folder (the singleton may be made on another).
    morva::platform::ThreadChecker m_mainThread{morva::platform::ThreadChecker::kBindOnFirstUse};
    std::shared_ptr<Common::WebApiEngine> m_engine;  // main thread

    mutable std::mutex m_lock;  // guards the offer members and the check's state below
    std::string m_downloadUrl;
    std::string m_latestVersion;
    std::string m_newFeatures;
    std::string m_expectedMd5;
    bool m_checkRunning = false;
    std::vector<CheckCaller> m_checkCallers;  // of the running check; at most kMaxJoinedChecks
    bool m_checkOverflowLogged = false;       // once per check
    // Held by a check's end, taken before m_lock: ends run one at a time.
    std::mutex m_checkEndLock;

    std::string m_packageFolder;  // main thread, like the path
    std::string m_packagePath;
    // The last download's task; the next one starts after it.
    pplx::task<void> m_lastDownload = pplx::task_from_result();
};

}  // namespace Base
}  // namespace MORVA

MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::MVUpdateManager);
