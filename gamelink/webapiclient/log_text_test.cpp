#include "gamelink/webapiclient/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace cg {
namespace client {
namespace webapi {
namespace {

TEST(LogText, MasksSecretValuesAndKeepsTheRest) {
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {R"({"code":3,"msg":"bad"})", R"({"code":3,"msg":"bad"})"},
        {R"({"session_key":"abc","code":0})", R"({"session_key":***,"code":0})"},
        {R"({ "Session_Key" : "a\"b" , "x":1})", R"({ "Session_Key" : *** , "x":1})"},
        {R"({"allocate_result":{"token":"t1","queue_token":12345}})",
         R"({"allocate_result":{"token":***,"queue_token":***}})"},
        {R"({"access_code":"Px","precode":"pc","signature":"s","password":"p"})",
         R"({"access_code":***,"precode":***,"signature":***,"password":***})"},
        // Cut-off JSON: the value runs to the end.
        {R"({"session_key":"abcdef)", R"({"session_key":***)"},
        // A query.
        {"/x?session_key=abc&game_id=7&token=zz", "/x?session_key=***&game_id=7&token=***"},
        // Names are not secrets where they are values.
        {R"({"msg":"token"})", R"({"msg":"token"})"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(logText(c.text), c.logged) << c.text;
}

TEST(LogText, LongTextIsCutOnACharacterBoundaryAndNotesItsLength) {
    std::string text(10, 'a');
    text += "\xe4\xba\x91\xe4\xba\x91";  // two 3-byte characters from byte 10 on
    EXPECT_EQ(logText(text, 11), "aaaaaaaaaa...(16 bytes)");
    EXPECT_EQ(logText(text, 13), "aaaaaaaaaa\xe4\xba\x91...(16 bytes)");
    EXPECT_EQ(logText(text, 16), text);

    // A secret past the shown prefix never reaches it; one inside is masked
    // even when its value runs far beyond the prefix.
    std::string longSecret = R"({"session_key":")" + std::string(10000, 'k') + R"("})";
    EXPECT_EQ(logText(longSecret, 40), R"({"session_key":***...(10018 bytes))");
    std::string logged = logText(R"({"a":")" + std::string(200, 'x') + R"(","token":"t"})");
    EXPECT_LE(logged.size(), kLogTextMaxBytes + 20);
    EXPECT_EQ(logged.find("\"t\""), std::string::npos);
}

}  // namespace
}  // namespace webapi
}  // namespace client
}  // namespace cg
