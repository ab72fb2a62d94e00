#pragma once

// The cloud configuration request: GET <base URL>/cfg/get with the query
// biztypes, clienttype, devicetype, gameid and userid (the request body's
// members, sent in key order). The answer's "configs" object maps each
// configuration key to an object whose "value" string is the JSON text of
// the entry.
//
// Threads: a message and its bodies belong to one request.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "launcher/base/json_serializer_base.h"
#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_variant.h"
#include "launcher/common/web_api_engine.h"

namespace MORVA {
namespace Base {
namespace WebApiMessage {

class MVBASE_API CloudConfigRequest : public JSONSerializerBase {
public:
    int32_t clientType = 0;
    int32_t deviceType = 0;
    std::string gameId;
    std::string userId;
    std::string bizTypes;

    void WriteFields() override;
    bool ReadFields() override { return true; }
};

// Keeps the "configs" value it is given.
class MVBASE_API CloudConfigContent : public JSONSerializerBase {
public:
    void WriteFields() override {}
    bool ReadFields() override { return true; }
    const Common::MVVariant& value() const { return m_value; }
};

class MVBASE_API CloudConfigResponse : public JSONSerializerBase {
public:
    CloudConfigContent configs;

    void WriteFields() override {}
    // Hands a present, non-null "configs" to `configs`; true in every case.
    bool ReadFields() override;
};

class MVBASE_API CloudConfigGet : public Common::WebApiMessage {
public:
    static constexpr const char* kPath = "/cfg/get";

    CloudConfigGet();
    ~CloudConfigGet() override;

    const std::string& GetBaseUrl() const override { return m_baseUrl; }
    const std::string& GetPath() const override { return m_path; }
    const std::unordered_map<std::string, std::string>& GetHeaders() const override { return m_headers; }
    int GetMethod() const override { return 0; }
    virtual void SetBaseUrl(std::string url) { m_baseUrl = std::move(url); }
    virtual void SetPath(std::string path) { m_path = std::move(path); }
    virtual void SetHeaders(const std::unordered_map<std::string, std::string>& headers) {
        m_headers = headers;
    }

    CloudConfigRequest& request() { return *m_request; }
    const CloudConfigResponse& response() const { return *m_response; }

private:
    std::string m_baseUrl;
    std::string m_path = kPath;
    std::unordered_map<std::string, std::string> m_headers;
    std::shared_ptr<CloudConfigRequest> m_request;
    std::shared_ptr<CloudConfigResponse> m_response;
};

// The entry for `key` in an answer's "configs" value: "configs"[key] must be
// an object whose "value" is a string holding the JSON text of an object.
// Empty in every other case (logged when the text is not such JSON).
MVBASE_API std::shared_ptr<Common::MVDictionary> CloudConfigEntry(const Common::MVVariant& configs,
                                                                  const std::string& key);

}  // namespace WebApiMessage
}  // namespace Base
}  // namespace MORVA
