/*
 * Runs WebApiEngine::Do against local test servers and compares four results: the returned code,
 * the requests the server recorded, the lines added to the launcher log and the value the message
 * received. A test usually builds a TestMessage, takes a mark in the log, calls Do and looks at
 * what came after the mark. Input that must be refused is checked from both sides, as an error
 * code for the caller and as the absence of a request at the peer. The tests for TLS, the proxy
 * and the time-out start servers of their own.
 */
#include "launcher/common/web_api_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "launcher/common/http_client.h"
#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/web_proxy.h"
#include "launcher/common/web_api_engine_test_support.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/http_proxy/http_proxy_peer.h"
#include "tests/support/hostile_http_server_test_support.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/tls_test_support.h"

namespace MORVA {
namespace Common {
namespace {

using testing::code;
using testing::LauncherLog;
using testing::TestMessage;
using json = nlohmann::json;

// GoogleTest builds a new fixture object for each test, so recorded requests and set replies do
// not carry over. The log is one instance for the process and does carry over, which is why tests
// count its lines from a mark.
class WebApiEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // peer that did not start.
        ASSERT_TRUE(m_peer.start());
        // Answers the paths for which a test sets no reply, such as /q, /p and /h.
        m_peer.setDefaultReply(http_peer::Reply(200, R"({"ok":true})"));
    }

    // Aims at the fixture's peer; a test that needs another address builds its TestMessage
    // directly. Method 0 goes out as GET and 1 as POST.
    std::shared_ptr<TestMessage> message(const std::string& path, int method = 0,
                                         MVVariant send = MVVariant(), bool refuseReply = false) {
        return std::make_shared<TestMessage>(m_peer.baseUrl(), path, method, std::move(send), refuseReply);
    }

    http_peer::HttpPeer m_peer;
    LauncherLog& m_log = LauncherLog::instance();
};

// A GET carries the send value in its query. nlohmann::json keeps object members sorted by key, so
// b, a, c in the table arrive as a, b, c.
TEST_F(WebApiEngineTest, QueryFromTheMembersInKeyOrder) {
    struct Case {
        const char* name;
        json send;
        // Values that have no query form (null, array or object members, or a send value that is
        // itself an array) must give 9. A send value that is null as a whole is different: the
        // call succeeds without a query.
        int result;
        // The text shows how numbers are written: 0.5 gets six decimals, and 18446744073709551615
        // comes out as -1, which is what its 64 bits mean when read as signed. An empty string
        // here still expects a request, unlike nullptr.
        const char* query;    // the raw query the peer got; nullptr: no request at all
        const char* logText;  // an ERROR line that must be there
    } cases[] = {
        {"three kinds", {{"b", true}, {"a", 1}, {"c", "x y"}}, 0, "a=1&b=true&c=x%20y", nullptr},
        {"float", {{"h", 0.5}}, 0, "h=0.500000", nullptr},
        {"negative, large and false",
         {{"n", -3}, {"u", 18446744073709551615ull}, {"z", false}},
         0,
         "n=-3&u=-1&z=false",
         nullptr},
        {"separators are encoded", {{"k&=", "v;%+"}}, 0, "k%26%3D=v%3B%25%2B", nullptr},
        {"empty string", {{"e", ""}}, 0, "e=", nullptr},
        {"null send value: no query", nullptr, 0, "", nullptr},
        {"null member", {{"a", 1}, {"b", nullptr}}, 9, nullptr, "error: Json Type not supported."},
        {"array member", {{"a", json::array({1})}}, 9, nullptr, "error: Json Type not supported."},
        {"object member", {{"a", json::object()}}, 9, nullptr, "error: Json Type not supported."},
        {"array send value", json::array({1, 2}), 9, nullptr,
         "Failed to serialize the JSON data for request:/q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One peer serves all rows; without this the requests of earlier rows would break the
        // count of one below.
        m_peer.clearRequests();
        const size_t mark = m_log.mark();
        WebApiEngine engine;
        auto m = message("/q", 0, MVVariant(c.send));
        EXPECT_EQ(code(engine.Do(m)), c.result) << m_log.since(mark);
        if (c.logText) {
            EXPECT_EQ(m_log.count(c.logText, mark), 1u) << m_log.since(mark);
        }
        std::vector<http_peer::Request> seen = m_peer.requests();
        // Serialization has to fail before anything is sent, so the peer must have seen nothing.
        if (!c.query) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].query, c.query);
        // The first character of the expected query decides about the "?": "a=1" gives "/q?a=1",
        // while "" gives a bare "/q" with no trailing "?".
        EXPECT_EQ(seen[0].target, std::string("/q") + (*c.query ? "?" : "") + c.query);
        EXPECT_EQ(m->receive().received().dump(), R"({"ok":true})");
    }
}

