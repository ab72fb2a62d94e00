/*
 * Wraps the JSON library's value so that copying from another value first checks its nesting
 * depth, while moving only hands the tree over. MVArray and MVDictionary put a kind check on top
 * and leave the storage work to MVVariant. Assignments finish the new value aside and swap it in,
 * so a refusal by either check leaves the target as it was.
 */
#include "launcher/common/mv_variant.h"

#include <stdexcept>
#include <utility>

namespace MORVA {
namespace Common {
namespace {

constexpr const char* kOnlyArray = "only array type is accepted";
constexpr const char* kOnlyObject = "only object type is accepted";

// Selects the overloads that take const json&. Without it, an assignment from const MVVariant&
// that forwards to *this = other would call itself without end.
const nlohmann::json& base(const MVVariant& value) { return value; }

// The source of every copy: refused before the copy recurses into it.
const nlohmann::json& bounded(const nlohmann::json& value) {
    // Used inside the initialiser lists, so the check throws before the library's copy constructor
    // starts.
    return morva::platform::json::checkedDepth(value, MVVariant::kMaxDepth);
}

}  // namespace

// The cast reaches the library's move assignment. A plain assignment to value would choose
// operator=(const json&), which copies.
MVVariant MVVariant::parse(const std::string& text, bool allowExceptions, bool ignoreComments) {
    MVVariant value;
    // Moved in: the parsed tree is never copied.
    static_cast<json&>(value) =
        morva::platform::json::parseBounded(text, allowExceptions, ignoreComments, kMaxDepth);
    return value;
}

MVVariant::MVVariant() noexcept : json() {}
MVVariant::MVVariant(std::nullptr_t) noexcept : json(nullptr) {}
MVVariant::MVVariant(value_t kind) : json(kind) {}
// The bound is applied to the element, not to the finished array: an element 512 levels deep is
// accepted and gives an array of 513 levels, which the copies here then refuse.
MVVariant::MVVariant(size_type count, const json& value) : json(count, bounded(value)) {}
MVVariant::MVVariant(initializer_list_t init, bool typeDeduction, value_t manualType)
    : json(init, typeDeduction, manualType) {}
MVVariant::MVVariant(const MVVariant& other) : json(bounded(base(other))) {}
MVVariant::MVVariant(const json& other) : json(bounded(other)) {}
// The library's move leaves the source null.
MVVariant::MVVariant(MVVariant&& other) noexcept : json(std::move(static_cast<json&>(other))) {}
MVVariant::~MVVariant() = default;

MVVariant& MVVariant::operator=(const MVVariant& other) { return *this = base(other); }

MVVariant& MVVariant::operator=(const json& other) {
    // The copy is complete before this value changes, so the source may be this value itself or a
    // part of it, as in v = v["k"].
    json copy(bounded(other));
    swap(copy);
    return *this;
}

MVVariant& MVVariant::operator=(MVVariant&& other) noexcept {
    // Going through a temporary leaves the source null and lets a self-move get its own value back
    // from the swap. The old content is destroyed with the temporary.
    json taken(std::move(static_cast<json&>(other)));
    swap(taken);
    return *this;
}

MVArray::MVArray() : MVVariant(value_t::array) {}

MVArray::MVArray(const MVVariant& other) : MVArray(base(other)) {}

// The base copies first and the kind is checked afterwards, so a value that is both too deep and
// of the wrong kind reports the depth. The assignment below checks in the opposite order.
MVArray::MVArray(const json& other) : MVVariant(other) {
    if (!other.is_array()) throw std::invalid_argument(kOnlyArray);
}

// No kind check here: a moved-from MVArray is null, and copying it gives another null one instead
// of throwing. The assignment from MVArray behaves the same way.
MVArray::MVArray(const MVArray& other) : MVVariant(base(other)) {}
MVArray::MVArray(MVArray&& other) noexcept : MVVariant(std::move(static_cast<MVVariant&>(other))) {}

MVArray& MVArray::operator=(const MVVariant& other) { return *this = base(other); }

MVArray& MVArray::operator=(const json& other) {
    if (!other.is_array()) throw std::invalid_argument(kOnlyArray);
    MVVariant::operator=(other);
    return *this;
}

MVArray& MVArray::operator=(const MVArray& other) {
    MVVariant::operator=(base(other));
    return *this;
}

MVArray& MVArray::operator=(MVArray&& other) noexcept {
    MVVariant::operator=(std::move(static_cast<MVVariant&>(other)));
    return *this;
}

MVDictionary::MVDictionary() : MVVariant(value_t::object) {}

MVDictionary::MVDictionary(const MVVariant& other) : MVDictionary(base(other)) {}

// Same order as in MVArray: depth-checked copy first, then the kind. A throw from the body
// destroys the copy already made.
MVDictionary::MVDictionary(const json& other) : MVVariant(other) {
    if (!other.is_object()) throw std::invalid_argument(kOnlyObject);
}

MVDictionary::MVDictionary(const MVDictionary& other) : MVVariant(base(other)) {}
MVDictionary::MVDictionary(MVDictionary&& other) noexcept
    : MVVariant(std::move(static_cast<MVVariant&>(other))) {}

MVDictionary& MVDictionary::operator=(const MVVariant& other) { return *this = base(other); }

MVDictionary& MVDictionary::operator=(const json& other) {
    if (!other.is_object()) throw std::invalid_argument(kOnlyObject);
    MVVariant::operator=(other);
    return *this;
}

// Calls the MVVariant assignment directly, past the object check, so a null left by a move can be
// assigned on.
MVDictionary& MVDictionary::operator=(const MVDictionary& other) {
    MVVariant::operator=(base(other));
    return *this;
}

MVDictionary& MVDictionary::operator=(MVDictionary&& other) noexcept {
    MVVariant::operator=(std::move(static_cast<MVVariant&>(other)));
    return *this;
}

// The views alias the caller's object: MVArray and MVDictionary add no data
// and no virtual functions to MVVariant, so the object is used as it stands.
std::shared_ptr<MVArray> MVVariantPtrToArray(const std::shared_ptr<MVVariant>& value) noexcept {
    // The kind is tested only at this moment. If the owner later assigns another kind to the
    // object, the view shows that new value.
    if (!value || !value->is_array()) return nullptr;
    return std::shared_ptr<MVArray>(value, static_cast<MVArray*>(value.get()));
}

std::shared_ptr<MVDictionary> MVVariantPtrToDict(const std::shared_ptr<MVVariant>& value) noexcept {
    if (!value || !value->is_object()) return nullptr;
    return std::shared_ptr<MVDictionary>(value, static_cast<MVDictionary*>(value.get()));
}

}  // namespace Common
}  // namespace MORVA
