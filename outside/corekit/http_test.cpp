#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/http.h"

#include "tests/peers/http/http_peer.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

const char kJsonHeader[] = "Content-Type:application/json;charset=UTF-8";

class CorekitHttp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer.start()); }
    std::string url(const std::string& path) const { return peer.baseUrl() + path; }

    http_peer::HttpPeer peer;
};

TEST_F(CorekitHttp, GetHandsOutTheAnswerAsZeroTerminatedText) {
    peer.script("/configuration/api/v1/get/server/time", {200, R"({"code":0,"time":1700000000000})"});
    char* body = reinterpret_cast<char*>(1);
    int length = -1;
    int error = -1;
    EXPECT_TRUE(corekit::CGHttpRequestGet(url("/configuration/api/v1/get/server/time?x=1").c_str(), &body,
                                          length, error, true, 2, 10));
    EXPECT_EQ(error, corekit::kHttpOk);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(length, 31);
    EXPECT_STREQ(body, R"({"code":0,"time":1700000000000})");
    corekit::CGHttpFree(body);
    EXPECT_EQ(body, nullptr);

    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, "GET");
    EXPECT_EQ(peer.requests()[0].param("x"), "1");
}

TEST_F(CorekitHttp, PostSendsTheBodyBytesAndHeaders) {
    peer.script("/release/datareport", {200, "ok"});
    const std::string body("line one\r\n\0binary\r\n", 20);
    char* response = nullptr;
    int length = 0;
    int error = -1;
    ASSERT_TRUE(corekit::CGHttpRequestPostWithHeader(
        url("/release/datareport").c_str(), kJsonHeader, body.data(), body.size(),
        {{"morva-client-header", "abc=="}}, &response, length, error, true, 2, 3));
    EXPECT_STREQ(response, "ok");
    corekit::CGHttpFree(response);

    ASSERT_TRUE(corekit::CGHttpRequestPost(url("/release/datareport").c_str(), kJsonHeader, body.data(),
                                           body.size(), &response, length, error, false, 2, 2));
    corekit::CGHttpFree(response);

    auto requests = peer.requests("/release/datareport");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.header("Content-Type"), "application/json;charset=UTF-8");
    }
    EXPECT_EQ(requests[0].header("morva-client-header"), "abc==");
    EXPECT_EQ(requests[1].header("morva-client-header"), "");
}

TEST_F(CorekitHttp, FailuresAreNeverReportedAsSuccess) {
    peer.script("/busy", {503, R"({"code":1})"});
    test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.bound());

    // An answer outside 2xx: false, the status as error, the body still handed out.
    char* body = nullptr;
    int length = 0;
    int error = 0;
    EXPECT_FALSE(corekit::CGHttpRequestGet(url("/busy").c_str(), &body, length, error, true, 2, 10));
    EXPECT_EQ(error, 503);
    EXPECT_STREQ(body, R"({"code":1})");
    corekit::CGHttpFree(body);

    // Nobody listening: the libcurl code of a failed connect.
    std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
    EXPECT_FALSE(
        corekit::CGHttpRequestPost(refused.c_str(), kJsonHeader, "{}", 2, &body, length, error, true, 2, 2));
    EXPECT_EQ(error, 7);  // CURLE_COULDNT_CONNECT
    EXPECT_EQ(body, nullptr);
    corekit::CGHttpFree(body);  // null is fine

    // Only http and https: a file address is refused before anything is read.
    char path[] = "/tmp/corekit_http_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "secret", 6), 6);
    close(fd);
    EXPECT_FALSE(corekit::CGHttpRequestGet((std::string("file://") + path).c_str(), &body, length, error,
                                           true, 2, 10));
    EXPECT_EQ(error, 1);  // CURLE_UNSUPPORTED_PROTOCOL
    EXPECT_EQ(body, nullptr);
    unlink(path);

    EXPECT_FALSE(corekit::CGHttpRequestGet(nullptr, &body, length, error, true, 2, 10));
    EXPECT_EQ(error, corekit::kHttpErrBadArgument);
    EXPECT_FALSE(corekit::CGHttpRequestGet(url("/busy").c_str(), nullptr, length, error, true, 2, 10));
    EXPECT_EQ(error, corekit::kHttpErrBadArgument);
}

TEST_F(CorekitHttp, WholeRequestTimeOutEndsAHangingAnswer) {
    // Shared with the handler, which may only start after the call gave up.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cond;
        bool released = false;
    };
    auto gate = std::make_shared<Gate>();
    peer.route("GET", "/slow", [gate](const http_peer::Request&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->cond.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
        return http_peer::Reply{200, "late"};
    });
    char* body = nullptr;
    int length = 0;
    int error = 0;
    EXPECT_FALSE(corekit::CGHttpRequestGet(url("/slow").c_str(), &body, length, error, true, 2, 1));
    EXPECT_EQ(error, 28);  // CURLE_OPERATION_TIMEDOUT
    corekit::CGHttpFree(body);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
    }
    gate->cond.notify_all();
}

TEST_F(CorekitHttp, ProxyVariablesApplyOnlyWhenAsked) {
    test_support::RefusingPort refusing;
    std::string proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
    // Set before any thread of this test reads the environment.
    setenv("http_proxy", proxy.c_str(), 1);
    peer.script("/direct", {200, "ok"});
    char* body = nullptr;
    int length = 0;
    int error = 0;
    EXPECT_FALSE(corekit::CGHttpRequestGet(url("/direct").c_str(), &body, length, error, true, 2, 10));
    EXPECT_EQ(error, 7);  // the proxy refused
    corekit::CGHttpFree(body);
    EXPECT_TRUE(corekit::CGHttpRequestGet(url("/direct").c_str(), &body, length, error, false, 2, 10));
    EXPECT_STREQ(body, "ok");
    corekit::CGHttpFree(body);
    unsetenv("http_proxy");
}

TEST_F(CorekitHttp, UploadFileSendsOneMultipartField) {
    char path[] = "/tmp/corekit_uploadXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string content("log line 1\r\nlog line 2\r\n\0\xff", 26);
    std::ofstream(path, std::ios::binary) << content;
    peer.script("/upload/log", {200, R"({"ret":0})"});

    char* reply = nullptr;
    int replyLength = 0;
    ASSERT_TRUE(corekit::CGHttpUploadFile(url("/upload/log").c_str(), path, "4242.log", &reply, replyLength));
    EXPECT_STREQ(reply, R"({"ret":0})");
    corekit::CGHttpFree(reply);

    auto requests = peer.requests("/upload/log");
    ASSERT_EQ(requests.size(), 1u);
    const http_peer::FormPart* file = requests[0].part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "4242.log");
    EXPECT_EQ(file->content, content);

    std::remove(path);
    EXPECT_FALSE(
        corekit::CGHttpUploadFile(url("/upload/log").c_str(), path, "4242.log", &reply, replyLength));
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(peer.requests("/upload/log").size(), 1u);  // nothing sent for a missing file
}

}  // namespace
