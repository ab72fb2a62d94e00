/*
 * Implements an immutable JSON value as a shared pointer to a node, which pairs a whole document
 * with a pointer to one value inside it. Parsing and the value constructors create a new document
 * and point at its root. The index operators make a new node over the same document, so a child
 * keeps the tree alive after its parent is gone. A Json without a node reads as null, just like a
 * parsed null, and the readers test the type before they touch the value.
 */
#include "outside/corekit/json11.h"

#include "platform/json/json_depth.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>

namespace json11 {

// A value inside a parsed document; holds the document alive.
struct Json::Node {
    std::shared_ptr<const nlohmann::json> document;
    const nlohmann::json* value;
};

namespace {

// string_value returns a reference, so its fallback needs storage that outlives the call.
const std::string& emptyString() {
    static const std::string empty;
    return empty;
}

}  // namespace

Json::Json() = default;

struct Json::Builder {
    static const nlohmann::json* valueOf(const Json& json) {
        return json.m_node ? json.m_node->value : nullptr;
    }
    static std::shared_ptr<const Node> make(nlohmann::json value) {
        auto document = std::make_shared<const nlohmann::json>(std::move(value));
        // The root is read before the document pointer is moved into the node. Moving a shared_ptr
        // does not relocate the value it owns, so root stays valid.
        const nlohmann::json* root = document.get();
        return std::make_shared<const Node>(Node{std::move(document), root});
    }
};

Json::Json(int value) : m_node(Builder::make(nlohmann::json(value))) {}

Json::Json(double value) : m_node(Builder::make(nlohmann::json(value))) {}

Json::Json(const std::string& value) : m_node(Builder::make(nlohmann::json(value))) {}

Json::Json(const char* value) {
    if (value != nullptr) m_node = Builder::make(nlohmann::json(std::string(value)));
}

Json::Json(const array& values) {
    nlohmann::json list = nlohmann::json::array();
    // Items are deep-copied into the new document, so the result shares nothing with them. An item
    // without a node becomes an explicit null, which keeps later items at their index.
    for (const Json& item : values) {
        const nlohmann::json* v = Builder::valueOf(item);
        list.push_back(v != nullptr ? *v : nlohmann::json());
    }
    m_node = Builder::make(std::move(list));
}

Json::Json(const object& values) {
    nlohmann::json members = nlohmann::json::object();
    for (const auto& member : values) {
        const nlohmann::json* v = Builder::valueOf(member.second);
        members[member.first] = v != nullptr ? *v : nlohmann::json();
    }
    m_node = Builder::make(std::move(members));
}

Json::Json(std::shared_ptr<const Node> node) : m_node(std::move(node)) {}

Json Json::parse(const std::string& in, std::string& err, JsonParse strategy) {
    err.clear();
    try {
        // Reading a document recurses per level (dump, the builders' copies),
        // so text nested past the shared bound is a parse failure.
        auto document = std::make_shared<const nlohmann::json>(morva::platform::json::parseBounded(
            in, /*allowExceptions=*/true, strategy == JsonParse::COMMENTS));
        const nlohmann::json* root = document.get();
        return Json(std::make_shared<const Node>(Node{std::move(document), root}));
    } catch (const nlohmann::json::exception& e) {
        // Exceptions from nlohmann json become err and a null value; others, such as a failed
        // allocation, reach the caller.
        err = e.what();
        return Json();
    }
}

Json::Type Json::type() const {
    if (!m_node) return NUL;
    switch (m_node->value->type()) {
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return NUMBER;
        case nlohmann::json::value_t::boolean:
            return BOOL;
        case nlohmann::json::value_t::string:
            return STRING;
        case nlohmann::json::value_t::array:
            return ARRAY;
        case nlohmann::json::value_t::object:
            return OBJECT;
        default:
            return NUL;
    }
}

double Json::number_value() const {
    if (!is_number()) return 0;
    return m_node->value->get<double>();
}

int Json::int_value() const {
    if (!is_number()) return 0;
    const nlohmann::json& v = *m_node->value;
    // Tested first because is_number_integer is also true for unsigned values. Read as int64_t,
    // 18446744073709551615 would become -1 instead of clamping to INT_MAX.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i > INT_MAX) return INT_MAX;
        if (i < INT_MIN) return INT_MIN;
        return static_cast<int>(i);
    }
    double d = std::trunc(v.get<double>());
    // NaN fails both range comparisons below, so it must be caught before the cast, which is
    // undefined for it. Otherwise -2.9 gives -2 and 1e20 gives INT_MAX.
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

bool Json::bool_value() const { return is_bool() && m_node->value->get<bool>(); }

const std::string& Json::string_value() const {
    if (!is_string()) return emptyString();
    return m_node->value->get_ref<const std::string&>();
}

Json Json::operator[](const std::string& key) const {
    if (!is_object()) return Json();
    auto it = m_node->value->find(key);
    if (it == m_node->value->end()) return Json();
    // The element's address stays valid because the document is const and the new node shares its
    // ownership.
    return Json(std::make_shared<const Node>(Node{m_node->document, &*it}));
}

Json Json::operator[](size_t index) const {
    if (!is_array() || index >= m_node->value->size()) return Json();
    return Json(std::make_shared<const Node>(Node{m_node->document, &(*m_node->value)[index]}));
}

std::string Json::dump() const {
    if (!m_node) return "null";
    // The replace handler matters: the default strict one throws on text that is not UTF-8.
    return m_node->value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace json11
