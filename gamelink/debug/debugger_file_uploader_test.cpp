// The dump uploader against the upload service's endpoint on a local HTTP
// peer, directly and through local HTTP proxies.

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gamelink/debug/debug_test_support.h"
#include "gamelink/debug/debugger_file_uploader_impl.h"
#include "outside/configvault/storage.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/http/upload_endpoint.h"
#include "tests/peers/http_proxy/http_proxy_peer.h"
#include "tests/support/tls_test_support.h"

namespace cg::client::debug {
namespace {

using testing::TempDir;

// A ceiling, not a delay: the waits that use it end as soon as their condition holds, so its size
// costs time only when something goes wrong.
constexpr int kWaitMs = 30000;
// Given both to the uploader's options and to the endpoint that checks the signature, so the two
// sides must use the same pair. They have the service's lengths, 10 and 7 characters, but differ
// from the defaults, so an uploader that ignored its options would sign differently.
const char kPrefix[] = "Test#Pref0";
const char kSalt[] = "salt!07";

// The arguments of one reportCommon call. The code is 0 for an accepted upload, the service's own
// code for a refusal, and -2, -3 or -4 when no usable answer came.
struct Outcome {
    int id;
    int code;
    std::string data;
    std::string ext;
};

// Holds strings rather than the callback's char pointers, because the tests read it long after the
// call has returned.
struct DebugInfo {
    std::string gameId, thread, fileName, fileHash;
};

// What the uploader reported.
struct Reports {
    // The callbacks can run on the uploader's thread and so append under this lock. The tests read
    // the vectors without it, which is allowed only after deactivate() has returned.
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<DebugInfo> debugInfos;
    std::vector<std::string> errors;  // "sub/code/subCode text"

    // The callbacks keep a pointer to this object, so it must outlive every uploader built from
    // these options. Installing another Reports on the same options replaces all three callbacks,
    // and this one then receives nothing more from uploaders built later.
    void install(UploaderOptions& options) {
        options.reportCommon = [this](int id, int code, const std::string& data, const std::string& ext) {
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.push_back({id, code, data, ext});
        };
        options.reportDebugInfo = [this](const char* g, const char* t, const char* f, const char* h) {
            std::lock_guard<std::mutex> lock(mutex);
            debugInfos.push_back({g, t, f, h});
        };
        options.reportError = [this](int sub, int code, int subCode, const char* text) {
            std::lock_guard<std::mutex> lock(mutex);
            // Flattened to one string so a test can compare the whole list at once: 7, 60601 and 0
            // become "7/60601/0 " followed by the text.
            errors.push_back(std::to_string(sub) + "/" + std::to_string(code) + "/" +
                             std::to_string(subCode) + " " + text);
        };
    }
};

// Binary mode and writing by the string's length keep NUL bytes intact. The stream closes on
// return, so a caller can read or age the file right away.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Entry names and contents of a zip archive's bytes.
std::map<std::string, std::string> unzipBytes(const std::string& bytes, const TempDir& scratch) {
    // The archive goes through a file because unzOpen takes a path. The name is fixed, so a second
    // call with the same scratch folder overwrites the first copy.
    const std::string path = scratch / "readback.zip";
    writeFile(path, bytes);
    std::map<std::string, std::string> entries;
    unzFile zip = unzOpen(path.c_str());
    // Bytes that are no zip give an empty map, which then fails the caller's comparison instead of
    // crashing here.
    if (!zip) return entries;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        // minizip terminates the name only when it is shorter than the buffer, so entry names in
        // these tests must stay below 512 characters.
        char name[512];
        unz_file_info info;
        unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        std::string content;
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char chunk[4096];
            // Zero means the end of the entry and a negative value an error. Both end the loop, so
            // a damaged entry shows up as content that is too short.
            int n;
            while ((n = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0) content.append(chunk, n);
            unzCloseCurrentFile(zip);
        }
        // Folder entries such as "sub/" are kept too, with empty content, so the comparison also
        // covers the folder structure of the archive.
        entries[name] = content;
    }
    unzClose(zip);
    return entries;
}

// Each test gets its own peer, endpoint and temporary folder, with options that point the uploader
// at them. Tests adjust the options first and then build the uploader, since the uploader works
// from its own copy.
class Uploader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.start());
        options.url = peer.baseUrl() + kUploadPath;
        options.signPrefix = kPrefix;
        options.signSalt = kSalt;
        // A single try makes the numbers of uploads and reports exact. The tests about retrying
        // raise it and shorten or lengthen retryDelay.
        options.attempts = 1;
        // No dump root means no clean-up by age or size, so a folder that disappears was deleted
        // because its upload was accepted.
        options.dumpRoot = "";
        reports.install(options);
        // The trailing slash matters, because paths below it are made by plain concatenation, as
        // in dmp + "u42_t7.zip".
        dmp = root.path() + "/dmp/";
        ASSERT_EQ(::mkdir(dmp.c_str(), 0700), 0);
    }

    // A dump folder in dmp/ with two files, one in a subfolder.
    std::string makeDump(const std::string& stamp) {
        const std::string dir = dmp + stamp + "/";
        ::mkdir(dir.c_str(), 0700);
        ::mkdir((dir + "sub").c_str(), 0700);
        // The explicit length of 9 (3 + 1 + 5) keeps the NUL and what follows it; without it the
        // string would end after "env". The test thus notices contents handled as C strings.
        writeFile(dir + "env.morvadmp", std::string("env\0bytes", 9));
        // 5000 bytes are more than the 4096-byte chunk of unzipBytes, so reading back takes
        // several rounds. With the 9 bytes above, a dump holds 5009 bytes, which the size limit
        // test builds on.
        writeFile(dir + "sub/x.morvadmp", std::string(5000, 'x'));
        return dir;
    }

    // Queues one job and lets a fresh uploader work it to the end.
    void runOne(const std::string& dir, const char* user = "u42", const char* thread = "t7") {
        // The options are copied here, so whatever a test changes must be set before this call.
        DebuggerFileUploaderImpl uploader(options);
        // A failed ASSERT leaves only this helper, not the calling test. Queuing before activate()
        // means the job is already waiting when the work starts.
        ASSERT_TRUE(uploader.upload(dir.c_str(), user, "g9", "p1", thread));
        uploader.activate();
        // Returns only after the queued job was tried, so callers can check folders and reports at
        // once.
        uploader.deactivate();
    }

    http_peer::HttpPeer peer;
    // Built on peer, so it has to be declared after it: members are constructed in this order and
    // destroyed in reverse.
    http_peer::UploadEndpoint endpoint{peer, kPrefix, kSalt};
    UploaderOptions options;
    Reports reports;
    TempDir root;
    std::string dmp;
};

