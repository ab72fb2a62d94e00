/*
 * Exercises GameScheduleHelper against a local fake schedule server and checks both directions:
 * what the helper sends and how it reads what comes back. The fixture writes an INI file that
 * points at the fake, loads it, builds Settings over it and hands the helper a recording report
 * plus two callbacks. Tests then call the schedule() wrapper or the helper itself and compare the
 * requests the server received, the outputs and the recorded reports. The order is fixed: the
 * server must be running before the INI is written, because its base URL goes into the file, and
 * the helper is built last, over the loaded settings. Report and error records are locked, since
 * one test drives the helper from a second thread.
 */
#include "morvacommon/schedule/game_schedule_helper.h"

#include "gamelink/base/version.h"
#include "gamelink/env/info.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/http.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/schedule/fake_schedule_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using schedule_peer::FakeScheduleServer;
using schedule_peer::kInstanceIdPath;
using schedule_peer::kQueueExitPath;
using schedule_peer::kSchedulePath;
using schedule_peer::ReceivedRequest;

// The session key and launch token here differ from the values SetUp puts in the user store, so an
// equality check on a request also shows which source it drew from.
constexpr const char* kSessionKey = "sk-SECRET-3f9a";
constexpr const char* kUserLaunchToken = "user-launch-SECRET-77";
constexpr const char* kLaunchToken = "launch-SECRET-9c1e";
constexpr const char* kUserId = "user-42";
constexpr const char* kGameId = "game-7";

// Gives lower-case hex with two digits per byte, so an MD5 digest of 16 bytes becomes 32
// characters. The tests use it to work out the expected signatures independently of the helper.
std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // The high half of the byte goes first: 0x9c is written as '9' and then 'c'. Swapping
        // these two lines would break every signature comparison.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// Read at run time, so the expected signatures and request id prefixes hold on whichever machine
// runs the tests. credentials() takes the device id from here too, which keeps both sides of a
// comparison equal.
std::string deviceId() { return cg::client::env::InfoFactory::instance()->getDeviceId(); }

// Records what the helper hands to the analytics side.
class RecordingReport : public cg::client::report::IReport {
public:
    // Holds the first three arguments of reportCommon; the fourth is dropped, so no test can
    // assert on it.
    struct Event {
        int id;
        int code;
        std::string data;
    };
    void init(int64_t) override {}
    void setGameId(const std::string&) override {}
    // A later value for the same key replaces the earlier one, so headers() shows the final state
    // and not the sequence of calls.
    void setCommonHeader(const std::string& key, const std::string& value) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_headers[key] = value;
    }
    void report(const std::string&, const std::map<std::string, std::string>&) override {}
    void reportRaw(const std::string&) override {}
    void reportCommon(int id, int code, const std::string& data, const std::string&) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(Event{id, code, data});
    }
    void reportErrorCode(int, int, int, int, const std::string&) override {}
    void reportSysInfo() override {}
    void reportRouterInfo() override {}
    void uninit() override {}

    // Returns a copy made under the lock, so a caller can walk the events while another thread is
    // still reporting.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    std::map<std::string, std::string> headers() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_headers;
    }
    // Empties events and headers together. Table tests call it before a case so that the codes
    // they compare afterwards come from that case alone.
    void clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.clear();
        m_headers.clear();
    }

private:
    // Guards both containers below. It is needed because the cancel test runs the helper on a
    // worker thread while the fixture belongs to the test thread.
    std::mutex m_lock;
    std::vector<Event> m_events;
    std::map<std::string, std::string> m_headers;
};

// One call of the reportError callback, with its arguments kept in the order they came.
struct ReportedError {
    int module, code, subCode;
    std::string message;
};

