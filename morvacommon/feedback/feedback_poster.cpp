/*
 * Takes feedback records from callers, queues them under a lock and lets one worker thread build
 * and post them. feedbackThread moves out the front record, feedbackBodyGen builds its JSON from
 * the inside out, and feedbackSubmit posts the text to a signed url. An empty body string is how
 * the builder tells the sender that it failed. m_stop ties the life cycle together: it ends the
 * worker's loop and makes postFeedback ignore new records.
 */
#include "morvacommon/feedback/feedback_poster.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/feedback/feedback_settings.h"
#include "morvacommon/version/version.h"
#include "outside/corekit/http.h"

#include <chrono>
#include <memory>

namespace {

const char kFeedbacksPath[] = "/gapi/ovisk/feedbacks";
// Machine texts are cut to this many bytes (at a character boundary).
constexpr size_t kMachineTextMaxBytes = 32;

// Frees the objects on each early return of feedbackBodyGen.
struct JsonDeleter {
    void operator()(json_t* json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};

// Compact serialisation ("" when it fails).
std::string dumpCompact(json_t* object) {
    // json_dumps returns allocated text or null; the holder frees it once the copy is made.
    std::unique_ptr<char, FreeDeleter> text(json_dumps(object, JSON_COMPACT | JSON_PRESERVE_ORDER));
    return text ? std::string(text.get()) : std::string();
}

// The caller passes its own __LINE__, so the log shows which step failed rather than this
// function's line.
void logBodyError(int line, const char* message) {
    report_log(REPORT_LOG_ERROR, __FILE__, "FeedbackPoster::feedbackBodyGen", line, "%s", message);
}

}  // namespace

FeedbackPoster::FeedbackPoster() = default;

// A std::thread destroyed while still joinable ends the process, so the worker is joined here at
// the latest.
FeedbackPoster::~FeedbackPoster() { uninit(); }

void FeedbackPoster::init() {
    if (m_worker.joinable()) return;
    // Cleared before the thread starts, because the worker tests the flag first and would
    // otherwise leave at once.
    m_stop = false;
    m_worker = std::thread(&FeedbackPoster::feedbackThread, this);
}

void FeedbackPoster::uninit() {
    // The flag is set before the signal, so a worker woken by it finds the stop request.
    m_stop = true;
    m_queueSignal.notify_all();
    // The check lets uninit run twice, as when the destructor follows an explicit call, or without
    // any init.
    if (m_worker.joinable()) m_worker.join();
}

void FeedbackPoster::postFeedback(int64_t occurrenceTime, const std::string& fbType,
                                  const std::string& levelId, const std::string& message,
                                  const std::string& zkNumber, const std::vector<std::string>& images,
                                  const std::string& gameId, const std::string& processId,
                                  const std::string& threadId,
                                  const std::map<std::string, std::string>& extra) {
    if (m_stop) return;
    FeedbackRecord record;
    record.occurrenceTime = occurrenceTime;
    record.fbType = fbType;
    record.levelId = levelId;
    record.message = message;
    record.zkNumber = zkNumber;
    record.images = images;
    record.gameId = gameId;
    record.processId = processId;
    record.threadId = threadId;
    record.extra = extra;
    // The lock is taken only after the texts and images have been copied, so a large record does
    // not hold up the worker.
    std::lock_guard<std::mutex> hold(m_queueLock);
    m_queue.push_back(std::move(record));
    m_queueSignal.notify_one();
}

void FeedbackPoster::feedbackThread() {
    while (!m_stop) {
        FeedbackRecord record;
        {
            std::unique_lock<std::mutex> hold(m_queueLock);
            if (m_queue.empty()) {
                // Bounded wait: uninit raises the signal without the lock, so
                // a wake-up can be missed; the flag is seen within 16 ms.
                m_queueSignal.wait_for(hold, std::chrono::milliseconds(16));
                // Handles a timeout, a spurious wake-up and a stop alike: going back to the loop
                // head tests m_stop again.
                if (m_queue.empty()) continue;
            }
            record = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const std::string body = feedbackBodyGen(record);
        if (!feedbackSubmit(body)) {
            report_log(REPORT_LOG_INFO, __FILE__, "FeedbackPoster::feedbackThread", __LINE__,
                       "submit feedback failed");
        }
    }
}

bool FeedbackPoster::addStringToJson(json_t* object, const std::string& key, const std::string& value) {
    if (object == nullptr || key.empty()) return false;
    json_t* member = json_stringn(value.data(), value.size());
    if (member == nullptr) {
        // Not valid UTF-8, or out of memory.
        report_log(REPORT_LOG_ERROR, __FILE__, "FeedbackPoster::addStringToJson", __LINE__,
                   "no enough memory, key %s, value %s", key.c_str(), value.c_str());
        return false;
    }
    // json_object_set_new takes over the reference even when it fails, so member is not released
    // here. A key that already exists gets the new value.
    return json_object_set_new(object, key.c_str(), member) == 0;
}

std::string FeedbackPoster::makeSign(const std::string& ts) { return feedback::makeFeedbackSign(ts); }

std::string FeedbackPoster::feedbackBodyGen(const FeedbackRecord& record) {
    // Read when the worker builds the body, so these facts can be newer than the moment the form
    // was submitted.
    const feedback::FeedbackFacts facts = feedback::currentFeedbackFacts();

    JsonPtr custom(json_object());
    if (!custom) {
        logBodyError(__LINE__, "no enough memory");
        return std::string();
    }
    bool ok = addStringToJson(custom.get(), "zk", record.zkNumber) &&
              addStringToJson(custom.get(), "game_id", record.gameId) &&
              addStringToJson(custom.get(), "process_id", record.processId) &&
              addStringToJson(custom.get(), "thread_id", record.threadId);
    // The extra pairs come after the four fixed members, so an extra "game_id" replaces the
    // record's own. The first pair that fails ends the loop and the build.
    for (auto it = record.extra.begin(); ok && it != record.extra.end(); ++it) {
        ok = addStringToJson(custom.get(), it->first, it->second);
    }
    if (!ok) {
        logBodyError(__LINE__, "construct data custom failed");
        return std::string();
    }
    // Optional members: a failure leaves them out.
    addStringToJson(custom.get(), "devide_id", facts.deviceId);
    addStringToJson(custom.get(), "user_name", facts.nickname);
    const std::string customText = dumpCompact(custom.get());
    if (customText.empty()) {
        logBodyError(__LINE__, "data_custom dump failed");
        return std::string();
    }

    JsonPtr data(json_object());
    if (!data) {
        logBodyError(__LINE__, "no enough memory");
        return std::string();
    }
    ok = addStringToJson(data.get(), "message", record.message) &&
         addStringToJson(data.get(), "levelId", record.levelId) &&
         addStringToJson(data.get(), "occurrenceTime", std::to_string(record.occurrenceTime)) &&
         addStringToJson(data.get(), "partId", "1") && addStringToJson(data.get(), "fbType", record.fbType) &&
         addStringToJson(data.get(), "custom", customText);
    if (ok) {
        // Once set, the array belongs to data and images is only borrowed, so it needs no release
        // of its own. A record without images sends an empty "img" array, while a single image
        // text that is not valid UTF-8 fails the whole body.
        json_t* images = json_array();
        ok = images != nullptr && json_object_set_new(data.get(), "img", images) == 0;
        for (size_t i = 0; ok && i < record.images.size(); ++i) {
            json_t* image = json_stringn(record.images[i].data(), record.images[i].size());
            ok = image != nullptr && json_array_append_new(images, image) == 0;
        }
    }
    if (!ok) {
        logBodyError(__LINE__, "construct data failed");
        return std::string();
    }
    // Each level is escaped again when it is embedded as a string. A quote in the custom text
    // becomes \" in this text and \\\" in the final body, so a reader has to parse three times.
    const std::string dataText = dumpCompact(data.get());
    if (dataText.empty()) {
        logBodyError(__LINE__, "data dumps failed");
        return std::string();
    }

    JsonPtr body(json_object());
    if (!body) {
        logBodyError(__LINE__, "no enough memory");
        return std::string();
    }
    // Without version information the member is sent as empty text, which does not fail the build.
    Version* version = readVersionXml();
    const std::string fullVersion =
        version ? version->getFullVersion().toUtf8().toStdString() : std::string();
    // The cuts must fall between characters, since half a UTF-8 character would make
    // addStringToJson fail and lose the whole body. "net" is "1" for a netType of 3 and "0" for
    // other values.
    ok =
        addStringToJson(body.get(), "userid", facts.userId) && addStringToJson(body.get(), "username", "") &&
        addStringToJson(body.get(), "version", fullVersion) &&
        addStringToJson(body.get(), "ip", facts.localIp) &&
        addStringToJson(body.get(), "hardware", feedback::cutUtf8(facts.model, kMachineTextMaxBytes)) &&
        addStringToJson(body.get(), "os", feedback::cutUtf8(facts.osVersion, kMachineTextMaxBytes)) &&
        addStringToJson(body.get(), "net", facts.netType == 3 ? "1" : "0") &&
        addStringToJson(body.get(), "imei", "") && addStringToJson(body.get(), "brand", facts.manufacturer) &&
        addStringToJson(body.get(), "root", "0") && addStringToJson(body.get(), "deviceId", facts.deviceId) &&
        addStringToJson(body.get(), "data", dataText);
    if (!ok) {
        logBodyError(__LINE__, "construct json failed");
        return std::string();
    }
    std::string text = dumpCompact(body.get());
    if (text.empty()) logBodyError(__LINE__, "json dumps failed");
    return text;
}

bool FeedbackPoster::feedbackSubmit(const std::string& body) {
    // A failed build leaves nothing worth sending; the service would only
    // refuse an empty body.
    if (body.empty()) {
        report_log(REPORT_LOG_INFO, __FILE__, "FeedbackPoster::feedbackSubmit", __LINE__,
                   "feedback body is empty, nothing submitted");
        return false;
    }
    // The url is made anew for each body, right before the post, and not when the record is
    // queued.
    const std::string url = feedback::signedFeedbackUrl(kFeedbacksPath);
    char* reply = nullptr;
    int replyLength = 0;
    int code = 0;
    // corekit answers true only for a 2xx status; otherwise code holds the
    // transport's code or the HTTP status.
    bool ok = corekit::CGHttpRequestPost(url.c_str(), "Content-Type:application/json", body.data(),
                                         static_cast<unsigned int>(body.size()), &reply, replyLength, code,
                                         true, 2, 10, {corekit::kHttpIgnoredReplyMaxBytes, nullptr});
    // The reply's content is not read; success is judged from the return value alone, and the
    // buffer is handed back on both outcomes.
    corekit::CGHttpFree(reply);
    if (!ok) {
        report_log(REPORT_LOG_INFO, __FILE__, "FeedbackPoster::feedbackSubmit", __LINE__,
                   "feedback submit failed with curl code %d", code);
    }
    return ok;
}
