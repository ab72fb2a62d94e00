/*
 * Turns the body of an upload answer into an UploadReply. The checks that can reject the body all
 * come before the first write to the reply, while a wrong type in an optional field just leaves
 * that field empty.
 */
#include "gamelink/debug/upload_reply.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace cg::client::debug {

const char* parseUploadReply(const std::string& body, UploadReply* reply) {
    // No exceptions: a body that is not JSON comes back discarded.
    const nlohmann::json result = nlohmann::json::parse(body, nullptr, false);
    if (result.is_discarded()) return "json parse failed";
    if (!result.is_object() || !result.contains("code")) return "result has no code";
    // The const lookup requires the key to exist, hence the contains check before it.
    const nlohmann::json& code = result["code"];
    if (!code.is_number_integer()) return "result code is not int";
    // Large unsigned values are capped before the signed cast: 18446744073709551615 becomes
    // 2147483647, not -1.
    const int64_t wide = code.is_number_unsigned()
                             ? static_cast<int64_t>(std::min<uint64_t>(code.get<uint64_t>(), INT_MAX))
                             : code.get<int64_t>();
    reply->code = static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, wide)));
    const auto msg = result.find("msg");
    reply->msg = msg != result.end() && msg->is_string() ? msg->get<std::string>() : std::string();
    // Drops a name left from an earlier use of the same reply.
    reply->fileName.clear();
    const auto data = result.find("data");
    if (data != result.end() && data->is_object()) {
        const auto name = data->find("filename");
        if (name != data->end() && name->is_string()) reply->fileName = name->get<std::string>();
    }
    return nullptr;
}

}  // namespace cg::client::debug
