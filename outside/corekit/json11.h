#pragma once

// The JSON value that the player family exchanges with corekit, under the
// name its callers use. It is an immutable value over nlohmann json: values
// come from parse or are built from numbers, texts, arrays and objects, and
// every reader answers for any value (a missing member, an element out of
// range or a value of another type reads as null, 0, false or "").
//
// dump writes an object's members in the byte order of their names, whatever
// order they were parsed or built in, and escapes texts as JSON needs
// (quotes, backslashes, control characters); bytes that are not UTF-8 become
// U+FFFD.
//
// A Json shares its parsed document with the values read from it; copies are
// cheap and may be used from any thread (nothing mutates a parsed document).

#include "outside/corekit/corekit_export.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace json11 {

enum JsonParse {
    STANDARD,  // RFC 8259 text
    COMMENTS,  // also skips /* */ and // comments
};

class COREKIT_API Json {
public:
    enum Type { NUL, NUMBER, BOOL, STRING, ARRAY, OBJECT };

    using array = std::vector<Json>;
    using object = std::map<std::string, Json>;

    Json();  // null
    Json(int value);
    Json(double value);
    Json(const std::string& value);
    Json(const char* value);  // null pointer: null
    Json(const array& values);
    Json(const object& values);
    // No bool: a pointer must not turn into one.
    Json(void*) = delete;

    // Parses text; on failure returns null and sets err to the parser's
    // message (err is emptied on success, so a non-empty err is the failure).
    // Text that nests arrays and objects deeper than 512 levels is a failure
    // ("... nesting deeper than 512 levels").
    static Json parse(const std::string& in, std::string& err, JsonParse strategy = JsonParse::STANDARD);

    Type type() const;
    bool is_null() const { return type() == NUL; }
    bool is_number() const { return type() == NUMBER; }
    bool is_bool() const { return type() == BOOL; }
    bool is_string() const { return type() == STRING; }
    bool is_array() const { return type() == ARRAY; }
    bool is_object() const { return type() == OBJECT; }

    // 0 unless a number.
    double number_value() const;
    // The number truncated toward zero and clamped to the int range; 0 unless a number.
    int int_value() const;
    bool bool_value() const;
    // "" unless a string.
    const std::string& string_value() const;

    // The member of an object (null when missing or not an object).
    Json operator[](const std::string& key) const;
    // The element of an array (null when out of range or not an array).
    Json operator[](size_t index) const;

    // Compact JSON text of the value.
    std::string dump() const;

private:
    struct Node;
    struct Builder;
    explicit Json(std::shared_ptr<const Node> node);
    std::shared_ptr<const Node> m_node;
};

}  // namespace json11
