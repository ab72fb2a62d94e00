/*
 * Table-driven tests of the splitter and the number reader. Each row holds an input and its
 * expected result, and every failure message prints the input in brackets so that blanks at its
 * ends can be seen.
 */
#include "crashpost/base/command_line_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using crashpost::parseUnsignedText;
using crashpost::splitCommandLine;

TEST(CommandLineUtilsTest, SplitsLikeTheRestartAndLoggerOptionsNeed) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // In the rows with leading or trailing blanks, the runs are skipped whole, so they leave no
    // empty tokens at either end.
    const Case cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"a\"\"b", {"b"}},  // the pair drops the word before it
        {"\"unclosed text  ", {"unclosed text"}},
        {"x\"y", {"x\"y"}},
        {"a\t\"b", {"a", "\"b"}},  // a tab does not open a quote
        {"  lead   trail  ", {"lead", "trail"}},
        {"\"\" a", {"a"}},  // an empty quoted argument gives no token
        {"\"\"", {}},
        {"", {}},
        {"/loglevel:1 /logbuf:2", {"/loglevel:1", "/logbuf:2"}},
        {"\"with  blanks \" last", {"with  blanks ", "last"}},  // only the last token is trimmed
    };
    for (const Case& c : cases) {
        // The token already present shows that the splitter appends and does not clear the
        // caller's list.
        std::vector<std::string> tokens = {"kept"};
        splitCommandLine(c.text, tokens);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(tokens, expected) << "text: [" << c.text << "]";
    }
}

TEST(CommandLineUtilsTest, ParsesUnsignedNumbersOfExactly32Bits) {
    struct Case {
        const char* text;
        bool ok;
        unsigned value;  // checked when ok
    };
    // The limits are tested from both sides: 4294967295 fits, and one more wraps to 0 in the last
    // step and must fail.
    const Case cases[] = {
        {"4294967295", true, 4294967295u},
        {"0xFFFFFFFF", true, 0xFFFFFFFFu},
        {"0Xff", true, 255},
        {"4294967296", false, 0},
        {"0x100000000", false, 0},
        {"99999999999", false, 0},
        {" 12 ", true, 12},
        {"+7", true, 7},
        {"+", true, 0},
        {"   ", true, 0},
        {"12a", false, 0},
        {"-5", false, 0},
        {"0x", true, 0},
        {"1 2", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // A start value other than 0 shows that the parser resets it, as the rows expecting 0
        // need.
        unsigned value = 1234;
        EXPECT_EQ(parseUnsignedText(c.text, value), c.ok) << "[" << c.text << "]";
        if (c.ok) {
            EXPECT_EQ(value, c.value) << "[" << c.text << "]";
        }
    }
    // On failure value is still written: 0 for null, and the digits before the bad character
    // otherwise.
    unsigned value = 1;
    EXPECT_FALSE(parseUnsignedText(nullptr, value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(parseUnsignedText("12a", value));
    EXPECT_EQ(value, 12u) << "the number read so far";
}

}  // namespace
