#pragma once

// The dump upload service on an HttpPeer: a multipart POST endpoint that
// checks each upload as the service does before it answers.
//
// An upload passes when it has every field ("file" with a file name,
// "module", "filename", "filehash", "ts", "sign", "process_id",
// "thread_id", "submit"), "filehash" is the MD5 of the file's bytes and
// "sign" is the MD5 of prefix + ts + "_" + filehash + salt (lower-case hex).
// A passing upload gets the reply set with setAccepted (by default 200
// {"code":0,"msg":"ok","data":{"filename":<filename>}}); a failing one gets
// 200 {"code":40001,"msg":<reason>}.
//
// Threads: as HttpPeer; every method may be called from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/http/http_peer.h"

namespace http_peer {

struct Upload {
    Request request;
    bool passed = false;
    std::string reason;  // why it failed, "" when it passed
};

class UploadEndpoint {
public:
    UploadEndpoint(HttpPeer& peer, std::string signPrefix, std::string signSalt,
                   std::string path = "/api/morvagame/upload_to_dapo");

    // The reply to a passing upload, made from it.
    void setAccepted(std::function<Reply(const Request&)> reply);
    std::vector<Upload> uploads();

    // The check on its own: "" when the request passes, else the reason.
    static std::string check(const Request& request, const std::string& signPrefix,
                             const std::string& signSalt);
    // Lower-case hex MD5 of the bytes.
    static std::string md5Hex(const std::string& bytes);

private:
    const std::string m_prefix;
    const std::string m_salt;
    std::mutex m_mutex;  // guards both below
    std::function<Reply(const Request&)> m_accepted;
    std::vector<Upload> m_uploads;
};

}  // namespace http_peer
