/*
 * Receives multipart uploads, checks their fields and hashes, and keeps each one with its outcome.
 * A failing upload is answered from the reason check() gives, a passing one by a replaceable
 * callback. The mutex guards the callback and the records; the check itself needs no lock, as it
 * reads just the request and constant strings.
 */
#include "tests/peers/http/upload_endpoint.h"

#include <openssl/evp.h>

#include <cstdio>

namespace http_peer {

UploadEndpoint::UploadEndpoint(HttpPeer& peer, std::string signPrefix, std::string signSalt, std::string path)
    : m_prefix(std::move(signPrefix)), m_salt(std::move(signSalt)) {
    m_accepted = [](const Request& request) {
        const FormPart* name = request.part("filename");
        return Reply(200, std::string(R"({"code":0,"msg":"ok","data":{"filename":")") +
                              (name ? name->content : std::string()) + "\"}}");
    };
    peer.route("POST", path, [this](const Request& request) {
        Upload upload;
        upload.request = request;
        upload.reason = check(request, m_prefix, m_salt);
        upload.passed = upload.reason.empty();
        // The callback is copied under the lock and called without it, so it may take its time or
        // call back into this object.
        std::function<Reply(const Request&)> accepted;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Stored before the reply is made, so uploads() already lists an upload whose callback
            // is still running.
            m_uploads.push_back(upload);
            accepted = m_accepted;
        }
        if (!upload.passed) return Reply(200, R"({"code":40001,"msg":")" + upload.reason + "\"}");
        return accepted(request);
    });
}

void UploadEndpoint::setAccepted(std::function<Reply(const Request&)> reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accepted = std::move(reply);
}

std::vector<Upload> UploadEndpoint::uploads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads;
}

std::string UploadEndpoint::md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits and the terminator. MD5 yields 16 bytes, so the result has 32 characters.
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string UploadEndpoint::check(const Request& request, const std::string& signPrefix,
                                  const std::string& signSalt) {
    // This loop has to come first: the checks below dereference the parts without testing for
    // null.
    for (const char* field :
         {"file", "module", "filename", "filehash", "ts", "sign", "process_id", "thread_id", "submit"}) {
        if (!request.part(field)) return std::string("missing field ") + field;
    }
    const FormPart* file = request.part("file");
    if (file->filename.empty()) return "file part without a file name";
    if (request.part("filehash")->content != md5Hex(file->content)) return "filehash mismatch";
    // With prefix "p", ts "5", filehash "ab" and salt "s" the signed text is "p5_abs". The hash
    // sent can be used here because it has just been matched against the file.
    const std::string expected =
        md5Hex(signPrefix + request.part("ts")->content + "_" + request.part("filehash")->content + signSalt);
    if (request.part("sign")->content != expected) return "sign mismatch";
    return std::string();
}

}  // namespace http_peer
