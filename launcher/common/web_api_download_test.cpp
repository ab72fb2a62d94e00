#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/web_api_engine.h"
#include "launcher/common/web_api_engine_test_support.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/hostile_http_server_test_support.h"

namespace MORVA {
namespace Common {
namespace {

using morva::platform::testing::TempTree;
using testing::code;
using ErrorCode = WebApiEngine::ErrorCode;

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

void sendText(int fd, const std::string& text) {
    test_support::writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A 200 reply without Content-Length.
void sendChunkedBody(int fd, const std::string&, test_support::HostileHttpServer&) {
    sendText(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
}

struct ProgressLog {
    std::mutex lock;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    void add(uint64_t done, uint64_t total) {
        std::lock_guard<std::mutex> guard(lock);
        calls.emplace_back(done, total);
    }
    std::vector<std::pair<uint64_t, uint64_t>> all() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

TEST(WebApiDownloadTest, FileTable) {
    http_peer::HttpPeer peer;
    ASSERT_TRUE(peer.start());
    const std::string body = pattern(10000);
    peer.setReply("/10000", http_peer::Reply(200, body, "application/octet-stream"));
    peer.setReply("/short", http_peer::Reply(200, "new", "application/octet-stream"));
    peer.setReply("/empty", http_peer::Reply(200, "", "application/octet-stream"));
    peer.setReply("/missing", http_peer::Reply(404, "not here", "text/plain"));
    test_support::HostileHttpServer chunked(&sendChunkedBody);
    ASSERT_TRUE(chunked.started());

    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> before;  // the file before; nullopt: none
        int result;
        std::string after;
    } cases[] = {
        {"10000 bytes", peer.baseUrl() + "/10000", std::nullopt, 0, body},
        {"shorter body over a longer file", peer.baseUrl() + "/short", std::string(5000, 'o'), 0, "new"},
        {"chunked: no byte written", chunked.baseUrl() + "/c", std::nullopt, 4, ""},
        {"Content-Length 0", peer.baseUrl() + "/empty", std::nullopt, 4, ""},
        {"404, no file before", peer.baseUrl() + "/missing", std::nullopt, 10404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const std::string path = tree.path("setup.bin");
        if (c.before) tree.write("setup.bin", *c.before);
        ProgressLog progress;
        WebApiEngine engine;
        EXPECT_EQ(
            code(engine.DownloadDataToFile(c.url, path, [&](uint64_t d, uint64_t t) { progress.add(d, t); })),
            c.result);
        EXPECT_EQ(readFile(path), c.after);
        if (c.result != 0) continue;
        // The counts never go back nor past the body (4711 is the counter's
        // start, seen before the first download notification). Whether the
        // last notification comes before the call returns is the library's
        // affair.
        std::vector<std::pair<uint64_t, uint64_t>> calls = progress.all();
        ASSERT_FALSE(calls.empty());
        uint64_t last = 0;
        for (const auto& call : calls) {
            if (call.first == 4711) continue;
            EXPECT_GE(call.first, last);
            EXPECT_LE(call.first, c.after.size());
            EXPECT_TRUE(call.second == 0 || call.second == c.after.size());
            last = call.first;
        }
    }

    TempTree tree;
    WebApiEngine engine;
    EXPECT_EQ(code(engine.DownloadDataToFile("", tree.path("x"), nullptr)), 2);
    EXPECT_EQ(code(engine.DownloadDataToFile(peer.baseUrl() + "/10000", "", nullptr)), 2);
    testing::LauncherLog& log = testing::LauncherLog::instance();
    const size_t mark = log.mark();
    EXPECT_EQ(
        code(engine.DownloadDataToFile(peer.baseUrl() + "/10000", tree.path("no/such/folder/x"), nullptr)),
        6);
    EXPECT_EQ(log.count("|ERROR|Failed to open file stream for path:", mark), 1u);
}

TEST(WebApiDownloadTest, DataTable) {
    http_peer::HttpPeer peer;
    ASSERT_TRUE(peer.start());
    const std::string body = pattern(10000);
    peer.setReply("/10000", http_peer::Reply(200, body, "application/octet-stream"));
    peer.setReply("/missing", http_peer::Reply(404, "", "text/plain"));
    test_support::HostileHttpServer chunked(&sendChunkedBody);
    ASSERT_TRUE(chunked.started());
    test_support::HostileHttpServer huge(&test_support::sendHugeAnnouncedBody);
    ASSERT_TRUE(huge.started());

    struct Case {
        const char* name;
        std::string url;
        int result;
    } cases[] = {
        {"10000 bytes", peer.baseUrl() + "/10000", 0},
        {"chunked", chunked.baseUrl() + "/c", 4},
        {"404", peer.baseUrl() + "/missing", 10404},
        {"a length over the cap", huge.baseUrl() + "/h", 4},
        {"empty URL", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = {1, 2, 3};
        WebApiEngine engine;
        EXPECT_EQ(code(engine.DownloadData(c.url, data)), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(data.begin(), data.end()), body);
        } else {
            EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
        }
    }
}

// The peer sends the first part of the body, then the rest only once the
// test has cancelled, so the cancel lands halfway whatever the machine's
// speed. The HTTP library hands the body on in blocks of its own (64 KiB,
// counted after what it read with the head), so the first part holds three.
TEST(WebApiDownloadTest, CancelHalfwayStopsAtTheNextChunkAndKeepsThePartialFile) {
    constexpr size_t kTotal = 400000;
    constexpr size_t kFirst = 3 * 65536;
    const std::string body = pattern(kTotal);
    std::mutex lock;
    std::condition_variable changed;
    bool cancelled = false;
    test_support::HostileHttpServer server(
        [&](int fd, const std::string&, test_support::HostileHttpServer& s) {
            sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n" +
                             body.substr(0, kFirst));
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return cancelled || s.stopping(); });
            }
            sendText(fd, body.substr(kFirst));
            test_support::HostileHttpServer::waitForClose(fd, s);
        });
    ASSERT_TRUE(server.started());

