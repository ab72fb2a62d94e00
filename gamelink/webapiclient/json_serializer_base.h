#pragma once

// The JSON body of every web API request and reply: one value of the REST
// SDK (web::json::value) behind the engine's body interface.
//
// A request body writes its members in WriteFields; Serialize builds a fresh
// object whose members are kept sorted by name, so the text (and a GET's
// query) lists them by name whatever order they were written in. A reply
// body reads its members in ReadFields from the value that Deserialize or
// FromJson stored. No operation lets a JSON error escape: they end as false
// or as an empty text.
//
// Member readers (the held value must be an object that has the member):
//   - missing member, or the value is not an object: false, target unchanged;
//   - null member: true, target unchanged (GetString sets ""), but GetObject
//     and GetArray give false;
//   - member of another JSON type: false, target unchanged;
//   - numbers: an integer is taken as its 64-bit value (GetInt keeps the low
//     32 bits); a fraction is truncated toward zero. A fraction that the
//     target cannot hold (GetInt: outside -2^31..2^32, GetInt64: negative or
//     2^64 and above, and NaN) gives false and leaves the target unchanged.
//
// Threads: a body belongs to one call; nothing here is shared.

#include "outside/corekit/web_api_engine.h"

#include <cpprest/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace webapi {

class JSONSerializerBase : public corekit::IWebApiSerializable {
public:
    JSONSerializerBase() = default;
    ~JSONSerializerBase() override = default;

    // The body as compact JSON text (UTF-8); "" when writing failed.
    std::string Serialize() override;
    // Stores the value and reads the members; true unless a JSON error
    // escaped ReadFields (what ReadFields found is not judged).
    virtual bool FromJson(web::json::value value);
    // Parses the text and reads the members; false on text that is not JSON
    // (logged, with a short and redacted copy of the text) and otherwise the
    // result of ReadFields.
    bool Deserialize(std::string text) override;
    // A copy of the held value: for a request, the object of the last Serialize.
    virtual web::json::value ToJson();
    virtual void WriteFields() = 0;
    virtual bool ReadFields() = 0;

protected:
    // Writers create or replace the member.
    void SetInt(const std::string& name, uint32_t value);
    void SetInt64(const std::string& name, uint64_t value);
    void SetString(const std::string& name, const std::string& value);

    bool GetBool(const std::string& name, bool& target) const;
    bool GetInt(const std::string& name, int32_t& target) const;
    bool GetInt64(const std::string& name, uint64_t& target) const;
    bool GetString(const std::string& name, std::string& target) const;
    bool GetObject(const std::string& name, JSONSerializerBase& nested) const;

    // Each element becomes a fresh Item read with FromJson and appended in
    // order; a false from FromJson stops the walk with false, keeping the
    // items appended so far.
    template <class Item>
    bool GetArray(const std::string& name, std::vector<Item>& items) const {
        const web::json::value* member = find(name);
        if (!member || !member->is_array()) return false;
        for (const web::json::value& element : member->as_array()) {
            Item item;
            if (!item.FromJson(element)) return false;
            items.push_back(item);
        }
        return true;
    }

private:
    // The member of the held object, null when the value is not an object or
    // has no such member.
    const web::json::value* find(const std::string& name) const;

    web::json::value m_value;
};

// Bodies of the calls that send nothing or read nothing.
class JSONRequestBase : public JSONSerializerBase {
public:
    bool ReadFields() override { return true; }
};

class JSONResponseBase : public JSONSerializerBase {
public:
    void WriteFields() override {}
};

}  // namespace webapi
}  // namespace client
}  // namespace cg
