#pragma once

// The player's process-wide outbox for user feedback. The feedback window
// hands it one record per submitted form; a worker thread of its own turns
// each record into a JSON body and posts it, signed, to the feedback
// service's "/gapi/ovisk/feedbacks", one record at a time, in the order
// received. The outcome is never shown to the user: a failed post is logged
// and the record is dropped, never retried.
//
// Life: stopped after construction (postFeedback queues nothing); init()
// starts the worker, uninit() stops it. Records still queued at uninit are
// never posted. init() may start it again.
//
// Threads: postFeedback on the UI thread (any thread is safe); init and
// uninit on the main thread, never from the worker. The queue lock guards
// the queue only; building and posting run unlocked on the worker. uninit
// waits for a transfer in progress (at most the HTTP call's 10 s).

#include "morvacommon/setting/singleton.h"

#include <jansson.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One submitted form, copied into and out of the queue. All texts UTF-8.
struct FeedbackRecord {
    int64_t occurrenceTime = 0;  // milliseconds of the client clock (time_ms)
    std::string fbType;          // "1" suggestion, "2" problem
    std::string levelId;         // the chosen category's "levelId"
    std::string message;
    std::string zkNumber;  // may be empty
    std::vector<std::string> images;
    std::string gameId;
    std::string processId;
    std::string threadId;
    std::map<std::string, std::string> extra;  // further pairs of the custom object, in key order
};

class FeedbackPoster : public Singleton<FeedbackPoster> {
    friend Singleton<FeedbackPoster>;

public:
    virtual ~FeedbackPoster();
    FeedbackPoster(const FeedbackPoster&) = delete;
    FeedbackPoster& operator=(const FeedbackPoster&) = delete;

    // Starts the worker unless it runs already.
    void init();
    // Sets the stop flag, wakes the worker and joins it.
    void uninit();
    // False from the start of uninit until the next init.
    bool running() const { return !m_stop; }

    // Queues one record; ignored while stopped.
    void postFeedback(int64_t occurrenceTime, const std::string& fbType, const std::string& levelId,
                      const std::string& message, const std::string& zkNumber,
                      const std::vector<std::string>& images, const std::string& gameId,
                      const std::string& processId, const std::string& threadId,
                      const std::map<std::string, std::string>& extra);

    // The JSON body of a record (three nested objects, the inner two carried
    // as serialised strings); "" when any required member fails, for example
    // a text that is not valid UTF-8 or an extra pair with an empty key.
    std::string feedbackBodyGen(const FeedbackRecord& record);
    // One signed POST of the body; true when the service answered with a
    // success status. An empty body is not sent (false).
    bool feedbackSubmit(const std::string& body);
    // Adds one string member; false for a null object, an empty key or a
    // value that cannot be a JSON string (logged).
    static bool addStringToJson(json_t* object, const std::string& key, const std::string& value);
    // The request signature of a time stamp text ("" for an empty ts).
    static std::string makeSign(const std::string& ts);

protected:
    FeedbackPoster();

private:
    void feedbackThread();

    std::atomic<bool> m_stop{true};
    std::thread m_worker;
    std::mutex m_queueLock;  // guards m_queue
    std::condition_variable m_queueSignal;
    std::deque<FeedbackRecord> m_queue;
};