    TempTree tree;
    const std::string path = tree.path("setup.bin");
    WebApiEngine engine;
    std::atomic<int> callsAfterCancel{0};
    const auto result =
        engine.DownloadDataToFile(server.baseUrl() + "/d", path, [&](uint64_t done, uint64_t total) {
            std::lock_guard<std::mutex> guard(lock);
            if (cancelled) {
                ++callsAfterCancel;
                return;
            }
            if (done != 4711 && done > 0 && done <= kFirst) {
                engine.CancelRequest();
                cancelled = true;
                changed.notify_all();
            }
        });
    {
        // A peer that never saw a cancel must not hang the test.
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_TRUE(cancelled);
    }
    EXPECT_EQ(code(result), 4);
    EXPECT_EQ(callsAfterCancel.load(), 0);
    const std::optional<std::string> partial = readFile(path);
    ASSERT_TRUE(partial);
    // At most one chunk of the second half was read after the cancel.
    EXPECT_GE(partial->size(), 4096u);
    EXPECT_LE(partial->size(), kFirst + WebApiEngine::kDownloadChunkBytes);
    EXPECT_EQ(*partial, body.substr(0, partial->size()));
    server.stop();
}

// The library reads what came with the head on ahead, often before the call
// knows the total: a peer that then stalls must still have shown the caller
// a count it can turn into progress (a bar left at zero looked hung).
TEST(WebApiDownloadTest, AStalledPeerLeavesProgressWithItsTotal) {
    constexpr size_t kTotal = 400000;
    constexpr size_t kFirst = 3 * 65536;
    const std::string body = pattern(kTotal);
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    bool seen = false;
    test_support::HostileHttpServer server(
        [&](int fd, const std::string&, test_support::HostileHttpServer& s) {
            sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n" +
                             body.substr(0, kFirst));
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return release || s.stopping(); });
            }
            sendText(fd, body.substr(kFirst));
            test_support::HostileHttpServer::waitForClose(fd, s);
        });
    ASSERT_TRUE(server.started());

    TempTree tree;
    WebApiEngine engine;
    std::atomic<int> result{-1};
    std::thread download([&] {
        result = static_cast<int>(engine.DownloadDataToFile(
            server.baseUrl() + "/d", tree.path("setup.bin"), [&](uint64_t done, uint64_t total) {
                std::lock_guard<std::mutex> guard(lock);
                if (!release && total == kTotal && done > 0 && done <= kFirst) {
                    seen = true;
                    changed.notify_all();
                }
            }));
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return seen; });
        EXPECT_TRUE(seen);
        release = true;
    }
    changed.notify_all();
    download.join();
    EXPECT_EQ(result.load(), 0);
    server.stop();
}

