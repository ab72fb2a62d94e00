/*
 * Runs the engine against an HTTP peer started for each test and checks both ends of the exchange.
 * A test scripts the peer's answer for a path, sends a message or a download, then compares the
 * returned code, the text that reached the receive object and the request the peer recorded.
 * TextBody and Message stand in for a caller's own body and message classes. The failure cases
 * also check that the receive object was not read and that rejected messages did not reach the
 * peer.
 */
#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/web_api_engine.h"

#include "tests/peers/http/http_peer.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A body that is its JSON text.
class TextBody : public corekit::IWebApiSerializable {
public:
    explicit TextBody(std::string text = std::string()) : text(std::move(text)) {}
    std::string Serialize() override { return text; }
    bool Deserialize(std::string in) override {
        received = std::move(in);
        ++reads;
        return true;
    }
    std::string text;
    std::string received;
    // Counts Deserialize calls, which tells "not called" apart from "called with an empty text";
    // received is empty in both cases.
    int reads = 0;
};

class Message : public corekit::WebApiMessage {
public:
    // Send and receive objects are separate, so the request text cannot be mistaken for an answer.
    // The typed response pointer is kept because GetReceiveObject returns the interface, which has
    // no received or reads.
    Message(std::string path, int method, std::string request) : m_path(std::move(path)), m_method(method) {
        response = std::make_shared<TextBody>();
        SetObject(std::make_shared<TextBody>(std::move(request)), response);
    }
    std::string GetBaseUrl() override { return m_base; }
    std::string GetPath() override { return m_path; }
    std::unordered_map<std::string, std::string> GetHeaders() override { return m_headers; }
    int GetMethod() override { return m_method; }
    void SetBaseUrl(std::string base) override { m_base = std::move(base); }
    void SetPath(std::string path) override { m_path = std::move(path); }
    void SetHeaders(const std::unordered_map<std::string, std::string>& headers) override {
        m_headers = headers;
    }

    std::shared_ptr<TextBody> response;

private:
    std::string m_base;
    std::string m_path;
    std::unordered_map<std::string, std::string> m_headers;
    int m_method;
};

class CorekitWebApiEngine : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a peer
    // that did not start.
    void SetUp() override { ASSERT_TRUE(peer.start()); }
    std::shared_ptr<Message> message(const std::string& path, int method, const std::string& request) {
        auto m = std::make_shared<Message>(path, method, request);
        m->SetBaseUrl(peer.baseUrl());
        return m;
    }

    http_peer::HttpPeer peer;
    corekit::WebApiEngine engine;
};

TEST_F(CorekitWebApiEngine, GetCarriesTheRequestMembersAsQuery) {
    peer.script("/game/api/v1/gamemap", {200, R"({"code":0,"message":"ok"})"});
    auto m =
        message("/game/api/v1/gamemap", corekit::WebApiMessage::kGet,
                R"({"cooperation_id":1234567890123,"flag":true,"none":null,"session_key":"a b&c=\u4e91"})");
    m->SetHeaders({{"X-Test", "1"}});
    ASSERT_EQ(engine.Do(m), corekit::kWebApiOk);
    EXPECT_EQ(m->response->received, R"({"code":0,"message":"ok"})");

    auto requests = peer.requests("/game/api/v1/gamemap");
    // Has to be the fatal form, since the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query,
              "cooperation_id=1234567890123&flag=true&none=&session_key=a%20b%26c%3D%E4%BA%91");
    EXPECT_EQ(requests[0].param("session_key"), "a b&c=\xe4\xba\x91");
    EXPECT_EQ(requests[0].header("X-Test"), "1");
}

TEST_F(CorekitWebApiEngine, PostCarriesTheRequestTextAsJsonBody) {
    peer.script("/capi/schedule/v2/schedule", {200, R"({"code":0})"});
    auto m = message("/capi/schedule/v2/schedule", corekit::WebApiMessage::kPost, R"({"a":1,"b":"x"})");
    ASSERT_EQ(engine.Do(m), corekit::kWebApiOk);
    auto requests = peer.requests("/capi/schedule/v2/schedule");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"a":1,"b":"x"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json;charset=UTF-8");
    // The send object travels in the body alone; a POST adds nothing to the URL.
    EXPECT_TRUE(requests[0].query.empty());
}

