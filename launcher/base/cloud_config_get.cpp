/*
 * Carries one cloud configuration lookup: request members go into the JSON value, "configs" is
 * taken from the answer, and CloudConfigEntry then unpacks a single entry from it. An entry is
 * JSON text inside JSON, hence the second parse.
 */
#include "launcher/base/cloud_config_get.h"

#include <stdexcept>

#include "launcher/common/mv_logger.h"

namespace MORVA {
namespace Base {
namespace WebApiMessage {

void CloudConfigRequest::WriteFields() {
    m_value["clienttype"] = clientType;
    m_value["devicetype"] = deviceType;
    m_value["gameid"] = gameId;
    m_value["userid"] = userId;
    m_value["biztypes"] = bizTypes;
}

bool CloudConfigResponse::ReadFields() {
    if (m_value.is_object()) {
        auto it = m_value.find("configs");
        // A missing or null "configs" leaves the content's earlier value in place.
        if (it != m_value.end() && !it->is_null()) configs.FromJson(Common::MVVariant(*it));
    }
    return true;
}

CloudConfigGet::CloudConfigGet()
    : m_request(std::make_shared<CloudConfigRequest>()), m_response(std::make_shared<CloudConfigResponse>()) {
    // The base gets the same two objects that request() and response() expose, so they must exist
    // before this call.
    SetObject(m_request, m_response);
}

CloudConfigGet::~CloudConfigGet() = default;

std::shared_ptr<Common::MVDictionary> CloudConfigEntry(const Common::MVVariant& configs,
                                                       const std::string& key) {
    if (!configs.is_object()) return nullptr;
    auto member = configs.find(key);
    if (member == configs.end() || !member->is_object()) return nullptr;
    auto value = member->find("value");
    if (value == member->end() || !value->is_string()) return nullptr;
    try {
        // With {"k":{"value":"{\"a\":1}"}} and key "k" the result holds a = 1. Text that does not
        // parse ends in the handler below.
        return std::make_shared<Common::MVDictionary>(
            Common::MVVariant::parse(value->get_ref<const std::string&>()));
    } catch (const std::exception& e) {
        Common::MVLogger(Common::MVLogLevel::Error).Stream()
            << "The cloud configuration entry " << key << " is not a JSON object: " << e.what();
        return nullptr;
    }
}

}  // namespace WebApiMessage
}  // namespace Base
}  // namespace MORVA
