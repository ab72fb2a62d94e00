/*
 * Moves a body between its members and JSON text through the one held value, turning JSON library
 * exceptions into an empty string or false.
 */
#include "launcher/base/json_serializer_base.h"

#include "launcher/common/mv_logger.h"

namespace MORVA {
namespace Base {
namespace {

// Enough of a peer's text to recognise it in the log.
constexpr size_t kLoggedTextMaxBytes = 256;

}  // namespace

JSONSerializerBase::~JSONSerializerBase() = default;

std::string JSONSerializerBase::ToJsonString() {
    try {
        // Starting from an empty object keeps fields of an earlier call out of the text.
        m_value = Common::MVVariant(nlohmann::json::object());
        WriteFields();
        // dump throws on a string that is not valid UTF-8, which ends as "".
        return m_value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::string();
    }
}

bool JSONSerializerBase::FromJson(const Common::MVVariant& value) {
    try {
        m_value = value;
        ReadFields();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

bool JSONSerializerBase::FromJsonString(std::string text) {
    try {
        // A parse error throws before the assignment, so the previous value survives.
        m_value = Common::MVVariant::parse(text);
    } catch (const nlohmann::json::exception& e) {
        Common::MVLogger(Common::MVLogLevel::Error).Stream()
            << "Failed to parse the string, value=" << text.substr(0, kLoggedTextMaxBytes)
            << (text.size() > kLoggedTextMaxBytes ? "..." : "") << ", error=" << e.what();
        return false;
    }
    try {
        return ReadFields();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

Common::MVVariant JSONSerializerBase::ToJson() { return m_value; }

}  // namespace Base
}  // namespace MORVA
