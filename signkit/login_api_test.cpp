// The texts the test account sends and what it reads of the replies.
#include "signkit/login_api.h"

#include <gtest/gtest.h>

#include <string>

namespace cg::client::user::login_api {
namespace {

// Whole strings are compared, so the field order, the empty state value and the space after each
// comma of the body are all part of the check.
TEST(LoginApiTest, PlainValuesGiveTheServiceItsUsualBytes) {
    EXPECT_EQ(oauthUrl("http://h", "c0de", "0a1b", "0.11.0.5238"),
              "http://h/capi/login/v1/oauth?code=c0de&state=&device_id=0a1b&device_type=0&platform=-1"
              "&client_version=0.11.0.5238");
    // The two bodies differ in one field: kSessionPlatform gives "-1" and kLogoutPlatform gives
    // "0", both as quoted text.
    EXPECT_EQ(
        sessionBody("V", "D", kSessionPlatform, "K"),
        R"({"client_version":"V", "device_id":"D", "device_type":"0", "platform":"-1", "session_key":"K"})");
    EXPECT_EQ(
        sessionBody("V", "D", kLogoutPlatform, "K"),
        R"({"client_version":"V", "device_id":"D", "device_type":"0", "platform":"0", "session_key":"K"})");
}

TEST(LoginApiTest, ValuesCannotBreakOutOfTheirPlace) {
    // Left as they are, '&' or '#' would end the value early, so they are expected as percent
    // codes; a space becomes %20, not '+'.
    EXPECT_EQ(oauthUrl("http://h", "a&b=c d", "x#y", "1?2"),
              "http://h/capi/login/v1/oauth?code=a%26b%3Dc%20d&state=&device_id=x%23y&device_type=0"
              "&platform=-1&client_version=1%3F2");
    // The fields are std::string because one case has a zero byte inside: 3 letters, the zero, 4
    // letters and the bell make the length of 9.
    const struct {
        std::string in;
        std::string out;
    } kCases[] = {
        {"plain-Text_1.2", "plain-Text_1.2"},
        {"q\"uote", "q\\\"uote"},
        {"back\\slash", "back\\\\slash"},
        {"line\nfeed\ttab\r", "line\\nfeed\\ttab\\r"},
        {std::string("nul\0bell\x07", 9), "nul\\u0000bell\\u0007"},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // UTF-8 passes as it is
    };
    for (const auto& c : kCases) EXPECT_EQ(jsonEscape(c.in), c.out) << c.in;
}

// The accepted rows show that code may be the number 0 or the text "0", and that session_info may
// be a plain 1 but not null.
TEST(LoginApiTest, CodeStepAcceptsOnlyCodeZeroWithATopLevelSessionKey) {
    const struct {
        const char* reply;
        bool accepted;
        // A reply without a readable code is expected to give 0 too, so 0 alone does not mean
        // success; accepted has to be read first.
        int code;
    } kCases[] = {
        {R"({"code":0,"message":"","session_info":{},"session_key":"k"})", true, 0},
        {R"({"code":"0","message":"m","session_info":1,"session_key":"k"})", true, 0},
        {R"({"code":0,"message":"m","session_info":{"session_key":"k"}})", false, 0},
        {R"({"code":0,"message":"m","session_info":{},"session_key":""})", false, 0},
        {R"({"code":0,"message":"m","session_info":{},"session_key":5})", false, 0},
        {R"({"code":0,"message":"m","session_info":null,"session_key":"k"})", false, 0},
        {R"({"code":9,"message":"m","session_info":{},"session_key":"k"})", false, 9},
        {R"({"code":9,"session_info":{},"session_key":"k"})", false, 9},
        {R"({"message":"m","session_info":{},"session_key":"k"})", false, 0},
        {R"(["code",0])", false, 0},
        {"not json", false, 0},
        {"", false, 0},
    };
    for (const auto& c : kCases) {
        const std::string text = c.reply;
        const OauthReply reply = parseOauthReply(text.data(), text.size());
        EXPECT_EQ(reply.accepted, c.accepted) << c.reply;
        EXPECT_EQ(reply.code, c.code) << c.reply;
        if (c.accepted) {
            EXPECT_EQ(reply.sessionKey, "k");
        }
    }
    // A null pointer with length 0 must be refused without being read.
    EXPECT_FALSE(parseOauthReply(nullptr, 0).accepted);
}

}  // namespace
}  // namespace cg::client::user::login_api