// A private configuration (schedule API on the fake, overrides as the test
// gives them), the signed-in user's credentials and a helper whose reports are recorded.
class ScheduleClientTest : public ::testing::Test {
protected:
    // The environment variable is set and the server started before configure() runs, since that
    // call writes the server's URL and loads the configuration. A failed assertion here makes
    // gtest skip the test body.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", m_tree.root().c_str(), 1);
        ASSERT_TRUE(m_server.start());
        // Other credentials in the process-wide user store: the requests
        // must sign with the ones they are given.
        cg::client::user_internal::UserInternalFactory::instance()->setUserInfo(
            "", "open-1", "user-store", "sk-store-SECRET", kUserLaunchToken, "", "", "", "", "pay-store", 1);
        configure("");
    }
    // The user store is shared by the whole process, so it is reset here; otherwise the
    // credentials set above would still be there for the next test.
    void TearDown() override {
        m_server.stop();
        cg::client::user_internal::UserInternalFactory::instance()->reset();
    }

    // Replaces the configuration storage (INI text after the schedule API
    // entry) and builds a new Settings and helper over it.
    void configure(const std::string& extraIni) {
        const std::string path = m_tree.path("configvault.ini");
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the load below reads it. extraIni follows an entry of
        // [setting], so text meant for another section has to begin with its own section line.
        std::ofstream(path) << "[setting]\nschedule_api = " << m_server.baseUrl() << "\n" << extraIni;
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
        // The old helper holds a raw pointer to the old Settings, so it is destroyed before the
        // next line replaces them.
        m_helper.reset();
        m_settings = std::make_unique<Settings>();
        ASSERT_TRUE(m_settings->init("Norvane\\Morva", "MorvaCG"));
        ScheduleServices services;
        services.settings = m_settings.get();
        services.report = &m_report;
        // Both callbacks capture the fixture and take the same lock, so m_errors and m_extraInfo
        // may be filled from whichever thread the helper is called on.
        services.reportError = [this](int module, int code, int subCode, const std::string& message) {
            std::lock_guard<std::mutex> lock(m_errorsLock);
            m_errors.push_back(ReportedError{module, code, subCode, message});
        };
        services.addExtraInfo = [this](const std::string& key, const std::string& value) {
            std::lock_guard<std::mutex> lock(m_errorsLock);
            m_extraInfo[key] = value;
        };
        m_helper = std::make_unique<GameScheduleHelper>(services);
    }

    // The answer and errorCode defaults are markers that a test can recognise. An answer still
    // reading "untouched" means the helper wrote nothing there, and an errorCode of 0 must have
    // been written by the call, because it starts at -12345.
    struct Outcome {
        bool ok = false;
        std::string instanceId;
        std::string answer = "untouched";
        int errorCode = -12345;
    };
    // Runs one requestSchedule call and gathers its outputs. An empty queueToken stands for a
    // first attempt outside a queue, and a null cancel means the call cannot be cancelled by the
    // test.
    Outcome schedule(const std::vector<std::string>& zones, const std::string& payChannel = "pc-1",
                     const std::string& queueToken = "", const std::string& gameZoneId = "",
                     const std::string& mbaSig = "", corekit::HttpCancel* cancel = nullptr) {
        Outcome out;
        ScheduleRequest request;
        request.zones = zones;
        request.gameId = kGameId;
        request.gameZoneId = gameZoneId;
        request.mbaSig = mbaSig;
        request.queueToken = queueToken;
        request.credentials = credentials();
        // Has to follow the assignment above, which replaces the whole credentials struct and
        // would put "pay-1" back.
        request.credentials.payChannel = payChannel;
        out.ok = m_helper->requestSchedule(request, out.instanceId, out.answer, out.errorCode, cancel);
        return out;
    }
    // Built from the constants and not from the user store, so a request that picked up the
    // store's token would fail the comparisons.
    static morva::platform::LaunchCredentials credentials() {
        morva::platform::LaunchCredentials c;
        c.sessionKey = kSessionKey;
        c.morvaToken = kLaunchToken;
        c.userId = kUserId;
        c.payChannel = "pay-1";
        c.deviceId = deviceId();
        return c;
    }

    std::vector<ReportedError> errors() {
        std::lock_guard<std::mutex> lock(m_errorsLock);
        return m_errors;
    }
    // Checks the id and data of each event on the way, so a test that compares only the codes also
    // pins those two. An empty result means that nothing was reported.
    std::vector<int> scheduleEventCodes() {
        std::vector<int> codes;
        for (const auto& event : m_report.events()) {
            EXPECT_EQ(event.id, GameScheduleHelper::kScheduleEventId);
            EXPECT_EQ(event.data, kGameId);
            codes.push_back(event.code);
        }
        return codes;
    }
    // With no schedule request received it returns a default one, so the caller's field checks
    // fail in the usual way instead of calling back() on an empty vector.
    ReceivedRequest lastSchedule() {
        const auto requests = m_server.received(kSchedulePath);
        return requests.empty() ? ReceivedRequest() : requests.back();
    }

    // Members are destroyed in reverse order. The tree comes first and so goes last, and the
    // helper follows the settings and the report it points to, so it is gone before either of
    // them.
    const morva::platform::testing::TempTree m_tree;
    test_support::LogCapture m_log;
    FakeScheduleServer m_server;
    RecordingReport m_report;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<GameScheduleHelper> m_helper;
    std::mutex m_errorsLock;
    std::vector<ReportedError> m_errors;
    std::map<std::string, std::string> m_extraInfo;
};