TEST_F(WebApiEngineTest, PostSendsTheBodyAsPlainTextJson) {
    WebApiEngine engine;
    EXPECT_EQ(code(engine.Do(message("/p", 1, MVVariant(json{{"b", "\xE4\xB8\xAD"}, {"a", 1}})))), 0);
    std::vector<http_peer::Request> seen = m_peer.requests("/p");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].body, "{\"a\":1,\"b\":\"\xE4\xB8\xAD\"}");
    EXPECT_EQ(seen[0].header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));
}

// The log must gain nothing at all, not merely no ERROR line, so the whole text since the mark is
// compared with the empty string.
TEST_F(WebApiEngineTest, MethodOtherThanGetOrPostGives3WithoutTrafficOrLog) {
    const size_t mark = m_log.mark();
    WebApiEngine engine;
    EXPECT_EQ(code(engine.Do(message("/m", 2))), 3);
    EXPECT_EQ(code(engine.Do(message("/m", -1))), 3);
    EXPECT_TRUE(m_peer.requests().empty());
    EXPECT_EQ(m_log.since(mark), "");
}

TEST_F(WebApiEngineTest, StatusAndReplyTable) {
    test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.bound());
    const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port());
    struct Case {
        const char* name;
        int method;
        // A reply is usable only with status 200, a JSON content type and a body that parses; the
        // rows break one of these at a time. Any other status counts as a failure, even 204 from
        // the success range.
        http_peer::Reply reply;
        bool refuse;  // the receive object refuses the reply
        // For a status other than 200 the expected code is 10000 plus the status, so 404 gives
        // 10404. The content and refusal failures share the code 7 and are told apart by the log
        // text.
        int result;
        // The refusal texts differ between GET ("Deserialization") and POST ("De-serialization"),
        // so a change to either wording has to be made in its own row.
        const char* logText;  // an ERROR line that must be there (once)
    } cases[] = {
        {"200 JSON", 0, http_peer::Reply(200, R"({"a":1})"), false, 0, nullptr},
        {"404", 0, http_peer::Reply(404, "{}"), false, 10404,
         "Server error. Status code is not 200 for url "},
        {"204", 0, http_peer::Reply(204, ""), false, 10204, ", status=204"},
        {"500 on POST", 1, http_peer::Reply(500, "{}"), false, 10500, ", status=500"},
        {"not JSON", 0, http_peer::Reply(200, "<html>", "text/html"), false, 7,
         "Get response content failed for url:"},
        {"not JSON on POST", 1, http_peer::Reply(200, "{\"a\":", "application/json"), false, 7,
         "Get response content failed for url:"},
        {"no Content-Type reads as empty", 0, http_peer::Reply(200, "{}", ""), false, 7,
         "Get response content failed for url:"},
        {"binary Content-Type", 0, http_peer::Reply(200, "{}", "application/octet-stream"), false, 7,
         "Get response content failed for url:"},
        {"refused (GET)", 0, http_peer::Reply(200, "{}"), true, 7, "|ERROR|Deserialization failed for url:"},
        {"refused (POST)", 1, http_peer::Reply(200, "{}"), true, 7,
         "|ERROR|De-serialization failed for url:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_peer.setReply("/s", c.reply);
        const size_t mark = m_log.mark();
        WebApiEngine engine;
        EXPECT_EQ(code(engine.Do(message("/s", c.method, MVVariant(json::object()), c.refuse))), c.result);
        if (c.logText) {
            EXPECT_EQ(m_log.count(c.logText, mark), 1u) << m_log.since(mark);
            // Counts the full URL over everything logged by this call: the error has to name it,
            // and a second line repeating it would fail the row.
            EXPECT_EQ(m_log.count(m_peer.baseUrl() + "/s", mark), 1u) << m_log.since(mark);
        } else {
            EXPECT_EQ(m_log.count("|ERROR|", mark), 0u) << m_log.since(mark);
        }
    }

    // Nothing listens: one ERROR line, from the client.
    const size_t mark = m_log.mark();
    WebApiEngine engine;
    // Uses the address of the refusing port instead of the fixture's peer, so the call ends
    // without any HTTP status to report.
    auto unreachable = std::make_shared<TestMessage>(closed, "/s");
    EXPECT_EQ(code(engine.Do(unreachable)), 75535);
    EXPECT_EQ(m_log.count("|ERROR|", mark), 1u) << m_log.since(mark);
    EXPECT_FALSE(unreachable->receive().receivedAny());

    // A path alone is not enough to form a request; the empty base address is reported with a code
    // of its own, 2.
    auto noBase = std::make_shared<TestMessage>("", "/s");
    EXPECT_EQ(code(engine.Do(noBase)), 2);
    EXPECT_EQ(m_log.count("|ERROR|URL must not be empty", mark), 1u);
}

