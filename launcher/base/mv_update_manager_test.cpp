/*
 * Checks how an update entry is read, and drives the real update manager against HTTP servers
 * inside the test process. One Service, built on first use, is shared by the tests that talk to
 * the peer; the manager and its stored data live on between them, so such a test sets its own
 * offer first and counts requests from a starting value. A check has to end before a download
 * starts, because the check brings the address and digest the download uses. Answers arrive on
 * worker threads, so the helpers collect them under a mutex and wait with a time limit.
 */
#include "launcher/base/mv_update_manager.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_sdk_manager.h"
#include "launcher/base/mv_update_entry.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_crypto.h"
#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/mv_version.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/http/cloud_config_route.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/blocking_io.h"
#include "tests/support/hostile_http_server_test_support.h"

namespace MORVA {
namespace Base {
namespace {

using Common::MVSingletonBase;
using Common::MVVersionUtil;

TEST(MVUpdateEntryTest, VersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool older;
    } cases[] = {
        {"1.2.10.0", "1.2.9.9", false}, {"1.2.9.9", "1.2.10.0", true}, {"1.2.3.4", "1.2.3.4", false},
        {"1.2", "1.2.0.1", true},       {"1.2.0.1", "1.2", false},     {"", "0.0.0.1", true},
        {"x", "0.0.0.0", false},        {"1-2-3-5", "1.2.3.4", false}, {"99999999999.0", "1.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(IsOlderVersion(c.a, c.b), c.older);
    }
}

// A channel is worked into the address twice: channel 1001 turns "installer/setup.exe" into
// "installer/1001/setup-1001.exe". Channel "0" and an empty channel leave the address alone. So
// does an address without an "/installer/" part, or one whose only ".exe" stands before that part,
// as in the last row.
TEST(MVUpdateEntryTest, ChannelDownloadAddress) {
    struct Case {
        const char* channel;
        const char* url;
        const char* adjusted;
    } cases[] = {
        {"1001", "https://dl.example/installer/setup.exe",
         "https://dl.example/installer/1001/setup-1001.exe"},
        {"0", "https://dl.example/installer/setup.exe", "https://dl.example/installer/setup.exe"},
        {"", "https://dl.example/installer/setup.exe", "https://dl.example/installer/setup.exe"},
        {"7", "https://dl.example/setup.exe", "https://dl.example/setup.exe"},
        {"7", "https://dl.example/a.exe/installer/b", "https://dl.example/a.exe/installer/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string url = c.url;
        ProcessDownloadURL(url, c.channel);
        EXPECT_EQ(url, c.adjusted);
    }
    EXPECT_EQ(UpdateInfoKey(3), "windows-update-info-3");
}

// The digest is picked by channel: channel "5" takes "def" and not the "abc" of channel "0". A
// missing address, a numeric version, a force flag given as text, or a top level that is an array
// makes the whole entry unusable.
TEST(MVUpdateEntryTest, EntryFieldsAndTheirTypes) {
    MVUpdateEntry entry;
    EXPECT_TRUE(ReadUpdateEntry(Common::MVVariant::parse(R"({"downloadurl":"u","latestversion":"2.0.0.0",
        "forceupdate":true,"hashcode":{"0":"abc","5":"def"},"whatsnew":"n"})"),
                                "5", entry));
    EXPECT_EQ(entry.md5, "def");
    EXPECT_TRUE(entry.forceUpdate);
    for (const char* broken : {R"({"latestversion":"2","forceupdate":true})",
                               R"({"downloadurl":"u","latestversion":2,"forceupdate":true})",
                               R"({"downloadurl":"u","latestversion":"2","forceupdate":"yes"})", "[]"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(ReadUpdateEntry(Common::MVVariant::parse(broken), "0", entry));
    }
    // A digest table of the wrong type does not refuse the entry, it only leaves it without a
    // digest. The same `entry` held "def" after the first read, so the empty result also shows
    // that no earlier digest is carried over.
    EXPECT_TRUE(ReadUpdateEntry(Common::MVVariant::parse(R"({"downloadurl":"u","latestversion":"2",
        "forceupdate":false,"hashcode":"abc"})"),
                                "0", entry));
    EXPECT_EQ(entry.md5, "");
}

// The peer serves the cloud configuration and the packages; the service
// settings name it before the managers are first used.
struct Service {
    // The order matters: the peer must be started before its address is written into the settings,
    // and both variables must be set before the directory manager is asked for a path. TMPDIR puts
    // the manager's private package folder inside the temporary tree.
    Service() : route(peer) {
        peer.start();
        ::setenv("XDG_CONFIG_HOME", home.root().c_str(), 1);
        ::setenv("TMPDIR", home.root().c_str(), 1);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the settings file before a manager can read it.
        std::ofstream(MVDirectoryManager::cfvaultConfigFilePath())
            << "{\"gameApiBase\":\"" << peer.baseUrl() << "\"}";
        Common::testing::LauncherLog::instance();
    }
    ~Service() { peer.stop(); }

