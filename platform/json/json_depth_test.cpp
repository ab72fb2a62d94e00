/*
 * Checks the JSON depth bound on generated texts and on values built in memory. The three builders
 * return text of an exact nesting depth, so the cases can sit right at kMaxJsonDepth and one level
 * past it. Parsing is tried with and without exceptions, since a refusal takes a different form in
 * each mode. The last test skips the parser and puts depthWithin and checkedDepth to work on
 * values of known depth.
 */
#include "platform/json/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace morva::platform::json {
namespace {

using nlohmann::json;

std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects one inside the other: {"a":{"a":...{}}}.
std::string objects(int depth) {
    std::string text;
    // The loop starts at 1 because the innermost "{}" is a level itself: objects(3) is
    // {"a":{"a":{}}}. The depth must be at least 1, or the count of closing braces below goes
    // negative.
    for (int i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    text += std::string(depth - 1, '}');
    return text;
}

// Alternating objects and arrays, with scalars beside the containers:
// {"k":[1,{"k":[1,...]}]}.
std::string mixed(int depth) {
    // Closers are put in front, so they come out in reverse order of the openers: mixed(2) gives
    // {"k":[1,"s",0]}.
    std::string open, close;
    for (int level = 1; level <= depth; ++level) {
        if (level % 2 == 1) {
            open += "{\"k\":";
            close = "}" + close;
        } else {
            open += "[1,\"s\",";
            close = "]" + close;
        }
    }
    // The innermost container holds a scalar.
    open += "0";
    return open + close;
}

TEST(JsonDepthTest, ParseAcceptsTheBoundAndRefusesOnePast) {
    // In the last case the outer array adds one level to a member of 512, making 513. The shallow
    // [2] before it shows that depth is followed per branch and not taken from the first member.
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"scalar", "7", true},
        {"arrays at the bound", arrays(kMaxJsonDepth), true},
        {"arrays one past", arrays(kMaxJsonDepth + 1), false},
        {"objects at the bound", objects(kMaxJsonDepth), true},
        {"objects one past", objects(kMaxJsonDepth + 1), false},
        {"mixed at the bound", mixed(kMaxJsonDepth), true},
        {"mixed one past", mixed(kMaxJsonDepth + 1), false},
        {"100,000 arrays", arrays(100000), false},
        {"deep member after a shallow one", "[1,[2]," + arrays(kMaxJsonDepth) + "]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without exceptions: a discarded value, as for a syntax error.
        const json quiet = parseBounded(c.text, false);
        EXPECT_EQ(!quiet.is_discarded(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(quiet, json::parse(c.text));
            EXPECT_TRUE(depthWithin(quiet));
            EXPECT_NO_THROW(checkedDepth(quiet));
        }
        // With exceptions: the library's parse error.
        if (c.accepted) {
            EXPECT_NO_THROW(parseBounded(c.text, true));
        } else {
            try {
                parseBounded(c.text, true);
                ADD_FAILURE() << "no parse error";
            } catch (const json::parse_error& e) {
                EXPECT_EQ(e.id, 101);
                EXPECT_NE(std::string(e.what()).find("nesting deeper than 512 levels"), std::string::npos)
                    << e.what();
            }
        }
    }
}

TEST(JsonDepthTest, SyntaxErrorsAndCommentsStayTheParsersOwn) {
    // A syntax error after the deep part is reported as the syntax error.
    try {
        // The container past the bound is dropped but reading goes on to the "x", where the parser
        // throws its own error before the depth result is looked at.
        parseBounded(arrays(kMaxJsonDepth + 1) + "x", true);
        ADD_FAILURE() << "no parse error";
    } catch (const json::parse_error& e) {
        EXPECT_EQ(std::string(e.what()).find("nesting deeper"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(parseBounded("[1,", false).is_discarded());
    EXPECT_TRUE(parseBounded("", false).is_discarded());
    EXPECT_TRUE(parseBounded("[1] // note", false).is_discarded());
    EXPECT_EQ(parseBounded("[1] // note", false, true), json::array({1}));
    // Brackets inside strings and comments are no nesting.
    const std::string quoted = "[\"" + arrays(kMaxJsonDepth + 1) + "\"] /* " + arrays(600) + " */";
    EXPECT_EQ(parseBounded(quoted, true, true), json::array({arrays(kMaxJsonDepth + 1)}));
    const char text[] = "{\"a\":[1]}trailing";
    // The end pointer alone limits the parse: {"a":[1]} is 9 characters, so "trailing" is not
    // read.
    EXPECT_EQ(parseBounded(text, text + 9, true), json::parse("{\"a\":[1]}"));
}

TEST(JsonDepthTest, DepthOfBuiltValuesAndTheCopyCheck) {
    // A value built in memory, deeper than any parse would give.
    json deep = json::array();
    // Starts at depth 1 and wraps 99,999 times, giving 100,000 levels. The move is needed because
    // copying would recurse through the levels already built.
    for (int i = 1; i < 100000; ++i) deep = json::array({std::move(deep)});
    EXPECT_FALSE(depthWithin(deep));
    EXPECT_THROW(checkedDepth(deep), DepthError);
    try {
        checkedDepth(deep);
    } catch (const json::exception& e) {
        EXPECT_NE(std::string(e.what()).find("nesting deeper than 512 levels"), std::string::npos);
    }

    json atBound = json::array();
    // 511 objects around one empty array make exactly 512 levels, so a single further array goes
    // past the default bound.
    for (int i = 1; i < kMaxJsonDepth; ++i) atBound = json::object({{"k", std::move(atBound)}});
    EXPECT_TRUE(depthWithin(atBound));
    EXPECT_FALSE(depthWithin(json::array({atBound})));
    EXPECT_TRUE(depthWithin(json::array({atBound}), kMaxJsonDepth + 1));
    // A scalar has depth 0 and passes even a bound of 0, while an empty array already counts as
    // one level.
    EXPECT_TRUE(depthWithin(json(3), 0));
    EXPECT_FALSE(depthWithin(json::array(), 0));
}

}  // namespace
}  // namespace morva::platform::json
