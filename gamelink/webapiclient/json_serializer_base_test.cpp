/*
 * Checks the JSON body base through small local bodies and a few real ones from the login and game
 * bodies. One group of tests serializes requests and compares the exact text; the others feed JSON
 * in through Deserialize or FromJson and look at the returned flag and at what the targets hold
 * afterwards. Reader makes the protected readers callable, so one stored value can be probed by
 * several of them. The parse failure tests also capture the log, which they clear before each case
 * so that counts belong to one input.
 */
#include "gamelink/webapiclient/json_serializer_base.h"

#include "gamelink/webapiclient/game_bodies.h"
#include "gamelink/webapiclient/login_bodies.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace webapi {
namespace {

// A request that writes its members out of name order.
class UnorderedRequest : public JSONRequestBase {
public:
    void WriteFields() override {
        SetString("zeta", text);
        SetInt("alpha", 7);
        // The largest 64-bit value shows that the number is written unsigned and in full, neither
        // as -1 nor rounded through a double.
        SetInt64("mid", 18446744073709551615ull);
        SetString("beta", "");
    }
    // A three-byte UTF-8 character and two quotes: the expected text keeps the character's bytes
    // as they are and escapes the quotes.
    std::string text = "\xe4\xba\x91 \"q\"";
};

// Exposes the member readers on whatever value FromJson or Deserialize stored.
class Reader : public JSONResponseBase {
public:
    // Reads nothing and reports success, so Deserialize's result depends on the parse alone and
    // the tests call the readers themselves afterwards.
    bool ReadFields() override { return true; }
    using JSONSerializerBase::GetArray;
    using JSONSerializerBase::GetBool;
    using JSONSerializerBase::GetInt;
    using JSONSerializerBase::GetInt64;
    using JSONSerializerBase::GetObject;
    using JSONSerializerBase::GetString;
};

// A reply whose ReadFields throws a JSON error.
class ThrowingReply : public JSONResponseBase {
public:
    bool ReadFields() override {
        ToJson().at(_XPLATSTR("absent"));  // throws web::json::json_exception
        return true;
    }
};

// Asking a string value for its object throws a JSON error in the middle of WriteFields; Serialize
// has to turn that into an empty text.
class ThrowingRequest : public JSONRequestBase {
public:
    void WriteFields() override { web::json::value::string(_XPLATSTR("x")).as_object(); }
};

// Uses EXPECT because ASSERT needs a function returning void; on a failed parse the failure shows
// the JSON and the reader is still returned.
Reader readerOf(const std::string& json) {
    Reader reader;
    EXPECT_TRUE(reader.Deserialize(json)) << json;
    return reader;
}

TEST(JsonSerializerBase, SerializeWritesCompactTextWithMembersSortedByName) {
    class Empty : public JSONRequestBase {
    public:
        void WriteFields() override {}
    };
    // A request without members is still an object, so its text is "{}", which stays distinct from
    // the "" of a failed write.
    EXPECT_EQ(Empty().Serialize(), "{}");

    UnorderedRequest request;
    EXPECT_TRUE(request.ToJson().is_null());  // members exist only after Serialize
    std::string text = request.Serialize();
    EXPECT_EQ(text,
              "{\"alpha\":7,\"beta\":\"\",\"mid\":18446744073709551615,\"zeta\":\"\xe4\xba\x91 \\\"q\\\"\"}");
    // The held value is the object behind the text just returned. The conversion is needed because
    // the REST SDK's own string type is wide on Windows.
    EXPECT_EQ(utility::conversions::to_utf8string(request.ToJson().serialize()), text);
    // Serialize starts afresh every time.
    request.text = "b";
    EXPECT_EQ(request.Serialize(), "{\"alpha\":7,\"beta\":\"\",\"mid\":18446744073709551615,\"zeta\":\"b\"}");

    EXPECT_EQ(ThrowingRequest().Serialize(), "");
}

// One member read by every scalar reader.
struct ScalarCase {
    const char* json;  // the document read
    bool intOk;
    int32_t intValue;  // 77 = unchanged
    bool int64Ok;
    uint64_t int64Value;  // 77 = unchanged
    bool boolOk;
    bool boolValue;  // false = unchanged (preset false)
    bool stringOk;
    const char* stringValue;  // "keep" = unchanged
};

TEST(JsonSerializerBase, ScalarReadersFollowTheMemberType) {
    const ScalarCase cases[] = {
        {R"({})", false, 77, false, 77, false, false, false, "keep"},
        {R"({"m":null})", true, 77, true, 77, true, false, true, ""},
        {R"({"m":3})", true, 3, true, 3, false, false, false, "keep"},
        {R"({"m":3.9})", true, 3, true, 3, false, false, false, "keep"},
        {R"({"m":-3.9})", true, -3, false, 77, false, false, false, "keep"},
        {R"({"m":-1})", true, -1, true, 18446744073709551615ull, false, false, false, "keep"},
        // Integers keep their 64 bits; GetInt takes the low 32.
        {R"({"m":4294967297})", true, 1, true, 4294967297ull, false, false, false, "keep"},
        {R"({"m":18446744073709551615})", true, -1, true, 18446744073709551615ull, false, false, false,
         "keep"},
        // A fraction the target cannot hold leaves it unchanged.
        {R"({"m":3000000000.5})", true, -1294967296, true, 3000000000ull, false, false, false, "keep"},
        {R"({"m":1e20})", false, 77, false, 77, false, false, false, "keep"},
        {R"({"m":-1e20})", false, 77, false, 77, false, false, false, "keep"},
        {R"({"m":true})", false, 77, false, 77, true, true, false, "keep"},
        {R"({"m":"5"})", false, 77, false, 77, false, false, true, "5"},
        {R"({"m":"\u4e91"})", false, 77, false, 77, false, false, true, "\xe4\xba\x91"},
        {R"({"m":{"a":1}})", false, 77, false, 77, false, false, false, "keep"},
        {R"({"m":[1]})", false, 77, false, 77, false, false, false, "keep"},
        // The held value is not an object.
        {R"([{"m":1}])", false, 77, false, 77, false, false, false, "keep"},
        {R"("m")", false, 77, false, 77, false, false, false, "keep"},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.json);
        Reader reader = readerOf(c.json);
        // The presets differ from what any successful row writes, so a stray write shows up. For
        // the bool this holds because no row contains a JSON false.
        int32_t i = 77;
        uint64_t u = 77;
        bool b = false;
        std::string s = "keep";
        EXPECT_EQ(reader.GetInt("m", i), c.intOk);
        EXPECT_EQ(i, c.intValue);
        EXPECT_EQ(reader.GetInt64("m", u), c.int64Ok);
        EXPECT_EQ(u, c.int64Value);
        EXPECT_EQ(reader.GetBool("m", b), c.boolOk);
        EXPECT_EQ(b, c.boolValue);
        EXPECT_EQ(reader.GetString("m", s), c.stringOk);
        EXPECT_EQ(s, c.stringValue);
    }
}

