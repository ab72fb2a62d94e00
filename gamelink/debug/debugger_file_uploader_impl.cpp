/*
 * Uploads queued dump folders as signed zips from one background thread. upload adds a job to
 * m_jobs and wakes run, which takes the first job that is due and hands it to doUpload; that zips,
 * hashes and signs, then calls uploadDebugFiles for one proxy after another until an attempt is
 * accepted. A failed job returns to the queue with a later due time until its attempts are used
 * up. capDumps prunes the dump root when the thread starts and after each job. m_mutex guards
 * m_jobs and m_stop and is not held during zipping or HTTP.
 */
#include "gamelink/debug/debugger_file_uploader_impl.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <set>
#include <utility>

#include "gamelink/base/file.h"
#include "gamelink/base/gamelink_errors.h"
#include "gamelink/base/time.h"
#include "gamelink/debug/debug_services.h"
#include "gamelink/debug/upload_reply.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/zdreport/zd_report.h"
#include "gamelink/util/deflate.h"
#include "gamelink/util/md5.h"
#include "outside/configvault/storage.h"
#include "platform/truststore/trust_store.h"

namespace cg::client::debug {
namespace {

constexpr const char* kUpload = "DebuggerFileUploaderImpl::upload";
constexpr const char* kRun = "DebuggerFileUploaderImpl::run";
constexpr const char* kDoUpload = "DebuggerFileUploaderImpl::doUpload";
constexpr const char* kUploadDebugFiles = "DebuggerFileUploaderImpl::uploadDebugFiles";
constexpr const char* kCapDumps = "DebuggerFileUploaderImpl::capDumps";

// The upload thread's longest wait without a signal.
constexpr std::chrono::milliseconds kThreadWait(16);
// The longest service reply read; a longer one fails the attempt.
constexpr size_t kReplyMax = 1 << 20;

// Outcomes of one attempt other than the service's own code.
constexpr int kOutcomeNoHandle = -1;
// Also used when the transfer went through but libcurl could not give the status code.
constexpr int kOutcomeTransfer = -2;
// Covers a status other than 200 and also a 200 with an empty body.
constexpr int kOutcomeStatus = -3;
// The body arrived but parseUploadReply refused it.
constexpr int kOutcomeReply = -4;

// Two dots are refused anywhere in the text, so an id such as "a..b" fails as well. The pointer
// must not be null; upload checks that first.
bool hasPathPart(const char* text) {
    const std::string s(text);
    return s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
           s.find("..") != std::string::npos;
}

size_t collectReply(char* data, size_t size, size_t count, void* user) {
    std::string* reply = static_cast<std::string*>(user);
    const size_t n = size * count;
    // The subtraction cannot wrap, since the reply never grows past kReplyMax. With 1000000 bytes
    // held, a block of 48576 still fits and one of 48577 is refused.
    if (n > kReplyMax - reply->size()) return 0;  // ends the transfer with a write error
    try {
        reply->append(data, n);
    } catch (...) {  // nothing may leave libcurl's callback
        return 0;
    }
    return n;
}

// Cuts the host out of a URL by removing the scheme, the path, the user part and the port in turn:
// "u@h:80/x" becomes "u@h:80", then "h:80", then "h". The last '@' is the one that counts, so an
// '@' inside the user part does no harm.
std::string hostOf(const std::string& url) {
    size_t begin = url.find("://");
    begin = begin == std::string::npos ? 0 : begin + 3;
    size_t end = url.find_first_of("/?#", begin);
    std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 host contains colons itself, so the text between the brackets is returned before the
    // cut at the first colon can split it.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool lowerEquals(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The characters are taken as unsigned because tolower is undefined for negative values.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Tells whether the no-proxy list covers the host. An entry matches the host itself and names
// below it: "b.c" or ".b.c" covers "b.c" and "a.b.c" but not "xab.c", because the character before
// the matching end has to be a dot.
bool noProxyFor(const std::string& host) {
    const char* value = std::getenv("no_proxy");
    if (!value || !*value) value = std::getenv("NO_PROXY");
    if (!value) return false;
    const std::string list(value);
    size_t begin = 0;
    // The comparison includes the end so that an empty list or a trailing comma gives one last
    // empty entry; begin then moves past the end and the loop stops.
    while (begin <= list.size()) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(begin, end - begin);
        // A blank entry ends up empty: npos makes this erase remove everything, and in the next
        // one npos + 1 is 0.
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        if (entry == "*") return true;
        if (!entry.empty()) {
            if (lowerEquals(host, entry)) return true;
            if (host.size() > entry.size() + 1 && host[host.size() - entry.size() - 1] == '.' &&
                lowerEquals(host.substr(host.size() - entry.size()), entry))
                return true;
        }
        begin = end + 1;
    }
    return false;
}

// Bytes of the files below path, without following links.
uint64_t treeBytes(const std::string& path, int depth = 0) {
    struct stat st {};
    // lstat describes a link itself, so a link adds its own size and its target is never entered.
    if (lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    uint64_t total = 0;
    // Bounds the recursion; whatever lies deeper counts as 0 bytes.
    if (depth > 32) return total;
    DIR* dir = opendir(path.c_str());
    if (!dir) return total;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        total += treeBytes(path + "/" + entry->d_name, depth + 1);
    }
    closedir(dir);
    return total;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folder that holds the zip: the dump folder's text up to and including
// the last '/' before its final character.
std::string zipFolderOf(const std::string& dumpDir) {
    // Starting at the last character but one skips a trailing slash, so "/d/run" and "/d/run/"
    // both give "/d/". A name without such a slash gives an empty folder, and the zip path is then
    // relative to the working directory.
    const size_t slash =
        dumpDir.size() < 2 ? std::string::npos : dumpDir.find_last_of('/', dumpDir.size() - 2);
    return slash == std::string::npos ? std::string() : dumpDir.substr(0, slash + 1);
}

}  // namespace

// Lists the proxies to try for the URL, in the order of the environment value. Only https falls
// back to a variable in capitals; for other URLs just http_proxy is read. An empty result does not
// prevent the upload, since doUpload adds a direct attempt of its own.
std::vector<std::string> environmentProxies(const std::string& url) {
    const bool https = url.compare(0, 8, "https://") == 0;
    const char* value = https ? std::getenv("https_proxy") : std::getenv("http_proxy");
    if (https && (!value || !*value)) value = std::getenv("HTTPS_PROXY");
    if (!value || !*value || noProxyFor(hostOf(url))) return {};
    const std::string text(value);
    std::vector<std::string> entries;
    size_t begin = 0;
    while (true) {
        // Each semicolon or space ends an entry, so "a;b c" gives "a", "b" and "c". The text after
        // the last separator is added before the loop ends.
        const size_t separator = text.find_first_of("; ", begin);
        if (separator == std::string::npos) {
            entries.push_back(text.substr(begin));
            break;
        }
        entries.push_back(text.substr(begin, separator - begin));
        begin = separator + 1;
    }
    return entries;
}

UploaderOptions defaultUploaderOptions() {
    UploaderOptions options;
    sys::config::IStorage* storage = sys::config::StorageFactory::instance();
    // Each setting holds its default before storage is asked, so the default is what remains if
    // storage does not write to the string.
    std::string host = kUploadHostDefault;
    storage->getString(kUploadHostKey, &host);
    options.url = "https://" + host + kUploadPath;
    options.signPrefix = kUploadSignPrefixDefault;
    storage->getString(kUploadSignPrefixKey, &options.signPrefix);
    options.signSalt = kUploadSignSaltDefault;
    storage->getString(kUploadSignSaltKey, &options.signSalt);
    options.dumpRoot = std::string(file_tmp_path()) + "norvane/morva/client/dmp/";
    options.proxies = environmentProxies;
    options.reportCommon = [](int id, int code, const std::string& data, const std::string& ext) {
        report::LumetaReport::instance()->reportCommon(id, code, data, ext);
    };
    options.reportDebugInfo = [](const char* gameId, const char* thread, const char* fileName,
                                 const char* hash) {
        report::ZdReport::instance()->reportDebugInfo(gameId, thread, fileName, hash);
    };
    options.reportError = [](int subModule, int code, int subCode, const char* text) {
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        report_error(subModule, code, subCode, "%s", text);
    };
    return options;
}

DebuggerFileUploaderImpl::DebuggerFileUploaderImpl() : DebuggerFileUploaderImpl(defaultUploaderOptions()) {}

// Takes the options as given. The callbacks in them may be left empty, as each is tested before it
// is called.
DebuggerFileUploaderImpl::DebuggerFileUploaderImpl(UploaderOptions options) : m_options(std::move(options)) {}

// Destroying a std::thread that is still joinable ends the process, so the thread has to be joined
// first.
DebuggerFileUploaderImpl::~DebuggerFileUploaderImpl() { deactivate(); }

bool DebuggerFileUploaderImpl::activate() {
    // m_thread is read here without the mutex, which is why activate and deactivate must not
    // overlap.
    if (m_thread.joinable()) return true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Left true by an earlier deactivate, it would make the new thread end as soon as no job
        // is due.
        m_stop = false;
    }
    m_thread = std::thread(&DebuggerFileUploaderImpl::run, this);
    return true;
}

void DebuggerFileUploaderImpl::deactivate() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // The join comes after the lock is released, because run needs the mutex to see m_stop and
    // would otherwise never finish.
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared only after the join, so that jobs already due are still tried and a retry queued by
    // the last round is forgotten as well.
    m_jobs.clear();
}