// The refused body is 17 MiB of spaces between two brackets. It is valid JSON with status 200, so
// its size is the one reason left for the 7.
TEST_F(WebApiEngineTest, ReplyBodyOverTheCapGives7) {
    m_peer.setReply("/big", http_peer::Reply(200, "[" + std::string(17u * 1024 * 1024, ' ') + "]"));
    // Just under the cap is still read.
    m_peer.setReply(
        "/fits", http_peer::Reply(200, "[" + std::string(WebApiEngine::kJsonReplyMaxBytes - 2, ' ') + "]"));
    WebApiEngine engine;
    const size_t mark = m_log.mark();
    auto big = message("/big");
    EXPECT_EQ(code(engine.Do(big)), 7);
    EXPECT_EQ(m_log.count("over 16777216 bytes", mark), 1u) << m_log.since(mark);
    EXPECT_FALSE(big->receive().receivedAny());
    // The body is kJsonReplyMaxBytes - 2 spaces plus two brackets, exactly kJsonReplyMaxBytes
    // bytes, so this also pins that a body of the limit's own size is accepted.
    EXPECT_EQ(code(engine.Do(message("/fits"))), 0);
}

// The deepest bodies are 200,000 bytes, far below the size cap, so it is the depth check that has
// to refuse them. Both methods are tried, as GET and POST can fail separately.
TEST_F(WebApiEngineTest, ReplyNestedPastTheBoundGives7AndTheProcessLives) {
    // Gives depth opening brackets followed by as many closing ones: nested(2) is "[[]]". The row
    // with objects puts "{}" inside kMaxDepth arrays, which makes the object level number
    // kMaxDepth + 1.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        int method;
        std::string body;
        int result;
    } cases[] = {
        {"at the bound", 0, nested(MVVariant::kMaxDepth), 0},
        {"one past", 0, nested(MVVariant::kMaxDepth + 1), 7},
        {"objects one past, POST", 1,
         std::string(MVVariant::kMaxDepth, '[') + "{}" + std::string(MVVariant::kMaxDepth, ']'), 7},
        // 200 KB that once overflowed the stack when copied into the reply value.
        {"100,000 levels", 0, nested(100000), 7},
        {"100,000 levels, POST", 1, nested(100000), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_peer.setReply("/deep", http_peer::Reply(200, c.body));
        const size_t mark = m_log.mark();
        WebApiEngine engine;
        auto request = message("/deep", c.method, MVVariant(json::object()));
        EXPECT_EQ(code(engine.Do(request)), c.result);
        if (c.result == 0) {
            // Comparing the dump with the body shows that every level at the bound reached the
            // message, not just that the call succeeded.
            EXPECT_EQ(request->receive().received().dump(), c.body);
        } else {
            // The receive object must not have been called at all; a refusal by the object itself
            // would also give 7 but would leave receivedAny() true.
            EXPECT_FALSE(request->receive().receivedAny());
            EXPECT_EQ(m_log.count("|ERROR|Get response content failed for url:", mark), 1u)
                << m_log.since(mark);
            EXPECT_EQ(m_log.count("nesting deeper than 512 levels", mark), 1u) << m_log.since(mark);
        }
    }
}

