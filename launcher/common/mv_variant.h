#pragma once

// The one JSON value type of the launcher suite: nlohmann json with its
// default object map (std::map ordered by the bytes of the keys, so two
// objects with the same members always serialise to the same text). Every
// operation of the JSON library works on these types; this header adds only
// their construction and assignment rules.
//
// MVArray and MVDictionary are the same value restricted to an array and an
// object: they refuse any other kind when built or assigned from a general
// value, throwing std::invalid_argument ("only array type is accepted",
// "only object type is accepted") and leaving the target as it was. A
// moved-from value of any of the three is null. Operations of the JSON
// library used on them afterwards are not checked again.
//
// Depth: copying a value recurses once per level of nesting, so the copies
// made here refuse a value nested deeper than kMaxDepth (arrays and objects
// one inside the other) by throwing morva::platform::json::DepthError, one
// of the JSON library's exceptions, before anything is copied; the target
// is left as it was. parse is the library's parse held to the same bound,
// so text from a peer or a file never becomes such a value.
//
// Threads: values, not shared; one thread at a time per value.

#include <initializer_list>
#include <memory>
#include <string>
#include <nlohmann/json.hpp>

#include "launcher/common/mvcommon_export.h"
#include "platform/json/json_depth.h"

namespace MORVA {
namespace Common {

class MVCOMMON_API MVVariant : public nlohmann::json {
public:
    using json = nlohmann::json;

    static constexpr int kMaxDepth = morva::platform::json::kMaxJsonDepth;

    // The library's parse(text, nullptr, allowExceptions, ignoreComments),
    // refusing text nested deeper than kMaxDepth like a syntax error: a
    // parse_error when exceptions are allowed, else a discarded value. Hides
    // the library's other parse overloads, which have no bound.
    static MVVariant parse(const std::string& text, bool allowExceptions = true, bool ignoreComments = false);

    MVVariant() noexcept;
    MVVariant(std::nullptr_t) noexcept;
    // The empty value of the kind (empty object, array, string, false, 0,
    // 0.0, empty binary; null and discarded as themselves).
    MVVariant(value_t kind);
    // An array of `count` copies of `value`.
    MVVariant(size_type count, const json& value);
    // The library's list constructor: with deduction, a list of two-element
    // lists that begin with a string is an object, anything else an array.
    MVVariant(initializer_list_t init, bool typeDeduction = true, value_t manualType = value_t::array);
    MVVariant(const MVVariant& other);
    MVVariant(const json& other);
    MVVariant(MVVariant&& other) noexcept;
    ~MVVariant();

    // Copy and swap: a failed copy leaves the target unchanged.
    MVVariant& operator=(const MVVariant& other);
    MVVariant& operator=(const json& other);
    MVVariant& operator=(MVVariant&& other) noexcept;
};

class MVCOMMON_API MVArray : public MVVariant {
public:
    MVArray();
    MVArray(const MVVariant& other);
    MVArray(const json& other);
    MVArray(const MVArray& other);
    MVArray(MVArray&& other) noexcept;

    MVArray& operator=(const MVVariant& other);
    MVArray& operator=(const json& other);
    MVArray& operator=(const MVArray& other);
    MVArray& operator=(MVArray&& other) noexcept;
};

class MVCOMMON_API MVDictionary : public MVVariant {
public:
    MVDictionary();
    MVDictionary(const MVVariant& other);
    MVDictionary(const json& other);
    MVDictionary(const MVDictionary& other);
    MVDictionary(MVDictionary&& other) noexcept;

    MVDictionary& operator=(const MVVariant& other);
    MVDictionary& operator=(const json& other);
    MVDictionary& operator=(const MVDictionary& other);
    MVDictionary& operator=(MVDictionary&& other) noexcept;
};

// A view of the same object as an array or object: the result shares
// ownership with `value`; empty when `value` is empty or of another kind.
// Never throws, never copies.
MVCOMMON_API std::shared_ptr<MVArray> MVVariantPtrToArray(const std::shared_ptr<MVVariant>& value) noexcept;
MVCOMMON_API std::shared_ptr<MVDictionary> MVVariantPtrToDict(
    const std::shared_ptr<MVVariant>& value) noexcept;

}  // namespace Common
}  // namespace MORVA