// Follows one dump through the whole path: zipped, signed, posted as a form, accepted, removed
// from disk and reported through both reporters. The file name is the user id and thread id joined
// by an underscore, here "u42_t7".
TEST_F(Uploader, AnAcceptedUploadDeletesTheZipAndFolderAndReportsIt) {
    const std::string dir = makeDump("2026-12-15_18-00-00_000");
    runOne(dir);

    const std::vector<http_peer::Upload> uploads = endpoint.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].passed) << uploads[0].reason;
    const http_peer::Request& r = uploads[0].request;
    EXPECT_EQ(r.part("file")->filename, "u42_t7.zip");
    EXPECT_EQ(r.part("module")->content, "framedetail");
    EXPECT_EQ(r.part("filename")->content, "u42_t7");
    EXPECT_EQ(r.part("process_id")->content, "p1");
    EXPECT_EQ(r.part("thread_id")->content, "t7");
    EXPECT_EQ(r.part("submit")->content, "upload");
    const std::map<std::string, std::string> entries = unzipBytes(r.part("file")->content, root);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"env.morvadmp", std::string("env\0bytes", 9)},
                                                           {"sub/", ""},
                                                           {"sub/x.morvadmp", std::string(5000, 'x')}}));

    EXPECT_FALSE(testing::exists(dir));
    // The zip is made beside the dump folder, not inside it, so it needs its own check.
    EXPECT_FALSE(testing::exists(dmp + "u42_t7.zip"));
    EXPECT_TRUE(testing::exists(dmp));
    ASSERT_EQ(reports.outcomes.size(), 1u);
    EXPECT_EQ(reports.outcomes[0].id, 21000);
    EXPECT_EQ(reports.outcomes[0].code, 0);
    EXPECT_EQ(reports.outcomes[0].data, "t7");
    EXPECT_EQ(reports.outcomes[0].ext, "u42_t7");
    ASSERT_EQ(reports.debugInfos.size(), 1u);
    EXPECT_EQ(reports.debugInfos[0].gameId, "g9");
    EXPECT_EQ(reports.debugInfos[0].thread, "t7");
    EXPECT_EQ(reports.debugInfos[0].fileName, "u42_t7");
    // The reported hash is the MD5 of the zip exactly as the service received it, so the report
    // can be matched to the stored file.
    EXPECT_EQ(reports.debugInfos[0].fileHash, http_peer::UploadEndpoint::md5Hex(r.part("file")->content));
    EXPECT_TRUE(reports.errors.empty());
}