// Header names are matched without regard to case. When engine and message both set one, the
// values are joined with ", ", the engine's first; an empty engine value is replaced, so no
// leading comma appears.
TEST_F(WebApiEngineTest, EngineAndMessageHeadersJoinAndUnsafeOnesAreRefused) {
    WebApiEngine engine;
    engine.AddHeaderKeyValue("X-A", "engine");
    engine.AddHeaderKeyValue("X-Empty", "");
    auto m = message("/h");
    m->setHeader("x-a", "message");
    m->setHeader("X-Empty", "filled");
    EXPECT_EQ(code(engine.Do(m)), 0);
    std::vector<http_peer::Request> seen = m_peer.requests("/h");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-A"), "engine, message");
    EXPECT_EQ(seen[0].header("X-Empty"), "filled");

    m_peer.clearRequests();
    size_t mark = m_log.mark();
    // CR LF ends a header line, so this value would add a second header to the request. The engine
    // refuses it when it is added and stays usable: the next call succeeds without X-B.
    engine.AddHeaderKeyValue("X-B", "1\r\nX-Injected: 1");
    EXPECT_EQ(m_log.count("|ERROR|Refused the header", mark), 1u);
    EXPECT_EQ(code(engine.Do(message("/h"))), 0);
    seen = m_peer.requests("/h");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-B"), "");
    EXPECT_EQ(seen[0].header("X-Injected"), "");

    m_peer.clearRequests();
    mark = m_log.mark();
    auto bad = message("/h");
    bad->setHeader("X-C", "1\nX-Injected: 1");
    // A bad header on the message is found during the call, and unlike the engine's it fails the
    // whole call with 9 before a request goes out.
    EXPECT_EQ(code(engine.Do(bad)), 9);
    EXPECT_EQ(m_log.count("|ERROR|Refused the message header", mark), 1u);
    EXPECT_TRUE(m_peer.requests().empty());
}