TEST_F(ScheduleClientTest, BodyIsSortedSignedAndCarriesTheDecryptableHeader) {
    // The zones are given out of alphabetical order on purpose: member names in the body must be
    // sorted, but the zone list has to keep the caller's order and arrive as "zone-b,zone-a".
    const Outcome out = schedule({"zone-b", "zone-a"}, "pc-7", "", "gz-1", "mb-sig");
    ASSERT_TRUE(out.ok) << m_log.dump();
    EXPECT_EQ(out.errorCode, 0);
    EXPECT_EQ(out.instanceId, "inst-1");

    const ReceivedRequest body = lastSchedule();
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(body.faults.empty()) << body.faults.front();
    EXPECT_TRUE(std::is_sorted(body.memberOrder.begin(), body.memberOrder.end())) << body.body;
    EXPECT_EQ(body.numbers.at("queueable"), 1);
    EXPECT_EQ(body.text("cgs_zone"), "zone-b,zone-a");
    EXPECT_EQ(body.text("game_zone_id"), "gz-1");
    EXPECT_EQ(body.text("mba_sig"), "mb-sig");
    EXPECT_EQ(body.text("thread_id"), out.instanceId);
    EXPECT_EQ(body.text("session_key"), kSessionKey);
    EXPECT_EQ(body.text("morva_token"), kLaunchToken);  // the request's, not UserInternal's
    EXPECT_EQ(body.text("device_id"), deviceId());
    EXPECT_EQ(body.text("client_type"), "0");
    EXPECT_EQ(body.text("client_version"), version_number_get());
    // The signature is the MD5 of session key, launch token, device id and timestamp joined
    // without separators. The timestamp is taken from the received body, so the test does not
    // depend on the clock.
    EXPECT_EQ(body.text("signature"),
              md5Hex(std::string(kSessionKey) + kLaunchToken + deviceId() + body.text("timestamp")));
    EXPECT_EQ(body.header, "{\"morva-feature-version\":\"2\",\"morva-pay-channel\":\"pc-7\"}");
    // Without a queue token or an override these members must be missing altogether, not sent as
    // empty strings.
    for (const char* absent : {"queue_token", "cgs", "proxy", "gpu"})
        EXPECT_FALSE(body.has(absent)) << absent;
    EXPECT_EQ(scheduleEventCodes(), std::vector<int>{});  // only failures of the request itself report here
}

TEST_F(ScheduleClientTest, EveryRequestAppliesForANewInstanceId) {
    const Outcome first = schedule({"z"});
    // The second call carries a queue token, which shows that going on in a queue does not reuse
    // the earlier instance id.
    const Outcome second = schedule({"z"}, "pc-1", "queue-token-1");
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.instanceId, "inst-1");
    EXPECT_EQ(second.instanceId, "inst-2");
    const auto schedules = m_server.received(kSchedulePath);
    ASSERT_EQ(schedules.size(), 2u);
    EXPECT_EQ(schedules[0].text("thread_id"), "inst-1");
    EXPECT_EQ(schedules[1].text("thread_id"), "inst-2");

    const auto applications = m_server.received(kInstanceIdPath);
    ASSERT_EQ(applications.size(), 2u);
    for (const ReceivedRequest& application : applications) {
        EXPECT_TRUE(application.faults.empty());
        // The request's token, not what the process-wide user store holds.
        EXPECT_EQ(application.text("morva_token"), kLaunchToken);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The id starts with the device id followed by "user-42game-7", and what comes after must
        // make two applications differ, as checked below.
        EXPECT_EQ(application.text("request_id").rfind(deviceId() + kUserId + kGameId, 0), 0u);
    }
    EXPECT_NE(applications[0].text("request_id"), applications[1].text("request_id"));
}

