#include "morvacommon/feedback/feedback_levels.h"

#include <gtest/gtest.h>

#include <string>

namespace feedback {
namespace {

// jansson bounds nesting itself (2048 levels, "maximum parsing depth
// reached"), so the reader keeps no bound of its own; this pins that.
TEST(FeedbackLevelsTest, ReplyNestedPastTheParsersBoundIsRefused) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const struct {
        const char* name;
        std::string reply;
        bool read;
    } cases[] = {
        {"at the bound", R"({"code":0,"data":)" + nested(2047) + "}", true},
        {"one past", R"({"code":0,"data":)" + nested(2048) + "}", false},
        {"100,000 levels", R"({"code":0,"data":)" + nested(100000) + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string levels = "untouched";
        EXPECT_EQ(readLevelsReply(c.reply, levels, "FeedbackLevelsTest"), c.read);
        EXPECT_EQ(levels, c.read ? nested(2047) : "untouched");
    }
}

}  // namespace
}  // namespace feedback
