/*
 * Base of the JSON bodies: a derived class lists its members in WriteFields or ReadFields, and the
 * setters and getters here move them to and from the tree in m_value. Serialize builds a new tree
 * and turns it into text; Deserialize and FromJson fill the tree and then call ReadFields.
 * Exceptions derived from std::exception are caught in these three and become an empty string or
 * false.
 */
#include "gamelink/webapiclient/json_serializer_base.h"

#include "gamelink/report/report_log.h"
#include "gamelink/webapiclient/log_text.h"

#include <cmath>
#include <exception>

namespace cg {
namespace client {
namespace webapi {
namespace {

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// A fraction truncated toward zero into [low, high), false outside (NaN too).
template <class T>
bool truncate(double value, double low, double high, T& out) {
    // Both bounds are exclusive, so callers pass the first value that no longer fits.
    if (!(value > low && value < high)) return false;
    out = static_cast<T>(std::trunc(value));
    return true;
}

}  // namespace

std::string JSONSerializerBase::Serialize() {
    try {
        m_value = web::json::value::object(false);  // members kept sorted by name
        WriteFields();
        return to_utf8string(m_value.serialize());
    } catch (const std::exception&) {
        return std::string();
    }
}

// Ignores what ReadFields returns: only an exception gives false, so a nested object with missing
// members is still accepted. Deserialize does pass the result on.
bool JSONSerializerBase::FromJson(web::json::value value) {
    try {
        m_value = std::move(value);
        ReadFields();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool JSONSerializerBase::Deserialize(std::string text) {
    try {
        // Widening checks the UTF-8 (it throws on a bad sequence), as the
        // parse of the wide text would.
        (void)utility::conversions::utf8_to_utf16(text);
        // If parsing throws, the assignment does not happen and m_value keeps its earlier tree.
        m_value = web::json::value::parse(to_string_t(text));
    } catch (const std::exception& e) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "cg::client::webapi::JSONSerializerBase::Deserialize",
                     "Failed to parse the string, value=%s, error=%s", logText(text).c_str(), e.what());
        return false;
    }
    try {
        return ReadFields();
    } catch (const std::exception&) {
        return false;
    }
}

// Returns a copy of the tree as it stands and does not call WriteFields, so fields changed since
// the last Serialize are not in it.
web::json::value JSONSerializerBase::ToJson() { return m_value; }

void JSONSerializerBase::SetInt(const std::string& name, uint32_t value) {
    m_value[to_string_t(name)] = web::json::value::number(value);
}

void JSONSerializerBase::SetInt64(const std::string& name, uint64_t value) {
    m_value[to_string_t(name)] = web::json::value::number(value);
}

void JSONSerializerBase::SetString(const std::string& name, const std::string& value) {
    m_value[to_string_t(name)] = web::json::value::string(to_string_t(value));
}

// The pointer leads into m_value and holds only until the tree is changed or replaced.
const web::json::value* JSONSerializerBase::find(const std::string& name) const {
    if (!m_value.is_object()) return nullptr;
    const web::json::object& object = m_value.as_object();
    auto it = object.find(to_string_t(name));
    return it == object.end() ? nullptr : &it->second;
}

bool JSONSerializerBase::GetBool(const std::string& name, bool& target) const {
    const web::json::value* member = find(name);
    if (!member) return false;
    // A null member counts as present and leaves the target at its former value.
    if (member->is_null()) return true;
    if (!member->is_boolean()) return false;
    target = member->as_bool();
    return true;
}

bool JSONSerializerBase::GetInt(const std::string& name, int32_t& target) const {
    const web::json::value* member = find(name);
    if (!member) return false;
    if (member->is_null()) return true;
    if (!member->is_number()) return false;
    const web::json::number& number = member->as_number();
    if (number.is_integral()) {
        uint64_t bits = number.is_uint64() ? number.to_uint64() : static_cast<uint64_t>(number.to_int64());
        // Keeps the low 32 bits and never fails on range: 4294967295 becomes -1 and 4294967297
        // becomes 1.
        target = static_cast<int32_t>(static_cast<uint32_t>(bits));
        return true;
    }
    double value = number.to_double();
    if (value < 0) {
        int32_t negative = 0;
        // The lower bound is one below the smallest int32_t, so -2147483648.5 still passes and
        // becomes -2147483648.
        if (!truncate(value, -2147483649.0, 1.0, negative)) return false;
        target = negative;
        return true;
    }
    uint32_t positive = 0;
    if (!truncate(value, -1.0, 4294967296.0, positive)) return false;
    // Goes through uint32_t to treat fractions like whole numbers: 4294967295.5 is cut to
    // 4294967295 and stored as -1.
    target = static_cast<int32_t>(positive);
    return true;
}

bool JSONSerializerBase::GetInt64(const std::string& name, uint64_t& target) const {
    const web::json::value* member = find(name);
    if (!member) return false;
    if (member->is_null()) return true;
    if (!member->is_number()) return false;
    const web::json::number& number = member->as_number();
    if (number.is_integral()) {
        // A negative number wraps instead of failing: -1 is stored as 18446744073709551615.
        target = number.is_uint64() ? number.to_uint64() : static_cast<uint64_t>(number.to_int64());
        return true;
    }
    // The upper bound is 2 to the power of 64. A fraction such as -0.5 becomes 0, while -1.5 is
    // refused.
    return truncate(number.to_double(), -1.0, 18446744073709551616.0, target);
}

bool JSONSerializerBase::GetString(const std::string& name, std::string& target) const {
    const web::json::value* member = find(name);
    if (!member) return false;
    if (member->is_null()) {
        // Unlike the number and bool getters, null overwrites the target here.
        target.clear();
        return true;
    }
    if (!member->is_string()) return false;
    target = to_utf8string(member->as_string());
    return true;
}

bool JSONSerializerBase::GetObject(const std::string& name, JSONSerializerBase& nested) const {
    const web::json::value* member = find(name);
    // Null is refused here, whereas the scalar getters accept it.
    if (!member || !member->is_object()) return false;
    return nested.FromJson(*member);
}

}  // namespace webapi
}  // namespace client
}  // namespace cg