    std::string key() const { return UpdateInfoKey(MVVersionUtil::appVersion().build); }
    void offer(const std::string& url, bool force, const std::string& md5) {
        route.setEntry(key(), R"({"downloadurl":")" + url + R"(","latestversion":"9.0.0.0","forceupdate":)" +
                                  (force ? "true" : "false") + R"(,"hashcode":{"0":")" + md5 +
                                  R"("},"whatsnew":"faster"})");
    }

    // The route is constructed on the peer, so the peer has to be declared before it; destruction
    // runs the other way round.
    morva::platform::testing::TempTree home;
    http_peer::HttpPeer peer;
    http_peer::CloudConfigRoute route;
};

// Built by the first test that asks and kept until the process exits, so the entry tests above run
// without starting a peer.
Service& service() {
    static Service s;
    return s;
}

MVUpdateManager& manager() { return MVSingletonBase<MVUpdateManager>::getInstance(); }

// Turns the asynchronous check into a blocking call. When no answer comes within 60 seconds it
// returns -1, which equals neither status, so the caller's expectation fails instead of the test
// hanging.
MVUpdateStatus check(bool userInitiated) {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<MVUpdateStatus> status;
    manager().checkForUpdateAndInstaller(userInitiated, [&](MVUpdateStatus s) {
        std::lock_guard<std::mutex> guard(lock);
        status = s;
        // Notified while the lock is held: the waiter cannot return and destroy `changed` before
        // this call is through.
        changed.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(60), [&] { return status.has_value(); });
    return status.value_or(static_cast<MVUpdateStatus>(-1));
}

// Results of downloads, in the order they finished.
struct Downloads {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> results;

    std::function<void(int)> finished() {
        // The callback keeps a pointer to this object, so a Downloads must outlive the download it
        // was given to.
        return [this](int r) {
            std::lock_guard<std::mutex> guard(lock);
            results.push_back(r);
            changed.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        // Waits for at least `count`, so a surplus callback does not stall the wait; the tests
        // find it by comparing the whole vector or its size.
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return results.size() >= count; });
    }
};