TEST(JsonSerializerBase, NestedObjectsAndArraysAcceptItemsWhateverTheirMembers) {
    Reader reader =
        readerOf(R"({"info":{"userid":"u1"},"null":null,"text":"x",)"
                 R"("list":[{"game_id":"g1","name":"One","type":2},{},{"game_id":5}],"empty":[]})");
    SessionInfo info;
    // The object lacks "openid", so SessionInfo's ReadFields gives false, yet GetObject is true:
    // it accepts the object without judging its members.
    EXPECT_TRUE(reader.GetObject("info", info));
    EXPECT_EQ(info.userId, "u1");
    EXPECT_EQ(info.openId, "");
    EXPECT_FALSE(reader.GetObject("null", info));
    EXPECT_FALSE(reader.GetObject("text", info));
    EXPECT_FALSE(reader.GetObject("absent", info));

    std::vector<GameInfoItem> items;
    EXPECT_TRUE(reader.GetArray("list", items));
    // Stops the test on a wrong size, since the lines below index into the vector.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].gameId, "g1");
    EXPECT_EQ(items[0].name, "One");
    EXPECT_EQ(items[0].type, 2);
    EXPECT_EQ(items[1].gameId, "");  // defaults for what an item lacks
    EXPECT_EQ(items[2].gameId, "");  // a number where a string belongs
    // Reads into the vector that already holds three items, which is what tells appending from
    // replacing.
    EXPECT_TRUE(reader.GetArray("empty", items));
    EXPECT_EQ(items.size(), 3u);  // appends, never clears
    EXPECT_FALSE(reader.GetArray("null", items));
    EXPECT_FALSE(reader.GetArray("info", items));
}

