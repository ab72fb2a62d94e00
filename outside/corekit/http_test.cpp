/*
 * Exercises the public HTTP calls, and two calls of the web API engine, over real loopback
 * connections. The fixture's tests script a well-behaved peer, then compare what the caller got
 * with what the peer recorded. The hostile tests use servers that send without end, announce too
 * much or stall, and check that the client stops by itself. They also compare the number of open
 * descriptors before and after, so a leaked socket shows up as a failure. Answers handed out are
 * released with CGHttpFree, as callers must do.
 */
#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/http.h"

#include "outside/corekit/web_api_engine.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/hostile_http_server_test_support.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Written without a space after the colon; the tests compare the value as the peer parsed it.
const char kJsonHeader[] = "Content-Type:application/json;charset=UTF-8";

// GoogleTest builds a new fixture for each test, so the scripts and the recorded requests of one
// test are not seen by the next.
class CorekitHttp : public ::testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so no test runs against a peer that did not
    // start.
    void SetUp() override { ASSERT_TRUE(peer.start()); }
    std::string url(const std::string& path) const { return peer.baseUrl() + path; }

    http_peer::HttpPeer peer;
};

TEST_F(CorekitHttp, GetHandsOutTheAnswerAsZeroTerminatedText) {
    peer.script("/configuration/api/v1/get/server/time", {200, R"({"code":0,"time":1700000000000})"});
    // The outputs start with values a call would not produce, so the checks below prove that they
    // were written.
    char* body = reinterpret_cast<char*>(1);
    int length = -1;
    int error = -1;
    EXPECT_TRUE(corekit::CGHttpRequestGet(url("/configuration/api/v1/get/server/time?x=1").c_str(), &body,
                                          length, error, true, 2, 10));
    EXPECT_EQ(error, corekit::kHttpOk);
    ASSERT_NE(body, nullptr);
    // The text has 10 characters up to the first comma, 7 for the second name with its colon, 13
    // digits and the closing brace, which makes 31. The terminator is not counted.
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
    // The explicit 20 keeps the zero byte at index 10, where a plain C string would end. The 19
    // characters written out are followed by the literal's own terminator, which is sent as the
    // last byte. A POST measured with strlen would send 10 bytes and fail the comparison below.
    const std::string body("line one\r\n\0binary\r\n", 20);
    char* response = nullptr;
    int length = 0;
    int error = -1;
    ASSERT_TRUE(corekit::CGHttpRequestPostWithHeader(
        url("/release/datareport").c_str(), kJsonHeader, body.data(), body.size(),
        {{"morva-client-header", "abc=="}}, &response, length, error, true, 2, 3));
    EXPECT_STREQ(response, "ok");
    corekit::CGHttpFree(response);

    // The same body through the call without a header map, this time with a direct connection. The
    // peer should record an equal request apart from the extra header.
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
    // The first request came through the header map and the second did not, so an absent header
    // reads as an empty string here.
    EXPECT_EQ(requests[0].header("morva-client-header"), "abc==");
    EXPECT_EQ(requests[1].header("morva-client-header"), "");
}

