/*
 * Installs a GET and a POST route that share one query check. Each handler runs the check, records
 * the call with its outcome, and then returns either a 403 with the reason or the currently set
 * reply. Records and replies are guarded by one mutex, while the signing strings are constant and
 * are read without it.
 */
#include "tests/peers/http/ovisk_endpoint.h"

#include "tests/peers/http/upload_endpoint.h"

namespace http_peer {

OviskEndpoint::OviskEndpoint(HttpPeer& peer, std::string signPrefix, std::string signSuffix)
    : m_prefix(std::move(signPrefix)),
      m_suffix(std::move(signSuffix)),
      m_levelsReply(200, R"({"code":0,"msg":"ok","data":[)"
                         R"({"levelId":"11","levelName":"画面卡顿","tips":"请描述卡顿出现的场景"},)"
                         R"({"levelId":"12","levelName":"操作延迟","tips":"请描述延迟的操作"}]})"),
      m_feedbackReply(200, R"({"code":0,"msg":"ok"})") {
    peer.route("GET", kLevelsPath, [this](const Request& request) {
        OviskCall call{request, false, check(request, m_prefix, m_suffix)};
        call.passed = call.reason.empty();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the outcome decides the reply, so rejected calls are listed too, with
        // their reason.
        m_levels.push_back(call);
        // The reason goes into the JSON unescaped. This works because the texts check() returns
        // hold no quotes or backslashes; a new reason must keep to that.
        if (!call.passed) return Reply(403, R"({"code":40001,"msg":")" + call.reason + "\"}");
        return m_levelsReply;
    });
    peer.route("POST", kFeedbacksPath, [this](const Request& request) {
        OviskCall call{request, false, check(request, m_prefix, m_suffix)};
        call.passed = call.reason.empty();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_feedbacks.push_back(call);
        if (!call.passed) return Reply(403, R"({"code":40001,"msg":")" + call.reason + "\"}");
        return m_feedbackReply;
    });
}

void OviskEndpoint::setLevelsReply(Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_levelsReply = std::move(reply);
}

void OviskEndpoint::setFeedbackReply(Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_feedbackReply = std::move(reply);
}

std::vector<OviskCall> OviskEndpoint::levelsCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_levels;
}

std::vector<OviskCall> OviskEndpoint::feedbackCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_feedbacks;
}

std::string OviskEndpoint::check(const Request& request, const std::string& signPrefix,
                                 const std::string& signSuffix) {
    // The first failure is the one reported: a query with ts and sign alone gives "missing query
    // field platform". Presence is tested apart from the value because param() returns "" for both
    // an absent and an empty field.
    for (const char* field : {"ts", "sign", "platform"}) {
        if (!request.hasParam(field)) return std::string("missing query field ") + field;
    }
    if (request.param("platform") != "windows") return "platform is not windows";
    const std::string ts = request.param("ts");
    if (ts.empty()) return "empty ts";
    // With prefix "a", ts "5" and suffix "b" the hash is taken over "a5b". The comparison is
    // exact, so upper-case hex does not match.
    if (request.param("sign") != UploadEndpoint::md5Hex(signPrefix + ts + signSuffix)) return "sign mismatch";
    return std::string();
}

}  // namespace http_peer