TEST(JsonSerializerBase, FromJsonIsTrueUnlessAJsonErrorEscapes) {
    GameMapResponse partial;
    EXPECT_TRUE(partial.FromJson(web::json::value::parse(_XPLATSTR(R"({"code":"0"})"))));
    // The code is the text "0", which GetInt refuses, so the default -1 stays although FromJson
    // returned true.
    EXPECT_EQ(partial.code, -1);
    // Even a bare number is accepted: the member readers give false on it, but nothing throws.
    EXPECT_TRUE(partial.FromJson(web::json::value::number(3)));
    EXPECT_FALSE(ThrowingReply().FromJson(web::json::value::object()));
    EXPECT_FALSE(ThrowingReply().Deserialize("{}"));
}

TEST(JsonSerializerBase, DeserializeReturnsWhatTheReplyRead) {
    LoginPrecodeResponse full;
    EXPECT_TRUE(full.Deserialize(R"({"code":0,"message":"ok","precode":"p"})"));
    EXPECT_EQ(full.precode, "p");
    LoginPrecodeResponse partial;
    // Unlike FromJson, Deserialize passes on the false caused by the missing "precode"; the code
    // read before it is kept.
    EXPECT_FALSE(partial.Deserialize(R"({"code":0,"message":"ok"})"));
    EXPECT_EQ(partial.code, 0);
}

TEST(JsonSerializerBase, TextThatIsNotJsonIsLoggedShortAndWithoutSecrets) {
    test_support::LogCapture log;
    const std::string secret = "sk-0123456789abcdef";
    // The text breaks off inside "userid", so it cannot be parsed. The secret ends at byte 44,
    // early enough to fall within a short prefix, so cutting alone would not hide it.
    const std::string cut = R"({"code":0,"session_key":")" + secret + R"(","session_info":{"userid":"u)";
    const struct {
        std::string text;
    } cases[] = {{cut}, {"<html>" + std::string(4000, 'x') + "</html>"}, {"{\"a\":\"\xff\xfe\"}"}, {""}};
    for (const auto& c : cases) {
        log.clear();
        OAuthLoginResponse reply;
        EXPECT_FALSE(reply.Deserialize(c.text));
        EXPECT_EQ(reply.code, -1);
        // Must be an ASSERT, because front() on an empty list of lines is undefined.
        ASSERT_EQ(log.count("Failed to parse the string, value="), 1u) << log.dump();
        auto line = log.lines().front();
        // Pins the fully qualified name, so renaming the method or a namespace fails here.
        EXPECT_EQ(line.function, "cg::client::webapi::JSONSerializerBase::Deserialize");
        EXPECT_EQ(line.level, REPORT_LOG_ERROR);
        EXPECT_NE(line.message.find(", error="), std::string::npos);
        EXPECT_LT(line.message.size(), 400u);
        EXPECT_TRUE(log.never(secret)) << log.dump();
    }
}

// The REST library's parser bounds nesting itself (128 levels, "Nesting
// too deep"); the reader relies on that instead of a bound of its own.
TEST(JsonSerializerBase, ReplyNestedPastTheParsersBoundIsRefused) {
    // Builds balanced arrays: a depth of 2 gives "[[]]".
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"at the bound", R"({"a":)" + nested(127) + "}", true},
        {"one past", R"({"a":)" + nested(128) + "}", false},
        {"100,000 levels", nested(100000), false},
    };
    test_support::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Reader reader;
        EXPECT_EQ(reader.Deserialize(c.text), c.read);
        // The parser's own message must reach the log, which shows that the refusal came from the
        // nesting and not from another syntax error.
        EXPECT_EQ(log.count("Nesting too deep"), c.read ? 0u : 1u) << log.dump();
    }
}

}  // namespace
}  // namespace webapi
}  // namespace client
}  // namespace cg