// Sends a head and the first bytes of the body, then nothing more until the
// test releases it: a peer that stalls mid-download for as long as the test
// needs, on any machine. waitForFirst is the event the test waits on.
class HeldBodyServer {
public:
    HeldBodyServer(size_t total, size_t first, bool sendHead = true)
        : m_body(pattern(total)),
          m_server(
              [this, total, first, sendHead](int fd, const std::string&, test_support::HostileHttpServer& s) {
                  if (sendHead)
                      sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                                       "\r\n\r\n" + m_body.substr(0, first));
                  std::unique_lock<std::mutex> guard(m_lock);
                  m_sentFirst = true;
                  m_changed.notify_all();
                  // A client that leaves ends the hold, so the next one is served.
                  while (!m_release && !s.stopping()) {
                      m_changed.wait_for(guard, std::chrono::milliseconds(20));
                      pollfd p{fd, POLLIN, 0};
                      char byte;
                      if (::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return;
                  }
                  guard.unlock();
                  if (sendHead) sendText(fd, m_body.substr(first));
                  test_support::HostileHttpServer::waitForClose(fd, s);
              }) {}
    ~HeldBodyServer() { stop(); }

    bool started() const { return m_server.started(); }
    std::string url() const { return m_server.baseUrl() + "/d"; }
    const std::string& body() const { return m_body; }
    int requests() const { return m_server.requests(); }
    bool waitForFirst() {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_sentFirst; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_release = true;
        m_changed.notify_all();
    }
    void stop() {
        release();
        m_server.stop();
    }

private:
    const std::string m_body;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_sentFirst = false;
    bool m_release = false;
    test_support::HostileHttpServer m_server;
};

// The first part of the body a held server sends. The HTTP library hands
// the body on in whole blocks of its chunk size (64 KiB by default), the
// bytes read with the head included; two whole blocks all reach the file.
constexpr size_t kHeldFirstBytes = 2 * 65536;

// Waits until the file at `path` holds `size` bytes: then the download has
// written all a held server sent and can only be waiting for more.
bool waitForFileSize(const std::string& path, uint64_t size) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        std::error_code error;
        if (std::filesystem::file_size(path, error) == size && !error) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A bad update server must not fill the disk: a file download never keeps
// more than its Content-Length, nor a length above the package limit, and a
// download refused for its size leaves no file behind. Each peer gives up
// after kPeerSendsBytes, so a client without the limit ends too (and fails
// the case) instead of running for ever.
TEST(WebApiDownloadTest, BodiesPastTheirLimitNeverFillTheDisk) {
    constexpr uint64_t kPeerSendsBytes = 16u * 1024 * 1024;
    const std::string body = pattern(10000);
    auto endless = [&](const std::string& head, const std::string& first) {
        return [head, first](int fd, const std::string&, test_support::HostileHttpServer& s) {
            sendText(fd, head + first);
            const std::string block(0x10000, 'X');
            for (uint64_t sent = 0; sent < kPeerSendsBytes && !s.stopping(); sent += block.size()) {
                if (!test_support::writeAll(fd, reinterpret_cast<const uint8_t*>(block.data()), block.size()))
                    return;
            }
        };
    };
    struct Case {
        const char* name;
        std::string head;
        std::string first;  // body bytes before the endless run
        int result;
        std::optional<std::string> after;  // the file afterwards; nullopt: gone
        size_t overLimitLogs;
    } cases[] = {
        {"announced 99999999999 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "", 4,
         std::nullopt, 1},
        {"announced one byte over the package limit",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(WebApiEngine::kDownloadFileMaxBytes + 1) +
             "\r\n\r\n",
         "", 4, std::nullopt, 1},
        {"more than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n", body, 0, body, 0},
        {"no length, no end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "", 4, std::string(), 0},
    };
    testing::LauncherLog& log = testing::LauncherLog::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::HostileHttpServer server(endless(c.head, c.first));
        ASSERT_TRUE(server.started());
        TempTree tree;
        const std::string path = tree.path("setup.bin");
        tree.write("setup.bin", "an old package");
        const size_t mark = log.mark();
        WebApiEngine engine;
        EXPECT_EQ(code(engine.DownloadDataToFile(server.baseUrl() + "/d", path, nullptr)), c.result);
        EXPECT_EQ(readFile(path), c.after);
        EXPECT_EQ(log.count("|ERROR|Failed to read the data, exception: a body of", mark), c.overLimitLogs);
    }
}