// Only checks and queues the job, so it returns without waiting for any upload. It does not look
// at whether the thread is running: a job queued before activate waits in m_jobs until run starts.
bool DebuggerFileUploaderImpl::upload(const char* dumpDir, const char* userId, const char* gameId,
                                      const char* processId, const char* threadId) {
    if (!dumpDir || std::strlen(dumpDir) < 2 || !processId || !*processId || !threadId || !*threadId ||
        !userId || !gameId) {
        DEBUG_LOG(REPORT_LOG_INFO, kUpload, "param is invalid");
        return false;
    }
    // The zip is named after the user and thread ids: neither may lead it
    // out of the dump folder's parent.
    if (hasPathPart(userId) || hasPathPart(threadId)) {
        DEBUG_LOG(REPORT_LOG_INFO, kUpload, "param is invalid");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With no attempts made and a due time of now, the job can be taken at once.
        Job job{dumpDir, userId, gameId, processId, threadId, 0, std::chrono::steady_clock::now()};
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void DebuggerFileUploaderImpl::run() {
    capDumps();
    while (true) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Takes the first job that is due, not simply the first, so a job waiting for its
            // retry does not block those behind it.
            auto due = std::find_if(m_jobs.begin(), m_jobs.end(),
                                    [](const Job& j) { return j.due <= std::chrono::steady_clock::now(); });
            if (due == m_jobs.end()) {
                // Jobs waiting for a retry do not hold up a deactivate.
                if (m_stop) break;
                // Nothing signals when a retry falls due; the time limit on this wait is what
                // makes the loop look again.
                m_wake.wait_for(lock, kThreadWait);
                continue;
            }
            job = std::move(*due);
            m_jobs.erase(due);
        }
        const bool ok = doUpload(job);
        DEBUG_LOG(REPORT_LOG_INFO, kRun, ok ? "upload files in %s ok" : "upload files in %s failed",
                  job.dumpDir.c_str());
        // The increment counts the try just made. With a limit of 3, a job is tried three times
        // and then leaves the queue.
        if (!ok && ++job.attempts < m_options.attempts) {
            job.due = std::chrono::steady_clock::now() + m_options.retryDelay;
            std::lock_guard<std::mutex> lock(m_mutex);
            // Queued again before capDumps runs, so that its folder and zip are among the names
            // that capDumps keeps.
            m_jobs.push_back(std::move(job));
        }
        capDumps();
    }
}

