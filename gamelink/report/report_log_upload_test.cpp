// The upload of log lines against the HTTP peer, through one process's life
// of the module: initialise, upload, stop. The tests run in the order they
// are written and share the module's one upload thread.

#include "gamelink/report/report_log.h"
#include "gamelink/report/report_log_internal.h"
#include "gamelink/report/report_log_test_support.h"
#include "gamelink/user/user_internal.h"
#include "outside/corekit/base64.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tls_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using gamelink::report::report_log_upload_waits;
using report_log_test::readFile;

constexpr char kPath[] = "/morvapc/log";
constexpr char kSignPrefix[] = "TestPrefix12";
constexpr int kDeadlineMs = 30000;

http_peer::HttpPeer* g_peer = nullptr;
report_log_test::Sandbox* g_sandbox = nullptr;
std::atomic<int> g_status{200};
test_support::LogCapture* g_log = nullptr;

std::string settingsFor(const std::string& uploadUrl) {
    return "[log]\ndebugview = true\nupload_url = " + uploadUrl + "\nupload_sign_prefix = " + kSignPrefix +
           "\n";
}

class UploadEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_peer = new http_peer::HttpPeer;
        ASSERT_TRUE(g_peer->start());
        g_peer->route("POST", kPath,
                      [](const http_peer::Request&) { return http_peer::Reply(g_status.load(), "{}"); });
        g_sandbox = new report_log_test::Sandbox(settingsFor(g_peer->baseUrl()));
        gamelink::report::report_log_set_device_id_source([] { return std::string("dev/1 x"); });
        cg::client::user_internal::UserInternalFactory::instance()->setUserInfo(
            "", "open", "user 1&2", "key", "token", "", "", "", "", "pay", 2);
        g_log = new test_support::LogCapture;
    }
    void TearDown() override {
        gamelink::report::report_log_stop();
        delete g_peer;
        delete g_sandbox;
        delete g_log;
    }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new UploadEnvironment);

std::string expectedCheck(const std::string& firstLine) {
    std::string text = kSignPrefix + firstLine;
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    char encoded[32];
    unsigned int encodedLength = sizeof(encoded);
    corekit::base64_encode(digest, 16, encoded, &encodedLength);
    return std::string(encoded, encodedLength);
}

// The messages of the lines of one upload body, in order.
std::vector<std::string> messagesOf(const std::string& body) {
    std::vector<std::string> messages;
    std::regex line(
        R"(\[morva\]\[[^\]]+\]\[info\]    \[upload_case\.cpp:\d+\]\[Upload::line\]\n([^\r\n]*)\r\n)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), line); it != std::sregex_iterator(); ++it) {
        messages.push_back((*it)[1]);
    }
    return messages;
}

void logLines(const std::string& tag, int count) {
    for (int i = 0; i < count; ++i)
        report_log(REPORT_LOG_INFO, "src/upload_case.cpp", "Upload::line", i, "%s %d", tag.c_str(), i);
}

// Waits until the upload thread waits for lines more often than `before`.
bool waitForIdleSender(unsigned long long before) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (report_log_upload_waits() <= before) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(ReportLogUpload, QueuedLinesLeaveInBatchesOf99WithTheirQueryAndCheckValue) {
    logLines("not initialised", 3);  // before report_init: never uploaded
    gamelink::report::report_log_set_initialized(true);
    // A long poll from the start: from here on only a burst or the stop wakes the sender.
    gamelink::report::report_log_set_poll_interval_ms(3600 * 1000);
    logLines("batch", 250);
    gamelink::report::report_log_init();

    ASSERT_TRUE(g_peer->waitForRequests(3, kDeadlineMs, kPath));
    std::vector<http_peer::Request> requests = g_peer->requests(kPath);
    ASSERT_EQ(requests.size(), 3u);
    const size_t sizes[] = {99, 99, 52};
    int next = 0;
    for (size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const http_peer::Request& request = requests[r];
        std::vector<std::string> messages = messagesOf(request.body);
        ASSERT_EQ(messages.size(), sizes[r]);
        for (const std::string& m : messages) EXPECT_EQ(m, "batch " + std::to_string(next++));

        EXPECT_EQ(request.param("reporter"), "pc");
        EXPECT_EQ(request.param("logname"), "morva");
        EXPECT_EQ(request.param("device_id"), "dev/1 x");
        EXPECT_EQ(request.param("user_id"), "user 1&2");
        EXPECT_NE(request.query.find("device_id=dev%2F1%20x"), std::string::npos) << request.query;
        EXPECT_EQ(request.param("md5"), expectedCheck(request.body.substr(0, request.body.find("\r\n"))));
        EXPECT_EQ(request.header("Content-Type"), "application/json;charset=UTF-8");
    }
}

