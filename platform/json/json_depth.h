#pragma once

// The one bound on how deep JSON that a peer or a file hands us may nest,
// and the nlohmann json helpers that hold every reader of the suite to it.
//
// Depth counts arrays and objects one inside the other: a scalar is 0, "[]"
// and "{}" are 1, "[[1]]" is 2. Parsing is not the danger (nlohmann's parser
// and destructor keep their own stacks on the heap); what comes after is:
// copying, dumping and comparing a value recurse once per level, so a reply
// of 100,000 nested arrays ends the process on the stack. The bound leaves
// room for every real document and keeps those walks to a few hundred
// frames on any thread.
//
// Where another JSON library does the reading, it bounds depth itself and
// the readers rely on that: cpprest refuses text nested deeper than 128
// ("Nesting too deep"), jansson deeper than 2048 ("maximum parsing depth
// reached"), Qt deeper than 1024 (QJsonParseError::DeepNesting).
//
// Threads: any; nothing is shared.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace morva::platform::json {

constexpr int kMaxJsonDepth = 512;

// Thrown where a value nested deeper than the bound would be copied. It is
// one of nlohmann json's exceptions, so readers that catch the library's
// exceptions take it on their usual error path.
class DepthError : public nlohmann::json::exception {
public:
    static constexpr int kId = 1;
    explicit DepthError(int maxDepth);
};

// Whether `value` nests at most `maxDepth` levels. Walks the value with a
// heap stack, so it may be asked of a value of any depth.
bool depthWithin(const nlohmann::json& value, int maxDepth = kMaxJsonDepth);

// Throws DepthError unless depthWithin(value, maxDepth); returns `value`.
const nlohmann::json& checkedDepth(const nlohmann::json& value, int maxDepth = kMaxJsonDepth);

// nlohmann::json::parse(text, nullptr, allowExceptions, ignoreComments)
// with the bound: text that nests deeper than `maxDepth` is refused like a
// syntax error, as parse_error 101 ("... nesting deeper than 512 levels")
// when exceptions are allowed and as a discarded value otherwise. The whole
// text is still read, so a syntax error anywhere takes precedence.
nlohmann::json parseBounded(const char* begin, const char* end, bool allowExceptions,
                            bool ignoreComments = false, int maxDepth = kMaxJsonDepth);
nlohmann::json parseBounded(const std::string& text, bool allowExceptions, bool ignoreComments = false,
                            int maxDepth = kMaxJsonDepth);

}  // namespace morva::platform::json