bool DebuggerFileUploaderImpl::doUpload(const Job& job) {
    if (job.dumpDir.size() < 2) {
        DEBUG_LOG(REPORT_LOG_INFO, kDoUpload, "param is invalid");
        return false;
    }
    DEBUG_LOG(REPORT_LOG_INFO, kDoUpload, "DebuggerFileUploader user_id %s, process_id %s, %s",
              job.userId.c_str(), job.processId.c_str(), job.threadId.c_str());
    const std::string fileName = job.userId + "_" + job.threadId;
    // The zip lies beside the dump folder and not in it, so it cannot become part of its own
    // content. For user "u", thread "7" and folder "/d/run/" it is "/d/u_7.zip".
    const std::string zipPath = zipFolderOf(job.dumpDir) + fileName + ".zip";
    if (deflate_dir_to_zip(zipPath.c_str(), job.dumpDir.c_str()) != 0) {
        DEBUG_LOG(REPORT_LOG_INFO, kDoUpload, "zip file in %s to %s failed", job.dumpDir.c_str(),
                  zipPath.c_str());
        return false;
    }
    DEBUG_LOG(REPORT_LOG_INFO, kDoUpload, "DebuggerFileUploader file %s", fileName.c_str());
    // Read once, because the same text goes into both the signature and the form field, and the
    // two have to agree. Every proxy attempt of this round then sends the same values.
    const std::string ts = std::to_string(time_s());
    char fileHash[40] = {};
    if (md5_file(zipPath.c_str(), fileHash, sizeof fileHash) < 0) {
        DEBUG_LOG(REPORT_LOG_INFO, kDoUpload, "calculate %s md5 failed", zipPath.c_str());
        return false;
    }
    const std::string signText = m_options.signPrefix + ts + "_" + fileHash + m_options.signSalt;
    char sign[40] = {};
    if (md5_buffer(signText.data(), static_cast<int>(signText.size()), sign, sizeof sign) != 0) {
        DEBUG_LOG(REPORT_LOG_INFO, kDoUpload, "calculate sign md5 failed");
        return false;
    }
    std::vector<std::string> proxies;
    if (m_options.proxies) proxies = m_options.proxies(m_options.url);
    proxies.emplace_back();  // the direct attempt
    for (const std::string& proxy : proxies) {
        if (uploadDebugFiles(proxy, fileName, fileHash, ts, sign, zipPath, job)) {
            // Reached only after the service has accepted the zip; until then the folder is the
            // source from which a retry zips again.
            file_delete_file(zipPath.c_str());
            file_delete_dir(job.dumpDir.c_str());
            return true;
        }
        DEBUG_LOG(REPORT_LOG_INFO, kDoUpload, "uploadDebugFiles failed with proxy %s", proxy.c_str());
    }
    // Reported once for each round in which all connections failed, so a job that is retried can
    // report it more than once. Failures in zipping, hashing or signing return earlier and do not
    // get here.
    if (m_options.reportError)
        m_options.reportError(kModuleGame, game::kDumpUploadFailed, 0,
                              "failed to upload the file after tried all proxies");
    return false;
}