TEST_F(CorekitWebApiEngine, FailuresLeaveTheReceiveObjectUnread) {
    // The 502 carries a well-formed JSON body, so leaving the receive object unread can only come
    // from the status.
    peer.script("/down", {502, R"({"code":0})"});
    test_support::RefusingPort refusing;

    auto status = message("/down", corekit::WebApiMessage::kGet, "{}");
    EXPECT_EQ(engine.Do(status), corekit::kWebApiErrHttpStatusBase + 502);
    EXPECT_EQ(status->response->reads, 0);

    // Built without the helper, which would set the peer's address as the base URL.
    auto refused = std::make_shared<Message>("/x", corekit::WebApiMessage::kPost, "{}");
    refused->SetBaseUrl("http://127.0.0.1:" + std::to_string(refusing.port()));
    EXPECT_EQ(engine.Do(refused), 7);  // CURLE_COULDNT_CONNECT
    EXPECT_EQ(refused->response->reads, 0);

    EXPECT_EQ(engine.Do(nullptr), corekit::kWebApiErrBadMessage);
    auto noObjects = message("/x", corekit::WebApiMessage::kGet, "{}");
    // The constructor has already set both objects, so they are taken away again to reach the
    // check at the start of Do.
    noObjects->SetObject(nullptr, nullptr);
    EXPECT_EQ(engine.Do(noObjects), corekit::kWebApiErrBadMessage);
    // An array is valid JSON but has no member names to make a query from, so it fails with the
    // same code as text that does not parse.
    EXPECT_EQ(engine.Do(message("/x", corekit::WebApiMessage::kGet, "[1,2]")), corekit::kWebApiErrBadQuery);
    EXPECT_EQ(engine.Do(message("/x", corekit::WebApiMessage::kGet, "not json")),
              corekit::kWebApiErrBadQuery);
    // The messages for /x that used the peer's address were all refused before a transfer began.
    // The POST to /x went to the other port.
    EXPECT_TRUE(peer.requests("/x").empty());
}

TEST_F(CorekitWebApiEngine, DownloadDataKeepsEveryByte) {
    // The explicit length 6 is needed because the text starts with a zero byte, where construction
    // from a plain C string would stop. The other bytes would show a change of line ends or of
    // non-ASCII values.
    const std::string bytes("\x00\x01\xff\r\n\x7f", 6);
    peer.script("/files/a.bin", {200, bytes, "application/octet-stream"});
    peer.script("/files/missing", {404, "gone"});
    // Starts with two bytes so that the comparison also proves the download replaces old content
    // instead of adding to it.
    std::vector<uint8_t> data{9, 9};
    ASSERT_EQ(engine.DownloadData(peer.baseUrl() + "/files/a.bin", data), corekit::kWebApiOk);
    EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
    EXPECT_EQ(engine.DownloadData(peer.baseUrl() + "/files/missing", data),
              corekit::kWebApiErrHttpStatusBase + 404);
    // data held the six bytes of the first download, so being empty shows that the failed call
    // cleared it.
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(engine.DownloadData("", data), corekit::kWebApiErrBadMessage);
}

}  // namespace

namespace {

// Joins a base ending in "/" with "/requestGame" and checks the target as the peer received it,
// where a doubled slash would show. The string member "7" appears in the query without its JSON
// quotes.
TEST_F(CorekitWebApiEngine, BaseEndingInSlashAndPathStartingWithOneMeetAtOneSlash) {
    peer.script("/requestGame", {200, R"({"ErrorCode":0})"});
    auto m = std::make_shared<Message>("/requestGame", corekit::WebApiMessage::kGet, R"({"GameId":"7"})");
    m->SetBaseUrl(peer.baseUrl() + "/");
    ASSERT_EQ(engine.Do(m), corekit::kWebApiOk);
    auto requests = peer.requests("/requestGame");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/requestGame?GameId=7");
}

}  // namespace
