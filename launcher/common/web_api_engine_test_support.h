/*
 * Lets a test hand WebApiEngine a message with chosen contents and read back what the engine did
 * with it. TestMessage holds two JsonBody objects, one whose value is sent and one that takes the
 * reply through FromJson.
 */
#pragma once

// A message and a JSON body for tests of WebApiEngine: every field settable,
// the body's value given, what the reply gave kept, a refusal on demand.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "launcher/common/web_api_engine.h"

namespace MORVA {
namespace Common {
namespace testing {

// The lock covers m_received and m_receivedAny, so a reply may be stored on one thread and read on
// another. The value to send and the refusal flag are set in the constructor and not changed.
class JsonBody : public IWebApiSerializable {
public:
    explicit JsonBody(MVVariant value = MVVariant(), bool refuse = false)
        : m_value(std::move(value)), m_refuse(refuse) {}

    std::string ToJsonString() override { return m_value.dump(); }
    // Stores the value before it refuses, so after a refusal receivedAny() is true; false means
    // that no reply got this far.
    bool FromJson(const MVVariant& value) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_received = value;
        m_receivedAny = true;
        return !m_refuse;
    }
    bool FromJsonString(std::string text) override {
        return FromJson(MVVariant::parse(text));
    }
    MVVariant ToJson() override { return m_value; }

    // Returns a copy, because a reference would be read after the lock is released.
    MVVariant received() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_received;
    }
    bool receivedAny() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_receivedAny;
    }

private:
    MVVariant m_value;
    bool m_refuse;
    mutable std::mutex m_lock;
    MVVariant m_received;
    bool m_receivedAny = false;
};

class TestMessage : public WebApiMessage {
public:
    // refuseReply goes to the receive body alone. Both bodies are shared with the base class
    // through SetObject and kept here with their own type, which receive() needs.
    TestMessage(std::string baseUrl, std::string path, int method = 0, MVVariant send = MVVariant(),
                bool refuseReply = false)
        : m_baseUrl(std::move(baseUrl)),
          m_path(std::move(path)),
          m_method(method),
          m_send(std::make_shared<JsonBody>(std::move(send))),
          m_receive(std::make_shared<JsonBody>(MVVariant(), refuseReply)) {
        SetObject(m_send, m_receive);
    }

    const std::string& GetBaseUrl() const override { return m_baseUrl; }
    const std::string& GetPath() const override { return m_path; }
    const std::unordered_map<std::string, std::string>& GetHeaders() const override { return m_headers; }
    int GetMethod() const override { return m_method; }

    // A repeated name replaces its value, but the map compares case, so "X-A" and "x-a" are two
    // entries.
    void setHeader(const std::string& name, const std::string& value) { m_headers[name] = value; }
    const JsonBody& receive() const { return *m_receive; }

private:
    std::string m_baseUrl;
    std::string m_path;
    int m_method;
    std::unordered_map<std::string, std::string> m_headers;
    std::shared_ptr<JsonBody> m_send;
    std::shared_ptr<JsonBody> m_receive;
};

inline int code(WebApiEngine::ErrorCode value) { return static_cast<int>(value); }

}  // namespace testing
}  // namespace Common
}  // namespace MORVA