// Makes one attempt over one connection and returns true only when the service answers with code
// 0. Once the parameters have passed, each way out reports exactly one outcome: the service's own
// code if the reply could be parsed, otherwise one of the negative codes above.
bool DebuggerFileUploaderImpl::uploadDebugFiles(const std::string& proxy, const std::string& fileName,
                                                const std::string& fileHash, const std::string& ts,
                                                const std::string& sign, const std::string& zipPath,
                                                const Job& job) {
    if (m_options.url.empty() || zipPath.empty()) {
        DEBUG_LOG(REPORT_LOG_INFO, kUploadDebugFiles, "param is invalid");
        return false;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        DEBUG_LOG(REPORT_LOG_INFO, kUploadDebugFiles, "curl_easy_init failed");
        reportOutcome(kOutcomeNoHandle, job, fileName, fileHash);
        return false;
    }
    curl_mime* form = curl_mime_init(curl);
    curl_mimepart* file = curl_mime_addpart(form);
    curl_mime_name(file, "file");
    // libcurl reads the file during the transfer, so the zip has to stay on disk until
    // curl_easy_perform returns.
    curl_mime_filedata(file, zipPath.c_str());  // sent under the zip's own name
    // A null pointer marks the two fields with a fixed text, which is chosen in the loop:
    // "framedetail" for module and "upload" for submit.
    const std::pair<const char*, const std::string*> fields[] = {
        {"module", nullptr},
        {"filename", &fileName},
        {"filehash", &fileHash},
        {"ts", &ts},
        {"sign", &sign},
        {"process_id", &job.processId},
        {"thread_id", &job.threadId},
        {"submit", nullptr},
    };
    for (const auto& field : fields) {
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, field.first);
        const char* value = field.second
                                ? field.second->c_str()
                                : (std::strcmp(field.first, "module") == 0 ? "framedetail" : "upload");
        // libcurl copies the value, so the pointer only has to last for this call.
        curl_mime_data(part, value, CURL_ZERO_TERMINATED);
    }
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, m_options.url.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    // An empty proxy means a direct connection: "" also keeps libcurl from
    // taking a proxy from the environment on its own.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work reliably off the
    // main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    morva::platform::truststore::useSystemTrustStore(curl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_options.connectTimeoutMs);
    // Together with the next option this ends a transfer that stays below the given speed for the
    // given number of seconds. No limit on the total time is set, so a large zip on a slow but
    // steady connection can finish.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, m_options.lowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_options.lowSpeedTimeS);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // The status belongs to the handle and has to be read before the cleanup. After a failed
    // transfer it is not asked for, and infoCode just repeats the error.
    const CURLcode infoCode =
        code == CURLE_OK ? curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) : code;
    curl_easy_cleanup(curl);
    // Freed after the handle, which refers to the form until it is cleaned up.
    curl_mime_free(form);

    if (code != CURLE_OK) {
        DEBUG_LOG(REPORT_LOG_INFO, kUploadDebugFiles, "curl_easy_perform failed CURLcode: %d", code);
        reportOutcome(kOutcomeTransfer, job, fileName, fileHash);
        return false;
    }
    if (infoCode != CURLE_OK) {
        DEBUG_LOG(REPORT_LOG_WARNING, kUploadDebugFiles, "get curl http response code failed with %d",
                  infoCode);
        reportOutcome(kOutcomeTransfer, job, fileName, fileHash);
        return false;
    }
    if (status != 200) {
        DEBUG_LOG(REPORT_LOG_WARNING, kUploadDebugFiles, "curl response failed with http code %ld", status);
        reportOutcome(kOutcomeStatus, job, fileName, fileHash);
        return false;
    }
    if (reply.empty()) {
        DEBUG_LOG(REPORT_LOG_WARNING, kUploadDebugFiles, "json is empty");
        reportOutcome(kOutcomeStatus, job, fileName, fileHash);
        return false;
    }
    UploadReply answer;
    // A null result means the reply was parsed; otherwise the text gives the reason and answer is
    // not used.
    if (const char* reason = parseUploadReply(reply, &answer)) {
        DEBUG_LOG(REPORT_LOG_WARNING, kUploadDebugFiles, "%s", reason);
        DEBUG_LOG(REPORT_LOG_INFO, kUploadDebugFiles, "%s", reply.c_str());
        reportOutcome(kOutcomeReply, job, fileName, fileHash);
        return false;
    }
    if (answer.code != 0) {
        DEBUG_LOG(REPORT_LOG_WARNING, kUploadDebugFiles, "debugger file upload result code is %d, msg is %s",
                  answer.code, answer.msg.c_str());
    }
    // From here on the event carries the service's code and the file name from its reply, not the
    // local name used for the earlier failures.
    reportOutcome(answer.code, job, answer.fileName, fileHash);
    return answer.code == 0;
}