TEST_F(CorekitHttp, FailuresAreNeverReportedAsSuccess) {
    peer.script("/busy", {503, R"({"code":1})"});
    // Supplies a port on which a connection is refused, for the case with nobody listening.
    test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.bound());

    // An answer outside 2xx: false, the status as error, the body still handed out.
    char* body = nullptr;
    int length = 0;
    int error = 0;
    // The transfer itself works, so the error is the HTTP status and not a libcurl code.
    EXPECT_FALSE(corekit::CGHttpRequestGet(url("/busy").c_str(), &body, length, error, true, 2, 10));
    EXPECT_EQ(error, 503);
    EXPECT_STREQ(body, R"({"code":1})");
    corekit::CGHttpFree(body);

    // Nobody listening: the libcurl code of a failed connect.
    std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
    EXPECT_FALSE(
        corekit::CGHttpRequestPost(refused.c_str(), kJsonHeader, "{}", 2, &body, length, error, true, 2, 2));
    EXPECT_EQ(error, 7);  // CURLE_COULDNT_CONNECT
    // The pointer was set to null by the free above and the failed call must leave it so.
    EXPECT_EQ(body, nullptr);
    corekit::CGHttpFree(body);  // null is fine

    // Only http and https: a file address is refused before anything is read.
    char path[] = "/tmp/corekit_http_XXXXXX";
    // The file really exists and has content. A missing file would fail as well, and would not
    // show that the protocol was what got refused.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "secret", 6), 6);
    close(fd);
    EXPECT_FALSE(corekit::CGHttpRequestGet((std::string("file://") + path).c_str(), &body, length, error,
                                           true, 2, 10));
    EXPECT_EQ(error, 1);  // CURLE_UNSUPPORTED_PROTOCOL
    EXPECT_EQ(body, nullptr);
    unlink(path);

    // Arguments are refused before any transfer is made. The second case passes no place for the
    // body, and the error must still be reported.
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
    // Shared ownership matters because the handler runs on the peer's side and may still hold the
    // gate after this function has returned and its locals are gone.
    auto gate = std::make_shared<Gate>();
    peer.route("GET", "/slow", [gate](const http_peer::Request&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // The wait has its own limit of 30 s, so the handler ends even if nobody opens the gate.
        // The predicate covers a release that happened before the handler got here.
        gate->cond.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
        return http_peer::Reply{200, "late"};
    });
    char* body = nullptr;
    int length = 0;
    int error = 0;
    // Allows 2 s to connect and 1 s for the whole request. The peer accepts the connection but
    // holds the answer back, so it is the limit on the whole request that runs out.
    EXPECT_FALSE(corekit::CGHttpRequestGet(url("/slow").c_str(), &body, length, error, true, 2, 1));
    EXPECT_EQ(error, 28);  // CURLE_OPERATION_TIMEDOUT
    corekit::CGHttpFree(body);
    {
        // Changing the flag under the mutex keeps the handler from missing the notification
        // between testing the flag and going to sleep.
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
    // The peer is up and has an answer ready, so error 7 can only come from going to the refusing
    // port named as proxy.
    EXPECT_FALSE(corekit::CGHttpRequestGet(url("/direct").c_str(), &body, length, error, true, 2, 10));
    EXPECT_EQ(error, 7);  // the proxy refused
    corekit::CGHttpFree(body);
    // The same address with the variable still set now succeeds, which shows that false overrides
    // the environment.
    EXPECT_TRUE(corekit::CGHttpRequestGet(url("/direct").c_str(), &body, length, error, false, 2, 10));
    EXPECT_STREQ(body, "ok");
    corekit::CGHttpFree(body);
    // The environment belongs to the whole process; left in place, the variable would send later
    // tests that pass true to the refusing port. The checks above are non-fatal, so this line is
    // reached even when one fails.
    unsetenv("http_proxy");
}

TEST_F(CorekitHttp, UploadFileSendsOneMultipartField) {
    char path[] = "/tmp/corekit_uploadXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Two lines of 12 bytes each, then a zero byte and 0xff, make 26. The last two show that the
    // upload is neither cut at a zero nor treated as text.
    const std::string content("log line 1\r\nlog line 2\r\n\0\xff", 26);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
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
    // The name the peer sees is the one passed in, not the name of the temporary file.
    EXPECT_EQ(file->filename, "4242.log");
    EXPECT_EQ(file->content, content);

    std::remove(path);
    // With the file gone, the call has to fail on its own check; the request count below stays at
    // the one upload that worked.
    EXPECT_FALSE(
        corekit::CGHttpUploadFile(url("/upload/log").c_str(), path, "4242.log", &reply, replyLength));
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(peer.requests("/upload/log").size(), 1u);  // nothing sent for a missing file
}