// The same newer version is offered twice. Unforced, it is reported only to the check the user
// asked for; forced, the automatic check reports it too.
TEST(MVUpdateManagerTest, ForceFlagDecidesUnlessTheUserAsked) {
    Service& s = service();
    s.offer(s.peer.baseUrl() + "/installer/p.bin", false, "");
    EXPECT_EQ(check(false), UpToDate);
    EXPECT_EQ(check(true), UpdateAvailable);
    EXPECT_EQ(manager().getLastVersion(), "9.0.0.0");
    EXPECT_EQ(manager().getNewFeatures(), "faster");
    s.offer(s.peer.baseUrl() + "/installer/p.bin", true, "");
    EXPECT_EQ(check(false), UpdateAvailable);

    // An entry without the force flag counts as no answer.
    s.route.setEntry(s.key(), R"({"downloadurl":"u","latestversion":"9.0.0.0"})");
    // Asked as the user, who would see any newer offer, so UpToDate can only mean that the entry
    // itself was refused.
    EXPECT_EQ(check(true), UpToDate);
    EXPECT_EQ(manager().getLastVersion(), MVVersionUtil::appVersion().stringValue());
    // An offer is stored as "updateInfo" only after its callers have their
    // answer; a check without one ends after that store and stores nothing,
    // so from here the last offer (the forced one) is what is kept.
    const Common::MVDictionary& stored = MVSingletonBase<MVUserDataManager>::getInstance().updateInfo();
    EXPECT_EQ(stored.value("latestversion", ""), "9.0.0.0");
    EXPECT_TRUE(stored.value("forceupdate", false));
    s.route.removeEntry(s.key());
    EXPECT_EQ(check(true), UpToDate);
}

// Answers of checks asked while the route holds its reply.
struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    // One list per caller, so a caller answered twice shows up as two elements instead of
    // overwriting its first answer.
    std::vector<std::vector<MVUpdateStatus>> byCaller;

    explicit Answers(size_t callers) : byCaller(callers) {}
    std::function<void(MVUpdateStatus)> done(size_t caller) {
        return [this, caller](MVUpdateStatus status) {
            std::lock_guard<std::mutex> guard(lock);
            byCaller[caller].push_back(status);
            changed.notify_all();
        };
    }
    // Takes no lock of its own; the caller must hold `lock`, as the predicate in waitFor does.
    size_t answered() {
        size_t n = 0;
        for (const auto& a : byCaller) n += a.size();
        return n;
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return answered() >= count; });
    }
};

// The automatic check, the about window and the page ask at once: one
// request goes out, and each caller gets the shared answer once, decided
// for it (the offer is not forced, so only those the user asked for see it).
TEST(MVUpdateManagerTest, ChecksAskedWhileOneRunsJoinIt) {
    Service& s = service();
    s.offer(s.peer.baseUrl() + "/installer/p.bin", false, "");
    // The route counts arrivals over the whole process, so the test compares with this starting
    // value.
    const size_t before = s.route.arrivals();
    // The reply must be held before the first call; otherwise a quick answer could end that check
    // before the others join it.
    s.route.holdUntilReleased();
    const bool userInitiated[] = {false, true, true};
    Answers answers(3);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < 3; ++i)
        callers.emplace_back(
            [&, i] { manager().checkForUpdateAndInstaller(userInitiated[i], answers.done(i)); });
    // Once the threads have ended, all three calls have returned while the reply is still held, so
    // all three wait on the same check.
    for (std::thread& t : callers) t.join();
    ASSERT_TRUE(s.route.waitForArrivals(before + 1, 30000));
    s.route.release();
    ASSERT_TRUE(answers.waitFor(3));
    // A check asked after the answer makes a request of its own.
    EXPECT_EQ(check(true), UpdateAvailable);
    // One request for the three joined checks and one for the later check.
    EXPECT_EQ(s.route.arrivals(), before + 2);
    std::lock_guard<std::mutex> guard(answers.lock);
    EXPECT_EQ(answers.byCaller[0], std::vector<MVUpdateStatus>{UpToDate});
    EXPECT_EQ(answers.byCaller[1], std::vector<MVUpdateStatus>{UpdateAvailable});
    EXPECT_EQ(answers.byCaller[2], std::vector<MVUpdateStatus>{UpdateAvailable});
    EXPECT_EQ(manager().getNewFeatures(), "faster");
}

