#pragma once

// The player's client of the scheduling service. For one game it asks the
// service for a game server (an allocation, or a place in the queue while no
// server is free), turns the answer into a ScheduleResult, and tells the
// service when the player leaves the queue. Every schedule request first
// applies for a fresh instance id, which it sends as `thread_id`.
//
// Requests are blocking HTTP POSTs with JSON bodies against the schedule API
// base URL (Settings::getScheduleApi), paths kInstanceIdPath, kSchedulePath
// and kQueueExitPath. corekit bounds each: 2 s to connect, 10 s in all.
//
// Calling order: requestSchedule, then parseScheduleResult on its answer; for
// a queue answer (QUEUE_TOKEN not empty and QUEUE_INDEX not "0") the caller
// shows the position and later calls requestSchedule again with QUEUE_TOKEN
// as its queue token; requestCancelQueue when the player leaves the queue.
//
// Outcomes (module kModuleLaunch, player_errors.h):
//   requestSchedule      false, errorCode = transport code     event 20202 with 50801
//                        false, errorCode 0: client header over
//                          kMaxClientHeaderBytes, nothing sent event 20202 with 50801
//                        false, errorCode kHttpErrCancelled      nothing reported
//   parseScheduleResult  false, 50803/0  not a JSON object; a proxy without a valid port
//                        false, 50804/0  no code or message; a code that is neither an
//                                        integer nor a string of decimal digits
//                        false, 50805/c  code c not 0, or no allocate_result
//                        (event 20202 with the parse's code, 0 after success)
//   GetInstanceId        ""  report_error 50812/transport code, or 50813/0 (unusable
//                            answer, code no integer), or 50813/c with the message
//   requestCancelQueue   false  report_error 50811/transport code
// The caller reports 50801 itself (report_error) when requestSchedule fails.
//
// Cancelling: a caller that runs requestSchedule on a worker thread passes a
// corekit::HttpCancel and calls cancel() on it from any thread to abandon the
// request: a running transfer ends at once, one not yet started is not
// made, and an answer that arrives after cancel() is dropped. The call then
// returns false with errorCode kHttpErrCancelled, leaves `answer` as it was
// and reports nothing (the player left; the service did not fail). The
// handle must outlive the call; reset() it before its next use.
//
// Secrets: the session key, the launch, queue and resource tokens, the
// signature and the header key are never logged.
//
// Threads: any thread, several at once. The object holds only the services
// table given at construction, never changed afterwards. The network-test
// state calls requestSchedule and parseScheduleResult on its schedule thread
// and requestCancelQueue on a thread of its own, which the program's end
// waits for within a bound and then cancels. IInfo, UserInternal, Settings and
// the reporting services carry their own locks.

#include "morvacommon/schedule/schedule_result.h"
#include "morvacommon/schedule/schedule_services.h"
#include "morvacommon/setting/singleton.h"
#include "platform/handoff/launch_credentials.h"

#include <cstddef>
#include <string>
#include <vector>

namespace corekit {
class HttpCancel;
}

// One schedule request: what to ask for and whose credentials sign it.
struct ScheduleRequest {
    std::vector<std::string> zones;  // zone ids in the caller's order of preference
    std::string gameId;
    std::string gameZoneId;  // sent when not empty
    std::string mbaSig;      // sent when not empty
    std::string queueToken;  // "" for a first request; else the place to renew
    morva::platform::LaunchCredentials credentials;
};

class GameScheduleHelper : public Singleton<GameScheduleHelper> {
    friend Singleton<GameScheduleHelper>;

public:
    static constexpr const char* kInstanceIdPath = "/capi/schedule/apply-instance-id";
    static constexpr const char* kSchedulePath = "/capi/schedule/v2/schedule";
    static constexpr const char* kQueueExitPath = "/capi/v2/schedule/queue/exit";
    // HTTP header that carries the encrypted client header.
    static constexpr const char* kClientHeaderName = "morva-client-header";
    // The longest client header text (its JSON, before encryption) the
    // service takes; it bounds the pay channel.
    static constexpr size_t kMaxClientHeaderBytes = 765;
    // Analytics event of each schedule request and parse.
    static constexpr int kScheduleEventId = 20202;

    // Configuration storage key (string) of the 16-character AES key that
    // the scheduling service shares for the client header, and its default.
    static constexpr const char* kHeaderKeySetting = "schedule:header_key";
    static constexpr const char* kHeaderKeyDefault = "Qm2r9&Lx!v6Kw@b3";

    // The process uses Singleton<GameScheduleHelper>::instance() with the
    // program's services; tests build their own with theirs.
    explicit GameScheduleHelper(ScheduleServices services = ScheduleServices::product());
    ~GameScheduleHelper() override;
    GameScheduleHelper(const GameScheduleHelper&) = delete;
    GameScheduleHelper& operator=(const GameScheduleHelper&) = delete;

    // Applies for an instance id for gameId with the user's launch token;
    // "" on any failure (reported as above, except a cancel).
    std::string GetInstanceId(const morva::platform::LaunchCredentials& credentials,
                              const std::string& gameId, corekit::HttpCancel* cancel = nullptr);

    // Asks for a server for request.gameId in one of request.zones. True when the service answered; then
    // `answer` holds its text. `instanceId` is always overwritten with the
    // instance id applied for ("" when that failed; the request goes on
    // without one). `errorCode` is the transport code on false (0 when the
    // request was refused before sending). gameZoneId and mbaSig are sent
    // when not empty. With a queue token the request renews that queue
    // place and sends no test override; without one, the game-server, proxy
    // and GPU overrides of Settings are sent.
    bool requestSchedule(const ScheduleRequest& request, std::string& instanceId, std::string& answer,
                         int& errorCode, corekit::HttpCancel* cancel = nullptr);

    // Reads a schedule answer. True for an allocation or a queue answer:
    // `result` then gets all twelve keys (keys it already holds keep their
    // values; pass an empty map) and code, subCode and message are left as
    // they were. False: code, subCode and message describe the failure and
    // `result` is untouched.
    bool parseScheduleResult(const std::string& gameId, const std::string& answer, int& code, int& subCode,
                             std::string& message, ScheduleResult& result);

    // Tells the service that the player leaves the queue place of
    // queueToken in zone. True when the service took it; its answer is
    // not read. `cancel` abandons it as for requestSchedule, except that
    // an abandoned leave is still reported as failed (the service never
    // learnt it).
    bool requestCancelQueue(const morva::platform::LaunchCredentials& credentials, const std::string& zone,
                            const std::string& gameId, const std::string& queueToken, int& errorCode,
                            corekit::HttpCancel* cancel = nullptr);

    // How GetInstanceId reads the service's answer. ok: `instanceId` holds
    // the id ("" when the answer has none). Else subCode and message are
    // those of the 50813 report: 0 and a fixed text for an unusable answer
    // (not a JSON object, no code or message, a code that is no integer),
    // the service's code and message otherwise.
    struct InstanceIdAnswer {
        bool ok = false;
        int subCode = 0;
        std::string message;
        std::string instanceId;
    };
    static InstanceIdAnswer readInstanceIdAnswer(const std::string& answer);

    // Lower-case hexadecimal MD5 of text; "" for an empty text.
    std::string generateSignature(const std::string& text);

    // Hands the relay proxy and game server facts of result to the report
    // header, so that later analytics events carry them.
    void reportServerInfo(const ScheduleResult& result);
    // Event kScheduleEventId with code and the game id.
    void reportScheduleEvent(const std::string& gameId, int code);

private:
    ScheduleServices m_services;
};