// The web API over TLS as in production: a certificate from an authority
// the system trusts is taken; one from another authority, or for another
// host, ends the call with no response before the request is sent.
TEST_F(WebApiEngineTest, CallsGoOverTlsOnlyToAServiceWithAVerifiedCertificate) {
    // The name passed here is a host other than the one the services are reached by.
    const test_support::TlsVerificationTable table("api.elsewhere.example");
    for (const auto& c : table.cases()) {
        SCOPED_TRACE(c.name);
        // Each row needs its own server because the certificate is fixed when the peer is built;
        // the fixture's peer takes no part.
        http_peer::HttpPeer service(c.identity);
        ASSERT_TRUE(service.start());
        // Guards the test itself: over plain http the accepted rows would pass without any
        // certificate being checked.
        ASSERT_EQ(service.baseUrl().compare(0, 8, "https://"), 0);
        service.setDefaultReply(http_peer::Reply(200, R"({"ok":true})"));
        const size_t mark = m_log.mark();
        WebApiEngine engine;
        auto m = std::make_shared<TestMessage>(service.baseUrl(), "/tls", 1, MVVariant(json{{"a", 1}}));
        EXPECT_EQ(code(engine.Do(m)), c.accepted ? 0 : 75535) << m_log.since(mark);
        // Separates a rejected certificate from a service that was never reached, since both would
        // give 75535 and no requests.
        EXPECT_GE(service.connections(), 1u);  // the client reached it
        if (c.accepted) {
            ASSERT_EQ(service.requests("/tls").size(), 1u);
            EXPECT_EQ(service.requests("/tls")[0].body, R"({"a":1})");
            EXPECT_EQ(m->receive().received().dump(), R"({"ok":true})");
        } else {
            // The POST body must not leave the client before the certificate is accepted, so not
            // even a request without its body may be recorded.
            EXPECT_TRUE(service.requests().empty());
            EXPECT_EQ(m_log.count("|ERROR|Failed to perform HTTP request, exception:", mark), 1u)
                << m_log.since(mark);
            EXPECT_FALSE(m->receive().receivedAny());
        }
    }
}

// "localhost" is this test's own destination: the proxy decision for a
// scheme and host is made once per process.
TEST_F(WebApiEngineTest, RequestGoesThroughTheProxyOfHttpProxy) {
    // Sits between the engine and the fixture's peer; both record the request, which lets the test
    // check each hop.
    http_proxy_peer::HttpProxyPeer proxy;
    ASSERT_TRUE(proxy.start());
    ::setenv("http_proxy", proxy.address().c_str(), 1);
    const std::string base = "http://localhost:" + std::to_string(m_peer.port());
    // Discovered now, so that a repeated run sees this run's proxy.
    ASSERT_EQ(AutoWebProxy(base, true).address().port(), proxy.port());
    WebApiEngine engine;
    auto m = std::make_shared<TestMessage>(base, "/via", 0, MVVariant(json{{"a", 1}}));
    EXPECT_EQ(code(engine.Do(m)), 0);
    ::unsetenv("http_proxy");
    std::vector<http_proxy_peer::ProxyRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // A client sends the absolute URL to a proxy, where a direct request would carry just
    // "/via?a=1".
    EXPECT_EQ(seen[0].target, "http://localhost:" + std::to_string(m_peer.port()) + "/via?a=1");
    // The proxy passed the request on, so the reply checked next came from the fixture's peer.
    ASSERT_EQ(m_peer.requests("/via").size(), 1u);
    EXPECT_EQ(m->receive().received().dump(), R"({"ok":true})");
}

// The one test that really waits for the time-out; ctest runs it alone
// with a short limit of its own.
TEST(WebApiEngineTimeOutTest, PeerThatNeverAnswersGives75535AfterTenSeconds) {
    // Uses a server that stalls rather than a closed port, since a refused connection would fail
    // at once and never reach the time-out.
    test_support::HostileHttpServer server(&test_support::stall);
    ASSERT_TRUE(server.started());
    LauncherLog& log = LauncherLog::instance();
    const size_t mark = log.mark();
    WebApiEngine engine;
    auto m = std::make_shared<TestMessage>(server.baseUrl(), "/stall");
    // The steady clock is not moved by changes of the system time, which could otherwise falsify
    // the measured wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code(engine.Do(m)), 75535);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower limit proves that the call waited; an early connection error would give the same
    // code 75535.
    EXPECT_GE(seconds, 9.0);
    // Generous on a busy machine and under ThreadSanitizer (about 11 s there),
    // and still well short of the HTTP library's own 30 s default.
    EXPECT_LE(seconds, 15.0);
    // One request means that the engine did not send it again after the time-out.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(log.count("|ERROR|Failed to perform HTTP request, exception:", mark), 1u) << log.since(mark);
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