// Against a server whose answer never ends (chunked, so no length is
// announced) or announces a terabyte: every way in ends the transfer with a
// clear error once the cap is passed, keeps no body and leaves no socket.
// Today's 10 s time-out would end it too, after gigabytes, so the figure of
// bytes the server got rid of is what shows the bound.
TEST(CorekitHttpHostile, EndlessOrHugeAnswerEndsAtTheCapWithAClearError) {
    struct Case {
        const char* name;
        test_support::HostileHttpServer::Behaviour behaviour;
    };
    // The two servers reach different checks in the client: without an announced length the bytes
    // are counted as they arrive, while the announced terabyte can be refused from the headers
    // alone.
    const Case servers[] = {
        {"endless chunked", test_support::sendEndlessChunkedBody},
        {"terabyte announced", test_support::sendHugeAnnouncedBody},
    };
    enum class Call { kGet, kPost, kUpload, kWebApiDo, kWebApiDownload };
    const Call calls[] = {Call::kGet, Call::kPost, Call::kUpload, Call::kWebApiDo, Call::kWebApiDownload};
    // What a client may take in before it stops: the cap plus what the two
    // sockets' buffers hold. Far below what the server would send for ever.
    constexpr uint64_t kBoundBytes = uint64_t{64} << 20;

    // Only the upload call needs this file. It is small, since the answer is what is being tested.
    char path[] = "/tmp/corekit_hostile_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "log", 3), 3);
    ::close(fd);

    for (const Case& server : servers) {
        for (Call call : calls) {
            SCOPED_TRACE(std::string(server.name) + ", call " + std::to_string(static_cast<int>(call)));
            // Taken before the server exists and compared after it has stopped, so the server's
            // own sockets do not disturb the count.
            const int descriptors = test_support::openDescriptorCount();
            test_support::HostileHttpServer hostile(server.behaviour);
            ASSERT_TRUE(hostile.started());
            const std::string url = hostile.baseUrl() + "/configuration/api/v1/service/status";
            // A pointer and a length that must be overwritten, as the shared checks after the
            // switch expect null and 0.
            char* body = reinterpret_cast<char*>(1);
            int length = -1;
            int error = 0;
            switch (call) {
                case Call::kGet:
                    EXPECT_FALSE(corekit::CGHttpRequestGet(url.c_str(), &body, length, error, false, 2, 10));
                    EXPECT_EQ(error, corekit::kHttpErrReplyTooLarge);
                    break;
                case Call::kPost:
                    // Uses the smaller cap of 64 KiB for answers that are not read, so a cap other
                    // than the default is covered too.
                    EXPECT_FALSE(corekit::CGHttpRequestPost(url.c_str(), kJsonHeader, "{}", 2, &body, length,
                                                            error, false, 2, 10,
                                                            {corekit::kHttpIgnoredReplyMaxBytes, nullptr}));
                    EXPECT_EQ(error, corekit::kHttpErrReplyTooLarge);
                    break;
                case Call::kUpload:
                    // The upload reports no error code, so the return value and the cleared
                    // outputs are all there is to check.
                    EXPECT_FALSE(corekit::CGHttpUploadFile(url.c_str(), path, "1.log", &body, length));
                    break;
                case Call::kWebApiDo: {
                    // The least a message needs to go through the engine: a fixed request text,
                    // and an answer object that accepts whatever it is given. Deserialize
                    // returning true means a failure cannot be blamed on the parsing.
                    struct Body : corekit::IWebApiSerializable {
                        std::string Serialize() override { return "{}"; }
                        bool Deserialize(std::string) override { return true; }
                    };
                    struct Msg : corekit::WebApiMessage {
                        std::string base;
                        std::string GetBaseUrl() override { return base; }
                        std::string GetPath() override { return "/configuration/api/v1/get/config"; }
                        std::unordered_map<std::string, std::string> GetHeaders() override { return {}; }
                        int GetMethod() override { return kPost; }
                        void SetBaseUrl(std::string b) override { base = std::move(b); }
                        void SetPath(std::string) override {}
                        void SetHeaders(const std::unordered_map<std::string, std::string>&) override {}
                    };
                    auto message = std::make_shared<Msg>();
                    message->base = hostile.baseUrl();
                    message->SetObject(std::make_shared<Body>(), std::make_shared<Body>());
                    EXPECT_EQ(corekit::WebApiEngine().Do(message), corekit::kWebApiErrReplyTooLarge);
                    // The engine does not use these two variables, so they are set by hand to
                    // satisfy the shared checks below.
                    body = nullptr;
                    length = 0;
                    break;
                }
                case Call::kWebApiDownload: {
                    // Starts with one byte in it, so the check for an empty vector proves that old
                    // content is cleared on failure.
                    std::vector<uint8_t> data{1};
                    EXPECT_EQ(corekit::WebApiEngine().DownloadData(url, data),
                              corekit::kWebApiErrReplyTooLarge);
                    EXPECT_TRUE(data.empty());
                    body = nullptr;
                    length = 0;
                    break;
                }
            }
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(length, 0);
            corekit::CGHttpFree(body);
            hostile.stop();
            // Equal counts mean that neither the client nor the stopped server left a descriptor
            // open in this round.
            EXPECT_EQ(test_support::openDescriptorCount(), descriptors);
            std::printf("[ figure ] %s, call %d: server sent %llu KiB before the client left\n", server.name,
                        static_cast<int>(call), static_cast<unsigned long long>(hostile.sent() >> 10));
            // The bound is 64 MiB, or 65536 KiB in the unit printed above. It is generous because
            // the server also counts bytes that the client never took out of the socket buffers.
            EXPECT_LT(hostile.sent(), kBoundBytes);
        }
    }
    std::remove(path);
}