// A 200 reply holding a JSON object with an integer code yields that code, and data.filename as
// the name, empty when absent. A code of -7 with filename "x" is therefore reported as -7 and "x".
// Other bodies give -4, and an empty body or another status gives -3, both with the local name
// "u42_t7".
TEST_F(Uploader, EachKindOfReplyGivesItsOutcome) {
    struct Case {
        http_peer::Reply reply;
        int outcome;
        std::string reportedName;
        // True only for outcome 0. It decides whether the debug info is reported, whether folder
        // and zip are deleted and whether an error is raised.
        bool accepted;
    } cases[] = {
        {{200, R"({"code":0,"msg":"ok","data":{"filename":"stored/abc.zip"}})"}, 0, "stored/abc.zip", true},
        {{200, R"({"code":0})"}, 0, "", true},
        {{200, R"({"code":5,"msg":"busy"})"}, 5, "", false},
        {{200, R"({"code":-7,"data":{"filename":"x"}})"}, -7, "x", false},
        {{200, R"({"code":"0"})"}, -4, "u42_t7", false},
        {{200, R"({"code":0.5})"}, -4, "u42_t7", false},
        {{200, R"({"msg":"no code"})"}, -4, "u42_t7", false},
        {{200, R"([0])"}, -4, "u42_t7", false},
        {{200, "not json"}, -4, "u42_t7", false},
        {{200, ""}, -3, "u42_t7", false},
        {{500, R"({"code":0})"}, -3, "u42_t7", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body + " status " + std::to_string(c.reply.status));
        endpoint.setAccepted([&c](const http_peer::Request&) { return c.reply; });
        // Refused dumps stay on disk, so each case needs a folder name of its own.
        const std::string dir = makeDump("case-" + std::to_string(n++));
        // A fresh collector for each case keeps the expected counts at one instead of growing with
        // the loop.
        Reports local;
        local.install(options);
        runOne(dir);
        ASSERT_EQ(local.outcomes.size(), 1u);
        EXPECT_EQ(local.outcomes[0].code, c.outcome);
        EXPECT_EQ(local.outcomes[0].ext, c.reportedName);
        EXPECT_EQ(local.debugInfos.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(testing::exists(dir), !c.accepted);
        EXPECT_EQ(testing::exists(dmp + "u42_t7.zip"), !c.accepted);
        EXPECT_EQ(local.errors, c.accepted
                                    ? std::vector<std::string>{}
                                    : std::vector<std::string>{"7/60601/0 failed to upload the file after "
                                                               "tried all proxies"});
    }
}

// The service over TLS as in production: a certificate from an authority
// the system trusts is taken; one from another authority, or for another
// host, fails the transfer before the dump is sent, and the dump stays for
// a later try.
TEST_F(Uploader, DumpsGoOverTlsOnlyToAServiceWithAVerifiedCertificate) {
    const test_support::TlsVerificationTable table("upload.elsewhere.example");
    int n = 0;
    for (const auto& c : table.cases()) {
        SCOPED_TRACE(c.name);
        // The certificate is given when the peer is built, so each case needs its own service and
        // endpoint in place of the fixture's plain ones.
        http_peer::HttpPeer service(c.identity);
        http_peer::UploadEndpoint serviceEndpoint(service, kPrefix, kSalt);
        ASSERT_TRUE(service.start());
        ASSERT_EQ(service.baseUrl().compare(0, 8, "https://"), 0);
        options.url = service.baseUrl() + kUploadPath;
        Reports local;
        local.install(options);
        const std::string dir = makeDump("tls-" + std::to_string(n++));
        runOne(dir);
        EXPECT_GE(service.connections(), 1u);  // the uploader reached it
        ASSERT_EQ(local.outcomes.size(), 1u);
        EXPECT_EQ(testing::exists(dir), !c.accepted);
        if (c.accepted) {
            ASSERT_EQ(serviceEndpoint.uploads().size(), 1u);
            EXPECT_TRUE(serviceEndpoint.uploads()[0].passed) << serviceEndpoint.uploads()[0].reason;
            EXPECT_EQ(local.outcomes[0].code, 0);
            EXPECT_TRUE(local.errors.empty());
        } else {
            // No request at all shows that the connection was dropped during the handshake, before
            // a byte of the dump was sent.
            EXPECT_TRUE(service.requests().empty());
            EXPECT_EQ(local.outcomes[0].code, -2);  // the transfer failed
            EXPECT_EQ(local.errors, std::vector<std::string>{
                                        "7/60601/0 failed to upload the file after tried all proxies"});
        }
    }
}

TEST_F(Uploader, TriesEachProxyOfTheListThenDirect) {
    http_proxy_peer::HttpProxyPeer a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // Code 5 is a refusal, so no path ends the round early and all three are tried: a, b, then
    // direct.
    endpoint.setAccepted([](const http_peer::Request&) { return http_peer::Reply(200, R"({"code":5})"); });
    ::setenv("http_proxy", (a.address() + ";" + b.address()).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // The peer's URL is plain http, so the list comes from http_proxy. The variable is removed
    // only after runOne, as the uploader may ask for the list while working.
    options.proxies = environmentProxies;
    const std::string dir = makeDump("proxied");
    runOne(dir);
    ::unsetenv("http_proxy");

    ASSERT_EQ(endpoint.uploads().size(), 3u);
    for (const auto& u : endpoint.uploads()) EXPECT_TRUE(u.passed) << u.reason;
    // Through a proxy the request arrives in absolute form; direct, not.
    EXPECT_EQ(endpoint.uploads()[0].request.target, options.url);
    EXPECT_EQ(endpoint.uploads()[1].request.target, options.url);
    EXPECT_EQ(endpoint.uploads()[2].request.target, kUploadPath);
    ASSERT_EQ(a.requests().size(), 1u);
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(a.requests()[0].method, "POST");
    EXPECT_EQ(b.requests()[0].target, options.url);
    // Each path reports its own outcome, but the error is raised once, after the last path has
    // failed.
    EXPECT_EQ(reports.outcomes.size(), 3u);
    EXPECT_EQ(reports.errors.size(), 1u);
    EXPECT_TRUE(testing::exists(dir));
}

// A proxy that answers with an error counts as one failed path, and the same attempt goes on with
// the next. Once a path succeeds the rest are skipped: there are two outcomes, no direct upload
// and no error.
TEST_F(Uploader, ARefusingProxyMovesOnToTheNext) {
    http_proxy_peer::HttpProxyPeer refusing, good;
    ASSERT_TRUE(refusing.start());
    ASSERT_TRUE(good.start());
    refusing.setRefuse(true);
    options.proxies = [&](const std::string&) {
        return std::vector<std::string>{refusing.address(), good.address()};
    };
    const std::string dir = makeDump("second-proxy");
    runOne(dir);

    EXPECT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(good.requests().size(), 1u);
    ASSERT_EQ(endpoint.uploads().size(), 1u);
    ASSERT_EQ(reports.outcomes.size(), 2u);
    EXPECT_EQ(reports.outcomes[0].code, -3);  // the proxy's 502
    EXPECT_EQ(reports.outcomes[1].code, 0);
    EXPECT_TRUE(reports.errors.empty());
    EXPECT_FALSE(testing::exists(dir));
}

TEST_F(Uploader, AFailedJobIsTriedAgainLater) {
    std::mutex mutex;
    // Counts the replies across the peer's handler calls, which may come from different threads,
    // hence the lock. The first reply refuses with code 5 and the second accepts.
    int answered = 0;
    endpoint.setAccepted([&](const http_peer::Request& request) {
        std::lock_guard<std::mutex> lock(mutex);
        return ++answered == 1 ? http_peer::Reply(200, R"({"code":5})")
                               : http_peer::Reply(200, R"({"code":0,"data":{"filename":"f"}})");
    });
    options.attempts = 3;
    options.retryDelay = std::chrono::milliseconds(50);
    const std::string dir = makeDump("retried");
    // Not done with runOne, because deactivate() does not wait for a retry that is still to come;
    // the test has to see the second attempt before it stops the uploader.
    DebuggerFileUploaderImpl uploader(options);
    ASSERT_TRUE(uploader.upload(dir.c_str(), "u42", "g9", "p1", "t7"));
    uploader.activate();
    ASSERT_TRUE(peer.waitForRequests(2, kWaitMs, kUploadPath));
    // The reply of the second attempt may still be on its way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (testing::exists(dir) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The folder can vanish before the outcome is reported, so the reports are read only after
    // this call.
    uploader.deactivate();
    EXPECT_FALSE(testing::exists(dir));
    EXPECT_EQ(endpoint.uploads().size(), 2u);
    ASSERT_EQ(reports.outcomes.size(), 2u);
    EXPECT_EQ(reports.outcomes[1].code, 0);
}

TEST_F(Uploader, ASlowServiceIsWaitedForButAStalledOneIsGivenUp) {
    // An answer after 3.5 s still counts: the limit is on connecting and on
    // a stalled transfer, not on the whole upload.
    endpoint.setAccepted([](const http_peer::Request&) {
        // 3.5 s is longer than the 3 s allowed for connecting but well under the 30 s allowed for
        // a stall, so only a limit on the whole upload would break it.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        return http_peer::Reply(200, R"({"code":0,"data":{"filename":"slow"}})");
    });
    const std::string slow = makeDump("slow");
    runOne(slow);
    ASSERT_EQ(reports.outcomes.size(), 1u);
    EXPECT_EQ(reports.outcomes[0].code, 0);
    EXPECT_FALSE(testing::exists(slow));

    // A service that never answers is left after lowSpeedTimeS. The held
    // reply is let go at the end; the peer's thread may wake after this
    // test has returned, so what it waits on is shared, not on the stack.
    struct Hold {
        std::mutex mutex;
        std::condition_variable release;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    // The handler copies the shared pointer, so the mutex and condition live until the last holder
    // is gone. The predicate covers a release that happens before the wait starts, and kWaitMs
    // bounds the wait if none comes.
    endpoint.setAccepted([hold](const http_peer::Request&) {
        std::unique_lock<std::mutex> lock(hold->mutex);
        hold->release.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return hold->released; });
        return http_peer::Reply(200, R"({"code":0})");
    });
    options.lowSpeedTimeS = 1;
    // The fixture's collector already holds the outcome of the slow upload, so the stalled one is
    // counted separately.
    Reports local;
    local.install(options);
    const std::string stalled = makeDump("stalled");
    runOne(stalled);
    {
        // Setting the flag under the lock keeps the handler from checking it, missing the
        // notification and then sleeping on.
        std::lock_guard<std::mutex> lock(hold->mutex);
        hold->released = true;
    }
    hold->release.notify_all();
    ASSERT_EQ(local.outcomes.size(), 1u);
    // The same outcome as a failed TLS handshake: no complete answer arrived. An answer with a bad
    // status would be -3.
    EXPECT_EQ(local.outcomes[0].code, -2);
    EXPECT_TRUE(testing::exists(stalled));
}

// The user and thread ids become part of the zip's file name, so separators and ".." are refused:
// "../u" with "t" would put "../u_t.zip" outside the dump's parent folder. Process and thread ids
// must not be empty, while user and game ids may be empty but not null.
TEST_F(Uploader, RefusesBadJobsAndQueuesNothing) {
    const std::string dir = makeDump("bad");
    struct Case {
        const char* dir;
        const char* user;
        const char* game;
        const char* process;
        const char* thread;
    } cases[] = {
        {"/", "u", "g", "p", "t"},
        {nullptr, "u", "g", "p", "t"},
        {dir.c_str(), "u", "g", "", "t"},
        {dir.c_str(), "u", "g", nullptr, "t"},
        {dir.c_str(), "u", "g", "p", ""},
        {dir.c_str(), "u", "g", "p", nullptr},
        {dir.c_str(), nullptr, "g", "p", "t"},
        {dir.c_str(), "u", nullptr, "p", "t"},
        {dir.c_str(), "../u", "g", "p", "t"},
        {dir.c_str(), "u/v", "g", "p", "t"},
        {dir.c_str(), "u", "g", "p", "..\\t"},
        {dir.c_str(), "u", "g", "p", "a/../../t"},
    };
    DebuggerFileUploaderImpl uploader(options);
    for (const Case& c : cases) {
        EXPECT_FALSE(uploader.upload(c.dir, c.user, c.game, c.process, c.thread))
            << (c.user ? c.user : "null") << " " << (c.thread ? c.thread : "null");
    }
    // Empty user and game ids are allowed.
    EXPECT_TRUE(uploader.upload(dir.c_str(), "", "", "p", "t"));
    uploader.activate();
    uploader.deactivate();
    // Only the last call was accepted, so a single upload proves that the refused ones left
    // nothing in the queue. Its empty user id gives the name "_t".
    EXPECT_EQ(endpoint.uploads().size(), 1u);
    EXPECT_EQ(endpoint.uploads()[0].request.part("filename")->content, "_t");
}

TEST_F(Uploader, DeactivateReturnsAfterEveryQueuedJobWasTried) {
    DebuggerFileUploaderImpl uploader(options);
    std::vector<std::string> dirs;
    for (int i = 0; i < 3; ++i) {
        dirs.push_back(makeDump("queued-" + std::to_string(i)));
        // A thread id for each job gives each its own zip, u_t0.zip to u_t2.zip.
        ASSERT_TRUE(uploader.upload(dirs.back().c_str(), "u", "g", "p", ("t" + std::to_string(i)).c_str()));
    }
    uploader.activate();
    // Called right after activate(), when jobs may not have started yet; stopping must still give
    // each of them its first try.
    uploader.deactivate();
    EXPECT_EQ(endpoint.uploads().size(), 3u);
    for (const std::string& d : dirs) EXPECT_FALSE(testing::exists(d));
}

// Age removes ancient and old_t.zip. Then older, recent and newest hold 3 x 5009 = 15027 bytes,
// over the limit of 12000; dropping older leaves 10018, which fits. The queued dump is kept and
// must not use up this room, or recent would have to go as well.
TEST_F(Uploader, OldAndExcessDumpsAreCappedButQueuedAndNewestOnesStay) {
    options.dumpRoot = dmp;
    options.maxDumpAgeS = 24 * 3600;
    options.maxDumpBytes = 12000;  // room for two dumps of ~5 kB
    // Sets access and modification time back by the given seconds. It must come after the files
    // are written, since creating an entry in a folder renews the folder's modification time.
    // Files inside an aged folder keep their own times.
    auto age = [](const std::string& path, int64_t secondsAgo) {
        timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= secondsAgo;
        times[1] = times[0];
        utimes(path.c_str(), times);
    };
    const std::string ancient = makeDump("ancient");
    age(ancient, 30 * 24 * 3600);
    writeFile(dmp + "old_t.zip", "zip");
    age(dmp + "old_t.zip", 30 * 24 * 3600);
    // As old as the zip above, but neither a folder nor a zip, so the clean-up must leave it
    // alone.
    writeFile(dmp + "notes.txt", "kept: not a dump");
    age(dmp + "notes.txt", 30 * 24 * 3600);
    const std::string older = makeDump("older");
    age(older, 3000);
    const std::string queued = makeDump("queued");
    // The oldest of all and far past the age limit of one day, so only its place in the queue can
    // save it.
    age(queued, 40 * 24 * 3600);
    const std::string recent = makeDump("recent");
    age(recent, 2000);
    const std::string newest = makeDump("newest");
    age(newest, 10);

    endpoint.setAccepted([](const http_peer::Request&) { return http_peer::Reply(500, ""); });
    // With a second attempt still open, the job remains queued after its first failure instead of
    // being given up.
    options.attempts = 2;
    options.retryDelay = std::chrono::hours(1);  // stays queued while the cap runs
    DebuggerFileUploaderImpl uploader(options);
    ASSERT_TRUE(uploader.upload(queued.c_str(), "u", "g", "p", "t"));
    uploader.activate();
    ASSERT_TRUE(peer.waitForRequests(1, kWaitMs, kUploadPath));
    // Returns although the retry is an hour away, so stopping does not wait for delayed attempts.
    uploader.deactivate();

    EXPECT_FALSE(testing::exists(ancient));
    EXPECT_FALSE(testing::exists(dmp + "old_t.zip"));
    EXPECT_TRUE(testing::exists(dmp + "notes.txt"));
    EXPECT_TRUE(testing::exists(queued));
    EXPECT_TRUE(testing::exists(dmp + "u_t.zip"));
    EXPECT_FALSE(testing::exists(older));  // the oldest of what is over the size limit
    EXPECT_TRUE(testing::exists(recent));
    EXPECT_TRUE(testing::exists(newest));
}

TEST(UploaderSettings, SigningTextsAndHostAreSettingsWithDefaults) {
    TempDir dir;
    const std::string ini = dir / "configvault.ini";
    writeFile(ini,
              "[debug]\nupload_host = 127.0.0.1:8443\nupload_sign_prefix = 0123456789\nupload_sign_salt = "
              "abcdefg\n");
    ASSERT_TRUE(sys::config::StorageFactory::load(ini.c_str()));
    UploaderOptions set = defaultUploaderOptions();
    EXPECT_EQ(set.url, "https://127.0.0.1:8443/api/morvagame/upload_to_dapo");
    EXPECT_EQ(set.signPrefix, "0123456789");
    EXPECT_EQ(set.signSalt, "abcdefg");

    // The loaded settings are shared by the whole process. Loading a path that does not exist
    // clears them, so the defaults show again and later tests do not see the values above.
    sys::config::StorageFactory::load((dir / "missing.ini").c_str());
    UploaderOptions defaults = defaultUploaderOptions();
    EXPECT_EQ(defaults.url, std::string("https://") + kUploadHostDefault + kUploadPath);
    EXPECT_EQ(defaults.signPrefix, kUploadSignPrefixDefault);
    EXPECT_EQ(defaults.signSalt, kUploadSignSaltDefault);
    // The service expects texts of exactly these lengths, so a changed default of another size
    // fails here.
    EXPECT_EQ(defaults.signPrefix.size(), 10u);
    EXPECT_EQ(defaults.signSalt.size(), 7u);
    EXPECT_EQ(defaults.connectTimeoutMs, 3000);
}

TEST(UploaderProxies, TheEnvironmentGivesTheProxyList) {
    // The scheme picks the variable, and each ';' or ' ' separates: "a b;;c" gives a, b, an empty
    // entry for direct, and c. A no_proxy name matches the host itself or a parent domain at a
    // dot, so example.com covers up.example.com but not notexample.com. The URL's port is ignored
    // in that match.
    struct Case {
        const char* url;
        const char* httpsProxy;
        const char* httpProxy;
        const char* noProxy;
        std::vector<std::string> expected;
    } cases[] = {
        {"https://up.example.com/x", nullptr, nullptr, nullptr, {}},
        {"https://up.example.com/x", "p1:8080", "other:1", nullptr, {"p1:8080"}},
        {"https://up.example.com/x", "a;b", nullptr, nullptr, {"a", "b"}},
        {"https://up.example.com/x", "a b;;c", nullptr, nullptr, {"a", "b", "", "c"}},
        {"http://up.example.com/x", "a", "h:3128", nullptr, {"h:3128"}},
        {"https://up.example.com/x", "a", nullptr, "example.com", {}},
        {"https://up.example.com/x", "a", nullptr, "other.com, .example.com", {}},
        {"https://up.example.com/x", "a", nullptr, "*", {}},
        {"https://notexample.com/x", "a", nullptr, "example.com", {"a"}},
        {"https://up.example.com:443/x", "a", nullptr, "up.example.com", {}},
    };
    for (const Case& c : cases) {
        // A null value removes the variable, so neither the previous case nor the machine's own
        // settings can leak in. The upper-case names are cleared because they are read as
        // alternatives.
        auto set = [](const char* name, const char* value) {
            if (value) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        };
        set("https_proxy", c.httpsProxy);
        set("HTTPS_PROXY", nullptr);
        set("http_proxy", c.httpProxy);
        set("no_proxy", c.noProxy);
        set("NO_PROXY", nullptr);
        EXPECT_EQ(environmentProxies(c.url), c.expected) << c.url << " " << (c.noProxy ? c.noProxy : "");
    }
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
}

}  // namespace
}  // namespace cg::client::debug