// A download whose peer has gone quiet, with or without a head, ends as
// soon as it is cancelled instead of waiting out the 10 s time-out; it is
// reported as a failure, and the engine sends nothing more afterwards.
TEST(WebApiDownloadTest, CancelEndsAStalledDownloadAtOnce) {
    struct Case {
        const char* name;
        bool toFile;
        bool sendHead;
    } cases[] = {
        {"file, part of the body then nothing", true, true},
        {"file, no head", true, false},
        {"memory, part of the body then nothing", false, true},
        {"memory, no head", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldBodyServer server(400000, kHeldFirstBytes, c.sendHead);
        ASSERT_TRUE(server.started());
        TempTree tree;
        const std::string path = tree.path("setup.bin");
        WebApiEngine engine;
        std::future<ErrorCode> download = std::async(std::launch::async, [&] {
            if (c.toFile) return engine.DownloadDataToFile(server.url(), path, nullptr);
            std::vector<uint8_t> data;
            return engine.DownloadData(server.url(), data);
        });
        ASSERT_TRUE(server.waitForFirst());
        // In memory the client's stage cannot be seen; a cancel at any stage
        // must end the stall.
        if (c.toFile && c.sendHead) {
            ASSERT_TRUE(waitForFileSize(path, kHeldFirstBytes));
        }
        const auto start = std::chrono::steady_clock::now();
        engine.CancelRequest();
        ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_EQ(code(download.get()), 4);
        // A generous bound for a busy two-core machine; the time-out is 10 s.
        EXPECT_LT(elapsedMs, 1000);

        const int before = server.requests();
        std::vector<uint8_t> data;
        EXPECT_EQ(code(engine.DownloadData(server.url(), data)), 4);
        EXPECT_EQ(code(engine.DownloadDataToFile(server.url(), tree.path("again.bin"), nullptr)), 4);
        EXPECT_EQ(server.requests(), before);
    }
}

TEST(WebApiDownloadTest, CancelLeavesAnotherEnginesDownloadRunning) {
    HeldBodyServer cancelled(400000, kHeldFirstBytes);
    HeldBodyServer kept(400000, kHeldFirstBytes);
    ASSERT_TRUE(cancelled.started());
    ASSERT_TRUE(kept.started());
    TempTree tree;
    WebApiEngine cancelledEngine;
    WebApiEngine keptEngine;
    std::future<ErrorCode> cancelledDownload = std::async(std::launch::async, [&] {
        return cancelledEngine.DownloadDataToFile(cancelled.url(), tree.path("a.bin"), nullptr);
    });
    std::future<ErrorCode> keptDownload = std::async(std::launch::async, [&] {
        return keptEngine.DownloadDataToFile(kept.url(), tree.path("b.bin"), nullptr);
    });
    ASSERT_TRUE(waitForFileSize(tree.path("a.bin"), kHeldFirstBytes));
    ASSERT_TRUE(waitForFileSize(tree.path("b.bin"), kHeldFirstBytes));
    cancelledEngine.CancelRequest();
    ASSERT_EQ(cancelledDownload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(code(cancelledDownload.get()), 4);
    kept.release();
    ASSERT_EQ(keptDownload.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(code(keptDownload.get()), 0);
    EXPECT_TRUE(readFile(tree.path("b.bin")) == kept.body());
}

#if MORVA_DCHECK_IS_ON
// An engine runs one request at a time; the progress callback runs on the
// HTTP library's threads while the download holds the engine, so a request or
// a header change made from there would race the running one.
TEST(WebApiDownloadDeathTest, TheEngineIsNotUsedAgainWhileADownloadRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    http_peer::HttpPeer peer;
    ASSERT_TRUE(peer.start());
    peer.setReply("/10000", http_peer::Reply(200, pattern(10000), "application/octet-stream"));
    const std::string url = peer.baseUrl() + "/10000";
    TempTree tree;
    const std::string path = tree.path("setup.bin");

    struct Case {
        const char* name;
        std::function<void(WebApiEngine&)> fromProgress;
    } cases[] = {
        {"a second download",
         [](WebApiEngine& e) {
             std::vector<uint8_t> data;
             e.DownloadData("http://127.0.0.1:1/", data);
         }},
        {"a header change", [](WebApiEngine& e) { e.AddHeaderKeyValue("X-Late", "1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                WebApiEngine engine;
                engine.DownloadDataToFile(url, path, [&](uint64_t, uint64_t) { c.fromProgress(engine); });
            },
            "must not run while another call holds m_oneRequest");
    }
    // The same calls one after another are the rule kept.
    WebApiEngine engine;
    EXPECT_EQ(code(engine.DownloadDataToFile(url, path, nullptr)), 0);
    engine.AddHeaderKeyValue("X-Late", "1");
    EXPECT_EQ(code(engine.DownloadDataToFile(url, path, nullptr)), 0);
}
#endif

}  // namespace
}  // namespace Common
}  // namespace MORVA