TEST_F(ScheduleClientTest, OverridesApplyOnlyWithoutAQueueToken) {
    const std::string all =
        "[game]\ncgs_ip = 10.9.9.9\nproxy_ip = 10.8.8.8\nproxy_port = 20010\ngpu = gpu-x\n";
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> zones;
        std::string queueToken;
        std::string cgs, proxy, gpu;  // "" = absent
        int queueable;
    } cases[] = {
        {"all overrides", all, {"z1"}, "", "10.9.9.9", "10.8.8.8:20010", "gpu-x", 0},
        {"queue token wins", all, {"z1"}, "queue-token-9", "", "", "", 1},
        {"proxy port 0 ignored", "[game]\nproxy_ip = 10.8.8.8\nproxy_port = 0\n", {"z1"}, "", "", "", "", 1},
        {"proxy alone",
         "[game]\nproxy_ip = 10.8.8.8\nproxy_port = 20010\n",
         {"z1"},
         "",
         "",
         "10.8.8.8:20010",
         "",
         0},
        {"gpu alone keeps queueing", "[game]\ngpu = gpu-x\n", {"z1"}, "", "", "", "gpu-x", 1},
        {"no zones", "", {}, "", "", "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and helper are rebuilt for each case, so an override from the previous case
        // cannot carry over. The server keeps running, which is why only the newest request is
        // examined.
        configure(c.ini);
        ASSERT_TRUE(schedule(c.zones, "pc-1", c.queueToken).ok);
        const ReceivedRequest body = lastSchedule();
        EXPECT_TRUE(body.faults.empty());
        EXPECT_EQ(body.text("cgs"), c.cgs);
        // text() gives "" for a missing member as well, so has() is needed to tell a member that
        // was left out from one sent empty.
        EXPECT_EQ(body.has("cgs"), !c.cgs.empty());
        EXPECT_EQ(body.text("proxy"), c.proxy);
        EXPECT_EQ(body.has("proxy"), !c.proxy.empty());
        EXPECT_EQ(body.text("gpu"), c.gpu);
        EXPECT_EQ(body.has("gpu"), !c.gpu.empty());
        EXPECT_EQ(body.text("queue_token"), c.queueToken);
        EXPECT_EQ(body.numbers.at("queueable"), c.queueable);
        // Unlike the overrides, cgs_zone is sent even when there are no zones, with an empty
        // string as its value.
        EXPECT_EQ(body.has("cgs_zone"), true);
        if (c.zones.empty()) {
            EXPECT_EQ(body.text("cgs_zone"), "");
        }
    }
}

TEST_F(ScheduleClientTest, AHeaderOverTheLimitSendsNothing) {
    const size_t emptyHeader =
        std::string("{\"morva-feature-version\":\"2\",\"morva-pay-channel\":\"\"}").size();
    // The header with an empty pay channel takes 52 bytes, and each 'p' adds exactly one because
    // it needs no JSON escaping. What remains up to the limit is therefore the longest channel
    // that still fits. The limit is inclusive: this length is sent and one byte more is refused.
    const size_t longest = GameScheduleHelper::kMaxClientHeaderBytes - emptyHeader;
    struct Case {
        size_t payChannelBytes;
        bool sent;
    } cases[] = {{longest, true}, {longest + 1, false}, {800, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payChannelBytes);
        m_report.clear();
        // Counts both paths together. A request that is sent adds two, the instance id application
        // and the schedule itself. A refused one adds none, so the header size has to be settled
        // before an instance id is applied for.
        const size_t before = m_server.arrived(kInstanceIdPath) + m_server.arrived(kSchedulePath);
        const Outcome out = schedule({"z"}, std::string(c.payChannelBytes, 'p'));
        EXPECT_EQ(out.ok, c.sent);
        const size_t after = m_server.arrived(kInstanceIdPath) + m_server.arrived(kSchedulePath);
        if (c.sent) {
            EXPECT_EQ(after, before + 2);
            EXPECT_TRUE(lastSchedule().faults.empty());
            EXPECT_EQ(lastSchedule().header.size(), GameScheduleHelper::kMaxClientHeaderBytes);
        } else {
            EXPECT_EQ(after, before);
            // A refusal before sending returns false with error code 0, whereas a failed HTTP
            // exchange puts its status there. Callers must therefore look at the return value and
            // not at the code alone.
            EXPECT_EQ(out.errorCode, 0);
            EXPECT_EQ(out.instanceId, "");
            EXPECT_EQ(out.answer, "untouched");
            EXPECT_EQ(scheduleEventCodes(), std::vector<int>{cg::client::player::kScheduleRequestFailed});
            EXPECT_TRUE(m_log.has("request not sent"));
        }
    }
}

