#pragma once

// The feedback service on an HttpPeer: "GET /gapi/ovisk/levels" answers the
// feedback categories, "POST /gapi/ovisk/feedbacks" takes one feedback body.
// Both check the query as the service does before they answer: "ts", "sign"
// and "platform" present, platform "windows", and sign the lower-case hex
// MD5 of prefix + ts + suffix.
//
// A request that fails the check gets 403 {"code":40001,"msg":<reason>}.
// A passing levels request gets the levels reply (setLevelsReply; by default
// code 0 and two categories); a passing feedback gets the feedback reply
// (setFeedbackReply; by default 200 {"code":0,"msg":"ok"}).
//
// Threads: as HttpPeer; every method may be called from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/http/http_peer.h"

namespace http_peer {

struct OviskCall {
    Request request;
    bool passed = false;
    std::string reason;  // why the check failed, "" when it passed
};

class OviskEndpoint {
public:
    static constexpr const char* kLevelsPath = "/gapi/ovisk/levels";
    static constexpr const char* kFeedbacksPath = "/gapi/ovisk/feedbacks";

    OviskEndpoint(HttpPeer& peer, std::string signPrefix, std::string signSuffix);

    // Replies to passing requests from now on.
    void setLevelsReply(Reply reply);
    void setFeedbackReply(Reply reply);

    // Every call of each path so far, in arrival order.
    std::vector<OviskCall> levelsCalls();
    std::vector<OviskCall> feedbackCalls();

    // The check on its own: "" when the query passes, else the reason.
    static std::string check(const Request& request, const std::string& signPrefix,
                             const std::string& signSuffix);

private:
    const std::string m_prefix;
    const std::string m_suffix;
    std::mutex m_mutex;  // guards everything below
    Reply m_levelsReply;
    Reply m_feedbackReply;
    std::vector<OviskCall> m_levels;
    std::vector<OviskCall> m_feedbacks;
};

}  // namespace http_peer