// Callers beyond the bound do not queue behind a check that hangs: they are
// answered at once, as for a failed check, and the others when it ends.
TEST(MVUpdateManagerTest, CallersBeyondTheBoundAreAnsweredAtOnce) {
    Service& s = service();
    s.offer(s.peer.baseUrl() + "/installer/p.bin", true, "");
    const size_t before = s.route.arrivals();
    s.route.holdUntilReleased();
    const size_t bound = MVUpdateManager::kMaxJoinedChecks;
    Answers answers(bound + 1);
    // Makes 33 calls for the bound of 32. They come from one thread in order, so the refused
    // caller is known to be the last, index 32.
    for (size_t i = 0; i <= bound; ++i) manager().checkForUpdateAndInstaller(true, answers.done(i));
    ASSERT_TRUE(answers.waitFor(1));
    {
        std::lock_guard<std::mutex> guard(answers.lock);
        EXPECT_EQ(answers.byCaller[bound], std::vector<MVUpdateStatus>{UpToDate});
        // The route still holds its reply, so the single answer so far must be the refused
        // caller's; the other 32 are still waiting.
        EXPECT_EQ(answers.answered(), 1u);
    }
    ASSERT_TRUE(s.route.waitForArrivals(before + 1, 30000));
    s.route.release();
    ASSERT_TRUE(answers.waitFor(bound + 1));
    // The refused caller did not send a request of its own either.
    EXPECT_EQ(s.route.arrivals(), before + 1);
    std::lock_guard<std::mutex> guard(answers.lock);
    for (size_t i = 0; i < bound; ++i)
        EXPECT_EQ(answers.byCaller[i], std::vector<MVUpdateStatus>{UpdateAvailable});
}

