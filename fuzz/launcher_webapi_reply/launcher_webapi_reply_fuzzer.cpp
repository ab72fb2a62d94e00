// The launcher's web API replies are peer bytes: the engine's reply parsing
// and the cloud configuration answer must take any text without crashing or
// throwing, and an accepted reply never nests past the value's bound.
// Input: the reply's Content-Type, a line feed, then the body (without a
// line feed: a JSON body).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/base/cloud_config_get.h"
#include "launcher/common/web_api_engine.h"
#include "platform/json/json_depth.h"

using namespace MORVA;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string contentType =
        lineEnd == std::string::npos ? "application/json" : input.substr(0, lineEnd);
    const std::string body = lineEnd == std::string::npos ? input : input.substr(lineEnd + 1);

    Common::MVVariant value;
    std::string error;
    if (Common::WebApiEngine::ParseJsonReply(contentType, body, value, error)) {
        if (!morva::platform::json::depthWithin(value, Common::MVVariant::kMaxDepth)) std::abort();
        Base::WebApiMessage::CloudConfigResponse response;
        if (!response.FromJson(value)) std::abort();
        const Common::MVVariant& configs = response.configs.value();
        std::vector<std::string> keys = {"k", "windows-update-info-0"};
        if (configs.is_object()) {
            for (auto it = configs.begin(); it != configs.end() && keys.size() < 16; ++it)
                keys.push_back(it.key());
        }
        for (const std::string& key : keys) {
            std::shared_ptr<Common::MVDictionary> entry = Base::WebApiMessage::CloudConfigEntry(configs, key);
            if (entry && !entry->is_object()) std::abort();
        }
    } else if (error.empty()) {
        std::abort();
    }

    Base::WebApiMessage::CloudConfigResponse again;
    again.FromJsonString(body);
    return 0;
}