void DebuggerFileUploaderImpl::reportOutcome(int outcome, const Job& job, const std::string& fileName,
                                             const std::string& fileHash) {
    if (m_options.reportCommon) m_options.reportCommon(kUploadEventId, outcome, job.threadId, fileName);
    // This file's own failure codes are all negative, so 0 can only come from the service's reply.
    if (outcome == 0 && m_options.reportDebugInfo)
        m_options.reportDebugInfo(job.gameId.c_str(), job.threadId.c_str(), fileName.c_str(),
                                  fileHash.c_str());
}

// Deletes dump folders and zips directly under the dump root, oldest first, by age and then by
// total size. It runs on the upload thread between jobs, so no folder is being zipped meanwhile.
// An empty root turns it off.
void DebuggerFileUploaderImpl::capDumps() {
    if (m_options.dumpRoot.empty()) return;
    // Brought to exactly one trailing slash, so that the comparisons with the jobs' folders below
    // hold however the root was written.
    const std::string root = withoutTrailingSlash(m_options.dumpRoot) + "/";
    // Folders and zips of queued jobs stay, whatever their age.
    std::set<std::string> kept;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Job& job : m_jobs) {
            const std::string dir = withoutTrailingSlash(job.dumpDir);
            const size_t slash = dir.rfind('/');
            // Only names directly under the root matter. With root "/d/", a job for "/d/run/" with
            // user "u" and thread "7" keeps "run" and "u_7.zip".
            if (slash != std::string::npos && dir.substr(0, slash + 1) == root)
                kept.insert(dir.substr(slash + 1));
            if (zipFolderOf(job.dumpDir) == root) kept.insert(job.userId + "_" + job.threadId + ".zip");
        }
    }
    struct Entry {
        std::string name;
        bool folder;
        time_t mtime;
        uint64_t bytes;
    };
    std::vector<Entry> entries;
    DIR* dir = opendir(root.c_str());
    if (!dir) return;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == ".." || kept.count(name)) continue;
        struct stat st {};
        if (lstat((root + name).c_str(), &st) != 0) continue;
        const bool zip =
            S_ISREG(st.st_mode) && name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
        // Links, and files that do not end in ".zip", are left alone and do not count towards the
        // total.
        if (!S_ISDIR(st.st_mode) && !zip) continue;
        entries.push_back({name, S_ISDIR(st.st_mode), st.st_mtime, treeBytes(root + name)});
    }
    closedir(dir);
    // The oldest come first, so the size limit removes them first and the newest entry is last.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });

    const time_t now = std::time(nullptr);
    uint64_t total = 0;
    for (const Entry& e : entries) total += e.bytes;
    // Lowers the running total as it deletes, so the size check for the next entry takes the
    // earlier deletions into account.
    auto remove = [&](const Entry& e, const char* why) {
        DEBUG_LOG(REPORT_LOG_INFO, kCapDumps, "delete %s%s (%s)", root.c_str(), e.name.c_str(), why);
        if (e.folder) {
            file_delete_dir((root + e.name + "/").c_str());
        } else {
            file_delete_file((root + e.name).c_str());
        }
        total -= e.bytes;
    };
    // The newest entry always stays: it may be the folder of the run that
    // is writing now.
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (now - e.mtime > m_options.maxDumpAgeS) {
            remove(e, "too old");
        } else if (total > m_options.maxDumpBytes) {
            remove(e, "over the size limit");
        }
    }
}

IDebuggerFileUploader* DebuggerFileUploaderFactory::instance() {
    return DebuggerFileUploaderImpl::instance();
}

}  // namespace cg::client::debug