TEST(ReportLogUpload, ABurstOfTenLinesWakesTheSender) {
    ASSERT_TRUE(waitForIdleSender(0));
    unsigned long long waits = report_log_upload_waits();
    g_peer->clearRequests();
    logLines("burst", 9);  // nine lines wait for the (hour-long) poll
    logLines("tenth", 1);
    ASSERT_TRUE(g_peer->waitForRequests(1, kDeadlineMs, kPath));
    std::vector<std::string> messages = messagesOf(g_peer->requests(kPath)[0].body);
    ASSERT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages[0], "burst 0");
    EXPECT_EQ(messages[9], "tenth 0");
    ASSERT_TRUE(waitForIdleSender(waits));
}

TEST(ReportLogUpload, AFailedUploadIsLoggedLocallyAndNotSentAgain) {
    unsigned long long waits = report_log_upload_waits();
    g_peer->clearRequests();
    g_status = 500;
    logLines("failing", 10);
    ASSERT_TRUE(g_peer->waitForRequests(1, kDeadlineMs, kPath));
    ASSERT_TRUE(waitForIdleSender(waits));  // the thread is past its failure handling
    EXPECT_EQ(g_peer->requests(kPath).size(), 1u);
    EXPECT_NE(readFile(report_file_path_name()).find("log upload http request failed.\r\n"),
              std::string::npos);
    g_status = 200;
}

// The service over TLS as in production: a certificate from an authority
// the system trusts is taken; one from another authority, or for another
// host, fails the batch before its lines leave. The refused ones come
// first, so the sender's failure count is back at 0 for the next test.
TEST(ReportLogUpload, LinesGoOverTlsOnlyToAServiceWithAVerifiedCertificate) {
    const test_support::TlsVerificationTable table("log.elsewhere.example");
    std::vector<test_support::TlsVerificationCase> cases = table.cases();
    std::rotate(cases.begin(), cases.begin() + 1, cases.end());
    const char kFailed[] = "log upload http request failed.\r\n";
    // The shared peer is the service again when this test ends, however.
    struct Restore {
        ~Restore() { g_sandbox->writeSettings(settingsFor(g_peer->baseUrl())); }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_peer::HttpPeer service(c.identity);
        ASSERT_TRUE(service.start());
        ASSERT_EQ(service.baseUrl().compare(0, 8, "https://"), 0);
        service.route("POST", kPath, [](const http_peer::Request&) { return http_peer::Reply(200, "{}"); });
        g_sandbox->writeSettings(settingsFor(service.baseUrl()));
        ASSERT_TRUE(waitForIdleSender(0));
        const unsigned long long waits = report_log_upload_waits();
        const size_t failedBefore = test_support::occurrences(readFile(report_file_path_name()), kFailed);
        logLines("tls", 10);
        if (c.accepted) {
            ASSERT_TRUE(service.waitForRequests(1, kDeadlineMs, kPath));
        }
        ASSERT_TRUE(waitForIdleSender(waits));  // the thread is past the batch
        EXPECT_GE(service.connections(), 1u);   // the sender reached the service
        if (c.accepted) {
            ASSERT_EQ(service.requests(kPath).size(), 1u);
            EXPECT_EQ(messagesOf(service.requests(kPath)[0].body).size(), 10u);
            EXPECT_EQ(test_support::occurrences(readFile(report_file_path_name()), kFailed), failedBefore);
        } else {
            EXPECT_TRUE(service.requests().empty());
            EXPECT_EQ(test_support::occurrences(readFile(report_file_path_name()), kFailed), failedBefore + 1);
        }
    }
}

TEST(ReportLogUpload, StopDrainsTheQueueThenNothingMoreIsBuilt) {
    g_peer->clearRequests();
    logLines("drain", 137);  // wakes the sender at the tenth line; stop finds the rest
    gamelink::report::report_log_stop();

    std::vector<std::string> drained;
    for (const http_peer::Request& request : g_peer->requests(kPath)) {
        for (const std::string& m : messagesOf(request.body)) drained.push_back(m);
    }
    ASSERT_EQ(drained.size(), 137u);
    for (int i = 0; i < 137; ++i) EXPECT_EQ(drained[i], "drain " + std::to_string(i));
    for (const http_peer::Request& request : g_peer->requests(kPath))
        EXPECT_LE(messagesOf(request.body).size(), 99u);

    std::string logPath = report_file_path_name();
    std::string before = readFile(logPath);
    EXPECT_NE(before.find("report_log_old_upload_thread out"), std::string::npos);
    const size_t hooks = g_log->lines().size();
    logLines("after stop", 12);
    EXPECT_EQ(g_log->lines().size(), hooks + 12);  // the hook still hears every line
    EXPECT_EQ(readFile(logPath), before);          // nothing written locally

    unsigned long long waits = report_log_upload_waits();
    gamelink::report::report_log_init();  // a second start launches no thread
    gamelink::report::report_log_set_initialized(true);
    logLines("after stop", 12);
    EXPECT_EQ(report_log_upload_waits(), waits);

    for (const http_peer::Request& request : g_peer->requests()) {
        EXPECT_EQ(request.body.find("not initialised"), std::string::npos);
        EXPECT_EQ(request.body.find("after stop"), std::string::npos);
    }
}

}  // namespace