// The cap is the caller's: an answer of exactly the cap is handed out whole,
// one byte more is refused, whatever way the length is told.
TEST_F(CorekitHttp, AnswerUpToTheCallersCapIsHandedOutAndOneByteMoreIsRefused) {
    // With 1000 bytes of room, an answer of 1000 fits exactly and one of 1001 is too long. An
    // off-by-one in the client's comparison would fail one of the two cases.
    constexpr size_t kCap = 1000;
    peer.script("/at", {200, std::string(kCap, 'a')});
    peer.script("/over", {200, std::string(kCap + 1, 'b')});
    struct Case {
        const char* path;
        bool ok;
        int error;
        int length;
    };
    const Case cases[] = {{"/at", true, corekit::kHttpOk, static_cast<int>(kCap)},
                          {"/over", false, corekit::kHttpErrReplyTooLarge, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char* body = nullptr;
        int length = -1;
        int error = -1;
        EXPECT_EQ(corekit::CGHttpRequestGet(url(c.path).c_str(), &body, length, error, true, 2, 10,
                                            {kCap, nullptr}),
                  c.ok);
        EXPECT_EQ(error, c.error);
        // For the refused answer the length must be 0, not the 1000 bytes that would have fitted:
        // an answer is never handed out cut short.
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(body != nullptr, c.ok);
        corekit::CGHttpFree(body);
    }
}

// A cancel from another thread ends a call whose server never answers at
// once (not at its 10 s time-out), and fails later calls before they send
// anything until the handle is reset.
TEST(CorekitHttpHostile, CancelEndsAStalledCallAtOnce) {
    const int descriptors = test_support::openDescriptorCount();
    test_support::HostileHttpServer stalling(test_support::stall);
    ASSERT_TRUE(stalling.started());
    const std::string url = stalling.baseUrl() + "/status";
    corekit::HttpCancel cancel;

    // Runs the blocking call on its own thread. The future is declared after the cancel handle and
    // so is destroyed first, and its destructor waits for the call; the handle therefore outlives
    // its user even when a fatal check leaves the test early.
    auto call = std::async(std::launch::async, [&] {
        char* body = nullptr;
        int length = 0;
        int error = 0;
        bool ok = corekit::CGHttpRequestGet(url.c_str(), &body, length, error, false, 2, 10,
                                            {corekit::kHttpReplyMaxBytes, &cancel});
        corekit::CGHttpFree(body);
        // The body is released on the calling thread, and only the error code travels back; 0
        // would mean that the call succeeded.
        return ok ? 0 : error;
    });
    // Waits until the server has the request, so the cancel meets a call in flight and not one
    // that would be refused at its start.
    ASSERT_TRUE(stalling.waitForRequests(1));
    const auto cancelled = std::chrono::steady_clock::now();
    cancel.cancel();
    // Five seconds is well below the call's own limit of 10 s, so being ready by then cannot be
    // the work of the time-out.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled)
            .count();
    std::printf("[ figure ] the stalled call returned %lld ms after the cancel\n",
                static_cast<long long>(ms));
    EXPECT_EQ(call.get(), corekit::kHttpErrCancelled);

    char* body = nullptr;
    int length = 0;
    int error = 0;
    // The handle is still cancelled, so this call must fail at once although nobody cancels it
    // again.
    EXPECT_FALSE(corekit::CGHttpRequestGet(url.c_str(), &body, length, error, false, 2, 10,
                                           {corekit::kHttpReplyMaxBytes, &cancel}));
    EXPECT_EQ(error, corekit::kHttpErrCancelled);
    // Still the one request from before: the second call ended before it sent anything.
    EXPECT_EQ(stalling.requests(), 1);
    cancel.reset();
    EXPECT_FALSE(cancel.cancelled());
    stalling.stop();
    // Counted after the server has stopped, so both the cancelled call and the refused one must
    // have given back their descriptors.
    EXPECT_EQ(test_support::openDescriptorCount(), descriptors);
}

}  // namespace