TEST_F(ScheduleClientTest, AnswerTable) {
    using namespace cg::client::player;
    // Kept in a local that outlives the table, because one case stores its c_str() pointer.
    const std::string fullAllocation = schedule_peer::allocationReply(schedule_peer::Allocation()).body;
    // The code may be a number or a string of decimal digits, so "5" counts as 5. "x", "-1", 1.5
    // and 99999999999, which does not fit a 32-bit int, are malformed. A missing message is
    // malformed too, even when the code is 0. A nonzero code is a refusal with that code as
    // subCode, and code 0 without allocate_result is a refusal with subCode 0.
    struct Case {
        const char* answer;
        bool ok;
        int code, subCode;                  // on failure
        std::map<int, std::string> fields;  // on success: keys checked
    } cases[] = {
        {"not json", false, kScheduleBadAnswer, 0, {}},
        {"[1,2]", false, kScheduleBadAnswer, 0, {}},
        {R"({"code":0})", false, kScheduleAnswerMalformed, 0, {}},
        {R"({"message":"m"})", false, kScheduleAnswerMalformed, 0, {}},
        {R"({"code":5,"message":"busy"})", false, kScheduleRefused, 5, {}},
        {R"({"code":"5","message":"busy","allocate_result":{}})", false, kScheduleRefused, 5, {}},
        {R"({"code":"x","message":"m","allocate_result":{}})", false, kScheduleAnswerMalformed, 0, {}},
        {R"({"code":1.5,"message":"m","allocate_result":{}})", false, kScheduleAnswerMalformed, 0, {}},
        {R"({"code":"-1","message":"m","allocate_result":{}})", false, kScheduleAnswerMalformed, 0, {}},
        {R"({"code":"99999999999","message":"m","allocate_result":{}})",
         false,
         kScheduleAnswerMalformed,
         0,
         {}},
        {R"({"code":0,"message":"m"})", false, kScheduleRefused, 0, {}},
        {R"({"code":0,"message":"m","allocate_result":"text"})",
         true,
         0,
         0,
         {{ZONE, ""},
          {PROXY_IP, ""},
          {PROXY_PORT, ""},
          {CGS_IP, ""},
          {CPUS, ""},
          {GPUS, ""},
          {QUEUE_TOKEN, ""},
          {QUEUE_INDEX, "0"},
          {PROXY_VERSION, ""},
          {CGS_VERSION, ""},
          {GPU_DRIVER_VERSION, ""},
          {RES_TOKEN, ""}}},
        {R"({"code":"0","message":"m","allocate_result":{"proxy":"1.2.3.4:20008"}})",
         true,
         0,
         0,
         {{PROXY_IP, "1.2.3.4"}, {PROXY_PORT, "20008"}}},
        {R"({"code":0,"message":"m","allocate_result":{"proxy":"1.2.3.4"}})",
         false,
         kScheduleBadAnswer,
         0,
         {}},
        {R"({"code":0,"message":"m","allocate_result":{"proxy":"1.2.3.4:0"}})",
         false,
         kScheduleBadAnswer,
         0,
         {}},
        {R"({"code":0,"message":"m","allocate_result":{"proxy":"a:1:2"}})", false, kScheduleBadAnswer, 0, {}},
        {R"({"code":0,"message":"m","allocate_result":{"resources":[{"name":"cpu","value":"c1"},)"
         R"({"name":"gpu","value":"g1"},{"name":"mem","value":"m"},{"name":"cpu","value":"c2"}]}})",
         true,
         0,
         0,
         {{CPUS, "c2"}, {GPUS, "g1"}}},
        {R"({"code":0,"message":"m","allocate_result":{"token":"qt","index":3}})",
         true,
         0,
         0,
         {{QUEUE_TOKEN, "qt"}, {QUEUE_INDEX, "3"}}},
        {fullAllocation.c_str(),
         true,
         0,
         0,
         {{ZONE, "zone-1"},
          {PROXY_IP, "10.0.0.5"},
          {PROXY_PORT, "20008"},
          {CGS_IP, "10.0.1.9"},
          {CPUS, "i7-12700"},
          {GPUS, "rtx-3060"},
          {QUEUE_TOKEN, ""},
          {QUEUE_INDEX, "0"},
          {PROXY_VERSION, "2.1.0"},
          {CGS_VERSION, "3.4.1"},
          {GPU_DRIVER_VERSION, "531.79"},
          {RES_TOKEN, "res-token-1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        m_report.clear();
        int code = 0, subCode = 0;
        std::string message;
        // Starts empty for each case, so the emptiness check on failure shows that a rejected
        // answer leaves no partial fields behind.
        ScheduleResult result;
        EXPECT_EQ(m_helper->parseScheduleResult(kGameId, c.answer, code, subCode, message, result), c.ok);
        if (c.ok) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(message, "");
            // On success each key is present, blank or not, so callers can read a field without
            // first testing whether the answer held it.
            EXPECT_EQ(result.size(), static_cast<size_t>(kScheduleResultKeyCount));
            for (const auto& field : c.fields) EXPECT_EQ(result[field.first], field.second) << field.first;
        } else {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(subCode, c.subCode);
            EXPECT_FALSE(message.empty());
            EXPECT_TRUE(result.empty());
        }
        // Each parse reports exactly one event: 0 for an accepted answer, otherwise the same code
        // that was returned.
        EXPECT_EQ(scheduleEventCodes(), std::vector<int>{c.ok ? 0 : c.code});
    }
}

TEST_F(ScheduleClientTest, ServerFieldsReachTheReportHeader) {
    int code = 0, subCode = 0;
    std::string message;
    ScheduleResult result;
    // Parsing alone fills the headers; no request is sent in this test.
    ASSERT_TRUE(m_helper->parseScheduleResult(
        kGameId, schedule_peer::allocationReply(schedule_peer::Allocation()).body, code, subCode, message,
        result));
    const std::map<std::string, std::string> expected = {{"morva_proxy_ip", "10.0.0.5"},
                                                         {"morva_proxy_ver", "2.1.0"},
                                                         {"morva_cgs_ip", "10.0.1.9"},
                                                         {"morva_cgs_ver", "3.4.1"},
                                                         {"morva_gpu_drv_ver", "531.79"}};
    // Whole maps are compared, so an additional key would fail as well as a missing one. The same
    // five pairs must reach both the report's common headers and the addExtraInfo callback.
    EXPECT_EQ(m_report.headers(), expected);
    EXPECT_EQ(m_extraInfo, expected);
}

TEST_F(ScheduleClientTest, QueueRoundsThenAnAllocation) {
    // Two queue answers come first, then the allocation. Round 0 sends no token and reads index
    // "2", round 1 sends the token it was given and reads "1", and round 2 gets an answer that
    // ends the loop. That makes three requests; the bound of four only keeps a queue that never
    // ends from looping forever.
    m_server.queueThenAllocate(2);
    std::string queueToken;
    std::vector<std::string> indexes;
    ScheduleResult result;
    for (int round = 0; round < 4; ++round) {
        const Outcome out = schedule({"z"}, "pc-1", queueToken);
        ASSERT_TRUE(out.ok);
        int code = 0, subCode = 0;
        std::string message;
        result.clear();
        ASSERT_TRUE(m_helper->parseScheduleResult(kGameId, out.answer, code, subCode, message, result));
        // Compared before queueToken is replaced below, so this is the token the round really
        // sent.
        EXPECT_EQ(lastSchedule().text("queue_token"), queueToken);
        // Either sign ends the waiting: no token to go on with, or a queue index of "0".
        if (result[QUEUE_TOKEN].empty() || result[QUEUE_INDEX] == "0") break;
        indexes.push_back(result[QUEUE_INDEX]);
        queueToken = result[QUEUE_TOKEN];
    }
    EXPECT_EQ(indexes, (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(result[PROXY_IP], "10.0.0.5");
    EXPECT_EQ(m_server.received(kSchedulePath).size(), 3u);
}

TEST_F(ScheduleClientTest, InstanceIdFailuresAreReportedAndTheScheduleGoesOn) {
    using namespace cg::client::player;
    // subCode depends on where the application failed. A bad HTTP status is passed on as it is
    // (500), a refusal passes on the server's own code and message (3, "no capacity"), and an
    // answer that cannot be parsed gives 0.
    struct Case {
        http_peer::Reply reply;
        int code, subCode;
        std::string message;  // "" = not checked
    } cases[] = {
        {http_peer::Reply(500, "oops"), kInstanceIdRequestFailed, 500, "request instance id failed."},
        {schedule_peer::errorReply(3, "no capacity"), kInstanceIdAnswerBad, 3, "no capacity"},
        {http_peer::Reply(200, R"({"code":"x","message":"m","instance_id":"i"})"), kInstanceIdAnswerBad, 0,
         "parse instance id response failed."},
        {http_peer::Reply(200, "no json"), kInstanceIdAnswerBad, 0, "parse instance id response failed."},
        {http_peer::Reply(200, R"({"code":0,"instance_id":"i"})"), kInstanceIdAnswerBad, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        m_errors.clear();
        m_server.setInstanceIdReply(c.reply);
        const Outcome out = schedule({"z"});
        // Failing to get an instance id does not stop the schedule request. It goes out with
        // thread_id present but empty, and the failure shows up only through reportError.
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.instanceId, "");
        EXPECT_EQ(lastSchedule().text("thread_id"), "");
        EXPECT_TRUE(lastSchedule().has("thread_id"));
        const auto reported = errors();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].module, kModuleLaunch);
        EXPECT_EQ(reported[0].code, c.code);
        EXPECT_EQ(reported[0].subCode, c.subCode);
        if (!c.message.empty()) {
            EXPECT_EQ(reported[0].message, c.message);
        }
    }
    // A decimal-digit code counts: "0" is success.
    m_errors.clear();
    m_server.setInstanceIdReply(
        http_peer::Reply(200, R"({"code":"0","message":"ok","instance_id":"inst-s"})"));
    EXPECT_EQ(schedule({"z"}).instanceId, "inst-s");
    EXPECT_TRUE(errors().empty());
}

TEST_F(ScheduleClientTest, AFailedScheduleRequestKeepsTheAnswerAndReports50801) {
    // Only the schedule reply is scripted to fail, so the instance id step still gets through and
    // the 503 must come from the second request.
    m_server.scriptSchedule({http_peer::Reply(503, "down")});
    const Outcome out = schedule({"z"});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.errorCode, 503);
    EXPECT_EQ(out.answer, "untouched");
    EXPECT_EQ(scheduleEventCodes(), std::vector<int>{cg::client::player::kScheduleRequestFailed});
}

TEST_F(ScheduleClientTest, QueueExitIsSignedAndItsFailureReported) {
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int errorCode = -1;
    EXPECT_TRUE(m_helper->requestCancelQueue(credentials(), "zone-3", kGameId, "queue-token-5", errorCode));
    EXPECT_EQ(errorCode, 0);
    const auto exits = m_server.received(kQueueExitPath);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(exits[0].faults.empty()) << exits[0].body;
    EXPECT_TRUE(std::is_sorted(exits[0].memberOrder.begin(), exits[0].memberOrder.end()));
    EXPECT_EQ(exits[0].text("cgs_zone"), "zone-3");
    EXPECT_EQ(exits[0].text("queue_token"), "queue-token-5");
    EXPECT_EQ(exits[0].text("session_key"), kSessionKey);
    // The queue exit signature leaves out the launch token: session key, device id and timestamp
    // only, unlike the one on a schedule request.
    EXPECT_EQ(exits[0].text("signature"),
              md5Hex(std::string(kSessionKey) + deviceId() + exits[0].text("timestamp")));
    EXPECT_TRUE(errors().empty());

    // No error was recorded up to here, as just checked, so the single entry found below belongs
    // to this second call. Its subCode is the HTTP status.
    m_server.setQueueExitReply(http_peer::Reply(500, ""));
    EXPECT_FALSE(m_helper->requestCancelQueue(credentials(), "zone-3", kGameId, "queue-token-5", errorCode));
    EXPECT_EQ(errorCode, 500);
    const auto reported = errors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].module, cg::client::player::kModuleLaunch);
    EXPECT_EQ(reported[0].code, cg::client::player::kScheduleQueueExitFailed);
    EXPECT_EQ(reported[0].subCode, 500);
}

