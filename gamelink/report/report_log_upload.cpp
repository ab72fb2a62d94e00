// The upload side of report_log: the thread that posts queued lines in
// batches to the report log service, and the module's start and stop.

#include "gamelink/base/time.h"
#include "gamelink/report/report_log_state.h"
#include "gamelink/user/user_internal.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/base64.h"
#include "outside/corekit/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <unistd.h>

namespace gamelink {
namespace report {

namespace {

constexpr int64_t kSlowRequestMs = 3000;
constexpr int kMaxFailuresBeforeDiscard = 2;

std::string setting(const char* key, const char* fallback) {
    std::string value = fallback;
    cg::sys::config::StorageFactory::instance()->getString(key, &value);
    return value;
}

// curl_easy_escape of text; "" for an empty text or a failure.
std::string escape(const std::string& text) {
    if (text.empty()) return std::string();
    CURL* curl = curl_easy_init();
    if (!curl) return std::string();
    std::string out;
    char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    if (escaped) {
        out = escaped;
        curl_free(escaped);
    }
    curl_easy_cleanup(curl);
    return out;
}

// The batch check value: Base64 of MD5(signing prefix + first line),
// URL-escaped; "" when any step fails (the batch is then dropped).
std::string checkValue(const std::string& signPrefix, const std::string& firstLine) {
    std::string signedText = signPrefix + firstLine;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(signedText.data(), signedText.size(), digest, &digestLength, EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    char encoded[32];
    unsigned int encodedLength = sizeof(encoded);
    if (corekit::base64_encode(digest, digestLength, encoded, &encodedLength) < 0 || encodedLength == 0) {
        return std::string();
    }
    return escape(std::string(encoded, encodedLength));
}

// Takes up to a batch of lines, waiting for them at most one poll interval;
// "" when none came.
std::string takeBatch(ReportLogState& state) {
    std::unique_lock<std::mutex> lock(state.queueMutex);
    if (state.queue.empty()) {
        // The stop flag is set under this mutex, so its wake-up is never lost.
        ++state.uploadWaits;
        state.queueCond.wait_for(lock, std::chrono::milliseconds(state.pollIntervalMs.load()),
                                 [&] { return !state.queue.empty() || state.stopped.load(); });
        if (state.queue.empty()) return std::string();
    }
    std::string body;
    for (size_t i = 0; i < kUploadBatchLines && !state.queue.empty(); ++i) {
        body += state.queue.front();
        state.queue.pop_front();
    }
    return body;
}

}  // namespace

void report_log_old_upload_thread() {
    ReportLogState& state = reportLogState();
    report_log_write_line("report_log_old_upload_thread in");
    int failures = 0;
    bool useProxy = true;  // inverted after each request slower than 3 s
    while (true) {
        if (state.stopped.load()) {
            std::lock_guard<std::mutex> lock(state.queueMutex);
            if (state.queue.empty() || failures > kMaxFailuresBeforeDiscard) break;
        }
        std::string body = takeBatch(state);
        if (body.empty()) continue;
        size_t firstEnd = body.find("\r\n");
        if (firstEnd == std::string::npos) continue;

        // Read per batch, so the service and its constant are settings.
        std::string signPrefix = setting(cg::sys::config::keys::kLogUploadSignPrefix,
                                         cg::sys::config::keys::kLogUploadSignPrefixDefault);
        std::string md5 = checkValue(signPrefix, body.substr(0, firstEnd));
        if (md5.empty()) continue;

        DeviceIdSource deviceIdSource = state.deviceIdSource.load();
        std::string deviceId = escape(deviceIdSource ? deviceIdSource() : std::string());
        std::string userId =
            escape(cg::client::user_internal::UserInternalFactory::instance()->snapshot().userId);

        std::string url =
            setting(cg::sys::config::keys::kLogUploadUrl, cg::sys::config::keys::kLogUploadUrlDefault) +
            "/morvapc/log?reporter=pc&logname=" + "morva" + "&md5=" + md5 + "&device_id=" + deviceId +
            "&user_id=" + userId;

        char* response = nullptr;
        int responseLength = 0;
        int error = 0;
        int64_t started = time_ms();
        bool ok = corekit::CGHttpRequestPost(url.c_str(), "Content-Type:application/json;charset=UTF-8",
                                             body.data(), static_cast<unsigned int>(body.size()), &response,
                                             responseLength, error, useProxy, 2, 2,
                                             {corekit::kHttpIgnoredReplyMaxBytes, nullptr});
        if (time_ms() - started > kSlowRequestMs) useProxy = !useProxy;
        if (ok && error == 0) {
            failures = 0;
        } else {
            ++failures;
            report_log_write_line("log upload http request failed.\r\n");
        }
        corekit::CGHttpFree(response);
    }
    report_log_write_line("report_log_old_upload_thread out");
}

void report_log_init() {
    ReportLogState& state = reportLogState();
    std::lock_guard<std::mutex> lock(state.queueMutex);
    report_log_write_line("report_log_init in");
    if (state.stopped.load() || state.uploadThread.joinable()) {
        report_log_write_line("report_log_init out failed");
        return;
    }
    state.uploadThread = std::thread(report_log_old_upload_thread);
    report_log_write_line("report_log_init out ok");
}

void report_log_stop() {
    ReportLogState& state = reportLogState();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(state.queueMutex);
        if (state.stopped.exchange(true)) return;
        thread = std::move(state.uploadThread);
    }
    state.queueCond.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // a join from the upload thread itself would deadlock
        } else {
            thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(state.fileMutex);
    if (state.fileFd >= 0) {
        ::close(state.fileFd);
        state.fileFd = -1;
    }
}

}  // namespace report
}  // namespace gamelink