TEST(MVUpdateManagerTest, DigestTable) {
    Service& s = service();
    const std::string body(5000, 'z');
    s.peer.setReply("/installer/p.bin", http_peer::Reply(200, body, "application/octet-stream"));
    std::string md5 = Common::MVCrypto::MD5(body);  // upper case
    std::string lower = md5;
    // The detour through unsigned char matters because tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string digest;
        int result;
    } cases[] = {
        {"upper", md5, 0},
        {"lower", lower, 0},
        {"none", "", 0},
        {"wrong", std::string(32, 'a'), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.offer(s.peer.baseUrl() + "/installer/p.bin", true, c.digest);
        // The check hands the manager this round's digest, so it has to succeed before the
        // download starts.
        ASSERT_EQ(check(true), UpdateAvailable);
        Downloads d;
        manager().downloadPacakge(nullptr, d.finished());
        ASSERT_TRUE(d.waitFor(1));
        EXPECT_EQ(d.results, std::vector<int>{c.result});
        const std::string path = manager().getPackagePath();
        // The file stays only when the download was accepted. The wrong digest comes after three
        // accepted rounds, so a package left over from one of them would be noticed as well.
        EXPECT_EQ(std::filesystem::exists(path), c.result == 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(manager().getPackageFolder().c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be exactly owner-only access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(std::filesystem::path(manager().getPackagePath()).parent_path().string(),
              manager().getPackageFolder());
}

// The stalled peer sends half the body and holds the rest until the test
// releases it, so the cancel lands during the download on any machine.
TEST(MVUpdateManagerTest, CancelAndASecondDownloadEachFinishOnce) {
    Service& s = service();
    constexpr size_t kTotal = 300000;
    // 196608 of the 300000 announced bytes, so the client still waits for 103392 and cannot take
    // the download as complete.
    constexpr size_t kFirst = 3 * 65536;
    // The handler refers to these three by reference, so they are declared before the server and
    // outlive it.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    test_support::HostileHttpServer stalled([&](int fd, const std::string&,
                                                test_support::HostileHttpServer& server) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n";
        const std::string first = head + std::string(kFirst, 'a');
        test_support::writeAll(fd, reinterpret_cast<const uint8_t*>(first.data()), first.size());
        {
            std::unique_lock<std::mutex> guard(lock);
            // The predicate is tested before sleeping, so a release set earlier is not lost.
            changed.wait(guard, [&] { return release || server.stopping(); });
        }
        // A cancelled client may stop reading yet keep its socket until its
        // engine goes; the rest must not block this one-connection server
        // (and with it the next round's request) on a full socket.
        const timeval sendLimit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        const std::string rest(kTotal - kFirst, 'a');
        test_support::writeAll(fd, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
        test_support::HostileHttpServer::waitForClose(fd, server);
    });
    ASSERT_TRUE(stalled.started());
    s.offer(stalled.baseUrl() + "/installer/p.bin", true, "");
    ASSERT_EQ(check(true), UpdateAvailable);

    // The first round stops the running download with cancelDownload, the second by starting
    // another one. `release` is reset each time because the handler waits on it again.
    for (bool viaSecondDownload : {false, true}) {
        SCOPED_TRACE(viaSecondDownload ? "second download" : "cancelDownload");
        {
            std::lock_guard<std::mutex> guard(lock);
            release = false;
        }
        const int before = stalled.requests();
        Downloads first;
        manager().downloadPacakge(nullptr, first.finished());
        // Without this wait the cancel could come before the request was sent and would not test a
        // download under way.
        ASSERT_TRUE(stalled.waitForRequests(before + 1));
        Downloads second;
        if (viaSecondDownload) {
            s.peer.setReply("/installer/p.bin", http_peer::Reply(200, "small", "application/octet-stream"));
            s.offer(s.peer.baseUrl() + "/installer/p.bin", true, "");
            // This check runs while the first download is stalled, and gives the manager the
            // address of the small package for the second one.
            ASSERT_EQ(check(true), UpdateAvailable);
            manager().downloadPacakge(nullptr, second.finished());
        } else {
            manager().cancelDownload();
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            // The rest of the body is released only after the cancel was asked for, so the first
            // download cannot succeed by being quicker.
            release = true;
        }
        changed.notify_all();
        ASSERT_TRUE(first.waitFor(1));
        if (viaSecondDownload) {
            ASSERT_TRUE(second.waitFor(1));
            EXPECT_EQ(second.results, std::vector<int>{0});
            std::ifstream in(manager().getPackagePath(), std::ios::binary);
            // The extra parentheses around the first argument keep this from being parsed as a
            // function declaration.
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The second result alone would not show whether bytes of the cancelled body ended up
            // in the file; exactly these five characters do.
            EXPECT_EQ(content, "small");
        }
        std::lock_guard<std::mutex> guard(first.lock);
        ASSERT_EQ(first.results.size(), 1u);
        // Only non-zero is required, since the engine chooses the code for a cancelled download.
        EXPECT_NE(first.results[0], 0);
        // Points the manager back at the stalled server, which the next round's first download
        // needs.
        s.offer(stalled.baseUrl() + "/installer/p.bin", true, "");
        ASSERT_EQ(check(true), UpdateAvailable);
    }
    stalled.stop();
}

#if MORVA_DCHECK_IS_ON
// The update window and the update run call these on the main thread; the
// download's and the check's callbacks run on workers and must post there
// rather than call in. A call from a worker stops a debug build.
TEST(MVBaseThreadRuleDeathTest, MainThreadCallsFromAWorkerStop) {
    // In this style the child process runs the test binary again from the start instead of going
    // on from a bare fork, which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MVSdkManager& sdk = MVSingletonBase<MVSdkManager>::getInstance();
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* rule;
    } cases[] = {
        {"the update manager's cancel", [] { manager().cancelDownload(); }, "cancelDownload.*m_mainThread"},
        {"the update manager's package path", [] { manager().getPackagePath(); },
         "getPackagePath.*m_mainThread"},
        {"an analytics report", [&sdk] { sdk.reportUpdateEvent(7); }, "reportUpdateEvent.*m_mainThread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this call the worker would be the first to use the checker, become its main
        // thread and pass. The child repeats it on its way to the failing call, so the binding
        // holds there too.
        c.call();  // the main thread, bound by its first call
        EXPECT_DEATH(std::thread(c.call).join(), c.rule);
    }
}
#endif

}  // namespace
}  // namespace Base
}  // namespace MORVA