TEST_F(ScheduleClientTest, ACancelAbandonsAStalledRequestAndSendsNoLaterOne) {
    m_server.stall(kSchedulePath);
    corekit::HttpCancel cancel;
    // Written by the worker and read only after join(), so it needs no lock.
    Outcome out;
    std::thread worker([&] { out = schedule({"z"}, "pc-1", "", "", "", &cancel); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The cancel has to come after the request has reached the server. Sent earlier, it would test
    // the path where nothing is sent at all, which is the second half of this test.
    while (m_server.arrived(kSchedulePath) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(m_server.arrived(kSchedulePath), 1u);
    cancel.cancel();  // the server still holds the request: only the cancel can end the call
    worker.join();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.errorCode, corekit::kHttpErrCancelled);
    EXPECT_EQ(out.answer, "untouched");
    // A cancel is the caller's own decision, so unlike an HTTP failure it produces no schedule
    // event.
    EXPECT_EQ(scheduleEventCodes(), std::vector<int>{});

    // Still cancelled: the next request is not made at all.
    const Outcome later = schedule({"z"}, "pc-1", "", "", "", &cancel);
    EXPECT_FALSE(later.ok);
    EXPECT_EQ(later.errorCode, corekit::kHttpErrCancelled);
    // Both counts stay at 1 from the first call: with the token already cancelled, not even an
    // instance id is applied for.
    EXPECT_EQ(m_server.arrived(kInstanceIdPath), 1u);
    EXPECT_EQ(m_server.arrived(kSchedulePath), 1u);
}

TEST_F(ScheduleClientTest, TheHeaderKeyIsASettingAndNoSecretIsLogged) {
    // A second fake that decrypts with its own key. The fixture's server stays up, but the helper
    // built below no longer points to it.
    FakeScheduleServer otherKeyServer("Zx8!other&Key@16");
    ASSERT_TRUE(otherKeyServer.start());
    otherKeyServer.queueThenAllocate(1);
    const std::string ini = "[schedule]\nheader_key = Zx8!other&Key@16\n[game]\ncgs_ip = 10.9.9.9\n";
    {
        // configure() cannot be used here because it writes the fixture server's URL, so its steps
        // are repeated with the other server.
        const std::string path = m_tree.path("configvault.ini");
        std::ofstream(path) << "[setting]\nschedule_api = " << otherKeyServer.baseUrl() << "\n" << ini;
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
        m_settings = std::make_unique<Settings>();
        ASSERT_TRUE(m_settings->init("Norvane\\Morva", "MorvaCG"));
        ScheduleServices services;
        services.settings = m_settings.get();
        services.report = &m_report;
        // The callbacks discard what they get, since this test looks only at the requests and the
        // log.
        services.reportError = [](int, int, int, const std::string&) {};
        services.addExtraInfo = [](const std::string&, const std::string&) {};
        m_helper = std::make_unique<GameScheduleHelper>(services);
    }
    // The server with the configured key reads every header (faults below
    // stay empty): the default key would not decrypt them.
    // A queue round, then the allocation, then leaving the queue; failures too.
    Outcome first = schedule({"z"});
    ASSERT_TRUE(first.ok);
    int code = 0, subCode = 0;
    std::string message;
    ScheduleResult queue;
    ASSERT_TRUE(m_helper->parseScheduleResult(kGameId, first.answer, code, subCode, message, queue));
    Outcome second = schedule({"z"}, "pc-1", queue[QUEUE_TOKEN]);
    ScheduleResult allocation;
    ASSERT_TRUE(m_helper->parseScheduleResult(kGameId, second.answer, code, subCode, message, allocation));
    int errorCode = 0;
    // The result is ignored on purpose; the call is made so that its signature and log lines are
    // among those checked below.
    m_helper->requestCancelQueue(credentials(), "z", kGameId, queue[QUEUE_TOKEN], errorCode);
    // The last schedule call fails at both steps, a refused instance id and an HTTP 500, so the
    // log text of the failure paths is searched too.
    otherKeyServer.setInstanceIdReply(schedule_peer::errorReply(7, "refused"));
    otherKeyServer.scriptSchedule({http_peer::Reply(500, "")});
    schedule({"z"});

    std::vector<std::string> secrets = {kSessionKey,
                                        kLaunchToken,
                                        kUserLaunchToken,
                                        queue[QUEUE_TOKEN],
                                        allocation[RES_TOKEN],
                                        "Zx8!other&Key@16",
                                        GameScheduleHelper::kHeaderKeyDefault};
    for (const auto& path : {kSchedulePath, kQueueExitPath}) {
        for (const ReceivedRequest& request : otherKeyServer.received(path)) {
            EXPECT_TRUE(request.faults.empty()) << request.faults.front();
            // Signatures exist only at run time, so they are collected from what the server
            // received. Empty ones are skipped because an empty string occurs in every text.
            if (!request.text("signature").empty()) secrets.push_back(request.text("signature"));
        }
    }
    // Seven entries are fixed, so at least three signatures must have been collected. Without this
    // check the search could pass with hardly anything to look for.
    ASSERT_GE(secrets.size(), 10u);
    // Shows that the capture really holds the helper's output; with an empty log the checks below
    // would pass without proving anything.
    EXPECT_TRUE(m_log.has("[schedule]client special cgs ip : 10.9.9.9"));
    for (const std::string& secret : secrets)
        EXPECT_TRUE(m_log.never(secret)) << secret << "\n" << m_log.dump();
    // TearDown stops only the fixture's server, so this local one is stopped here.
    otherKeyServer.stop();
}

}  // namespace
