/*
 * Checks the client against a local HTTP peer: which headers reach the wire, and what a request
 * without a response yields. The peer records the requests it receives, while marks in the shared
 * log limit each count to the records of one case. The factory and its global headers belong to
 * the whole process, so a header set here stays for later tests.
 */
#include "launcher/common/http_client.h"

#include <gtest/gtest.h>

#include "launcher/common/mv_log_test_support.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/loopback_ports.h"

namespace MORVA {
namespace Common {
namespace {

using testing::LauncherLog;

// Counts repeats, ignoring case, so a global header sent beside the request's own instead of
// replacing it shows up as 2.
size_t headerCount(const http_peer::Request& request, const std::string& name) {
    size_t n = 0;
    for (const auto& header : request.headers)
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) ++n;
    return n;
}

TEST(HttpClientTest, GlobalHeadersGoOnEveryRequestAndReplaceTheRequestsOwn) {
    http_peer::HttpPeer peer;
    ASSERT_TRUE(peer.start());
    peer.setDefaultReply(http_peer::Reply(200, "{}"));
    LauncherLog& log = LauncherLog::instance();
    HttpClientFactory& factory = HttpClientFactory::GetInstance();
    factory.AddGlobalHeader("X-MORVA-CLIENT-NAME", "v");

    // The NUL case passes a length of 3, as a plain literal would end at the NUL and arrive as the
    // harmless "w".
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        bool logged;  // refused with an ERROR line
    } cases[] = {
        {"empty value", "X-MORVA-CLIENT-NAME", "", false},
        {"empty key", "", "w", false},
        {"CR LF in the value", "X-MORVA-CLIENT-NAME", "w\r\nX-Injected: 1", true},
        {"LF in the name", "X-MORVA-CLIENT-NAME\nX-Injected", "w", true},
        {"NUL in the value", "X-MORVA-CLIENT-NAME", std::string("w\0x", 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = log.mark();
        factory.AddGlobalHeader(c.key, c.value);
        EXPECT_EQ(log.count("|ERROR|Refused the global header", mark), c.logged ? 1u : 0u);
    }

    // The second spelling shows that the replacement ignores case. Seeing "v" on the wire also
    // proves that none of the refused calls above changed the stored value.
    for (const char* own : {"X-MORVA-CLIENT-NAME", "x-morva-client-name"}) {
        SCOPED_TRACE(own);
        peer.clearRequests();
        std::shared_ptr<HttpClient> client = factory.CreateHttpClient(peer.baseUrl());
        web::http::http_request request(web::http::methods::GET);
        request.set_request_uri("/h");
        request.headers().add(own, "mine");
        EXPECT_EQ(client->Request(request).status_code(), 200);
        std::vector<http_peer::Request> seen = peer.requests("/h");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("X-MORVA-CLIENT-NAME"), "v");
        EXPECT_EQ(headerCount(seen[0], "X-MORVA-CLIENT-NAME"), 1u);
        EXPECT_EQ(headerCount(seen[0], "X-Injected"), 0u);
    }
}

TEST(HttpClientTest, NoResponseGives65535AndOneErrorLine) {
    LauncherLog& log = LauncherLog::instance();
    test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.bound());
    http_peer::HttpPeer peer;
    ASSERT_TRUE(peer.start());

    // The cases fail at different points: the closed port while the task runs, the scheme before
    // anything is sent, the bad header in the check inside RequestAsync. They still share one log
    // text, because Request catches library exceptions as std::exception.
    struct Case {
        const char* name;
        std::string baseUri;
        const char* header;  // a header the request carries
        const char* logText;
    } cases[] = {
        {"closed port", "http://127.0.0.1:" + std::to_string(refusing.port()), "X-Fine",
         "|ERROR|Failed to perform HTTP request, exception:"},
        {"unsupported scheme", "ftp://127.0.0.1/", "X-Fine",
         "|ERROR|Failed to perform HTTP request, exception:"},
        {"CR LF in a header of the request", peer.baseUrl(), "X-Bad\r\nX-Injected",
         "|ERROR|Failed to perform HTTP request, exception:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = log.mark();
        HttpClient client(c.baseUri);
        web::http::http_request request(web::http::methods::GET);
        request.headers().add(c.header, "1");
        web::http::http_response response = client.Request(request);
        EXPECT_EQ(response.status_code(), HttpClient::kNoResponseStatus);
        EXPECT_EQ(response.headers().content_type(), "text/plain; charset=utf-8");
        // Two counts of 1 together mean that the expected record is the only error logged.
        EXPECT_EQ(log.count("|ERROR|", mark), 1u) << log.since(mark);
        EXPECT_EQ(log.count(c.logText, mark), 1u) << log.since(mark);
    }
    // The bad-header case points at this live peer, so an empty list shows the request was stopped
    // before sending.
    EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
