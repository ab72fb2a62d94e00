#pragma once

// The request engine of the client core's web API calls.
//
// A message names the base URL, the path, the method and extra headers, and
// carries two body objects: the send object (the request) and the receive
// object (filled from the answer). The URL is the base URL joined with the
// path (one "/" between them when the base ends in "/" and the path starts
// with one). The engine sends
//   - GET: URL + "?" + the send object's top-level members as
//     URL-encoded name=value pairs (strings as they are, other values as
//     their JSON text, null as ""), in the order Serialize wrote them;
//   - POST: URL with the send object's Serialize text as the
//     body, "Content-Type: application/json;charset=UTF-8";
// and, for an answer with a status of 200..299, hands the answer text to the
// receive object's Deserialize (whose result is the caller's to judge).
// Time-outs: 5 s to connect, 10 s for the whole request (120 s for a
// download). Answers: at most kHttpReplyMaxBytes (32 MiB for a download);
// a longer one ends the transfer with kWebApiErrReplyTooLarge.
//
// Threads: every call runs on the caller's thread with its own transfer, so
// one engine serves any number of threads; a message belongs to one call.

#include "outside/corekit/corekit_export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corekit {

class IWebApiSerializable {
public:
    virtual ~IWebApiSerializable() = default;
    // The body as JSON text (UTF-8).
    virtual std::string Serialize() = 0;
    // Reads the body from JSON text; false when the text does not fit it.
    virtual bool Deserialize(std::string text) = 0;
};

class COREKIT_API WebApiMessage {
public:
    enum Method { kGet = 0, kPost = 1 };

    virtual ~WebApiMessage();
    virtual std::string GetBaseUrl() = 0;
    virtual std::string GetPath() = 0;
    virtual std::unordered_map<std::string, std::string> GetHeaders() = 0;
    virtual int GetMethod() = 0;  // kGet or kPost
    virtual void SetBaseUrl(std::string baseUrl) = 0;
    virtual void SetPath(std::string path) = 0;
    virtual void SetHeaders(const std::unordered_map<std::string, std::string>& headers) = 0;

    void SetObject(std::shared_ptr<IWebApiSerializable> sendObject,
                   std::shared_ptr<IWebApiSerializable> receiveObject);
    std::shared_ptr<IWebApiSerializable> GetSendObject() const { return m_send; }
    std::shared_ptr<IWebApiSerializable> GetReceiveObject() const { return m_receive; }

private:
    std::shared_ptr<IWebApiSerializable> m_send;
    std::shared_ptr<IWebApiSerializable> m_receive;
};

class COREKIT_API WebApiEngine {
public:
    WebApiEngine();
    virtual ~WebApiEngine();

    // Sends the message; kWebApiOk or an error of corekit_errors.h.
    int Do(std::shared_ptr<WebApiMessage> message);
    // GETs url (complete) and stores the answer bytes in data; kWebApiOk or
    // an error of corekit_errors.h (data is left empty on failure).
    int DownloadData(const std::string& url, std::vector<uint8_t>& data);
};

}  // namespace corekit
