#pragma once

// The dump uploader behind IDebuggerFileUploader, with its settings and
// reporting seams in UploaderOptions so tests can point it at local peers.
//
// Settings of the storage (read by defaultUploaderOptions):
//   "debug:upload_host"        host of the upload service (the URL is
//                              "https://" host "/api/morvagame/upload_to_dapo")
//   "debug:upload_sign_prefix" the 10-character signing prefix
//   "debug:upload_sign_salt"   the 7-character signing salt
// The prefix and salt are shared with the service and never logged.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gamelink/debug/debugger_file_uploader.h"
#include "outside/corekit/singleton.h"

namespace cg::client::debug {

constexpr const char* kUploadHostKey = "debug:upload_host";
constexpr const char* kUploadHostDefault = "dapo.morva.norvane.com";
constexpr const char* kUploadSignPrefixKey = "debug:upload_sign_prefix";
constexpr const char* kUploadSignPrefixDefault = "MvDapo#Sgn";
constexpr const char* kUploadSignSaltKey = "debug:upload_sign_salt";
constexpr const char* kUploadSignSaltDefault = "dmp@715";
constexpr const char* kUploadPath = "/api/morvagame/upload_to_dapo";
constexpr int kUploadEventId = 21000;

struct UploaderOptions {
    std::string url;         // the whole URL of the upload endpoint
    std::string signPrefix;  // prepended to "ts_filehash" before hashing
    std::string signSalt;    // appended after it

    // One attempt: connecting may take connectTimeoutMs; after that the
    // transfer is given up only when it moves fewer than lowSpeedBytes per
    // second for lowSpeedTimeS seconds, so a large zip on a slow line still
    // goes through.
    long connectTimeoutMs = 3000;
    long lowSpeedBytes = 1024;
    long lowSpeedTimeS = 30;

    // A job is worked at most `attempts` times, retryDelay apart.
    int attempts = 3;
    std::chrono::milliseconds retryDelay{std::chrono::minutes(5)};

    // Dump folders and zips directly in dumpRoot ("" = none) older than
    // maxDumpAgeS are deleted, then the oldest until all of them together
    // take at most maxDumpBytes; folders of queued jobs are kept.
    std::string dumpRoot;
    int64_t maxDumpAgeS = 7 * 24 * 3600;
    uint64_t maxDumpBytes = 512ull * 1024 * 1024;

    // The proxies to try for a URL, in order; the uploader adds the direct
    // attempt after them.
    std::function<std::vector<std::string>(const std::string& url)> proxies;
    // IReport::reportCommon(id, code, data, ext).
    std::function<void(int id, int code, const std::string& data, const std::string& ext)> reportCommon;
    // IZdReport::reportDebugInfo(gameId, thread, fileName, fileHash).
    std::function<void(const char*, const char*, const char*, const char*)> reportDebugInfo;
    // report_error(subModule, code, subCode, text).
    std::function<void(int, int, int, const char*)> reportError;
};

// The options of the process-wide uploader: the settings above, the proxy
// settings of the environment, the temporary folder's
// "norvane/morva/client/dmp/" as dumpRoot and the client core's reporters.
UploaderOptions defaultUploaderOptions();

// The proxy list of the environment for url: the value of https_proxy (or
// HTTPS_PROXY) for an https URL, of http_proxy for an http one, cut at every
// ';' or ' ' (adjacent separators give empty entries, meaning direct); none
// when no_proxy (or NO_PROXY) names the URL's host, one of its parent
// domains, or "*".
std::vector<std::string> environmentProxies(const std::string& url);

class DebuggerFileUploaderImpl : public IDebuggerFileUploader,
                                 public corekit::CSingleton<DebuggerFileUploaderImpl> {
public:
    DebuggerFileUploaderImpl();
    explicit DebuggerFileUploaderImpl(UploaderOptions options);
    ~DebuggerFileUploaderImpl() override;

    bool activate() override;
    void deactivate() override;
    bool upload(const char* dumpDir, const char* userId, const char* gameId, const char* processId,
                const char* threadId) override;

private:
    struct Job {
        std::string dumpDir, userId, gameId, processId, threadId;
        int attempts = 0;
        std::chrono::steady_clock::time_point due;
    };

    void run();
    bool doUpload(const Job& job);
    bool uploadDebugFiles(const std::string& proxy, const std::string& fileName, const std::string& fileHash,
                          const std::string& ts, const std::string& sign, const std::string& zipPath,
                          const Job& job);
    void reportOutcome(int outcome, const Job& job, const std::string& fileName, const std::string& fileHash);
    void capDumps();

    const UploaderOptions m_options;
    bool m_stop = false;  // guarded by m_mutex
    std::thread m_thread;
    std::mutex m_mutex;  // guards m_stop and m_jobs
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
};

}  // namespace cg::client::debug
