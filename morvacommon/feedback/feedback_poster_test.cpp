/*
 * Exercises the feedback poster against a loopback HTTP peer and checks the body layout, the order
 * of records and what init and uninit do to the queue. The fixture points the client's
 * configuration at the peer and installs fixed user and machine facts, so expected values are
 * known in advance. Sending is asynchronous: tests wait for a request count or a log line before
 * they look at the received calls. The poster is one shared instance, so each fixture test has to
 * leave it stopped for the next one. The UTF-8 cut is tested separately, without the fixture.
 */
#include "morvacommon/feedback/feedback_poster.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "morvacommon/feedback/feedback_settings.h"
#include "morvacommon/feedback/feedback_test_support.h"
#include "morvacommon/version/version.h"
#include "tests/peers/http/ovisk_endpoint.h"
#include "tests/support/log_capture.h"

namespace {

using http_peer::OviskEndpoint;

// Upper bound for a wait, not a delay: waits end as soon as their condition holds, so only a
// failing test takes the full 30 seconds.
constexpr int kWaitMs = 30000;

// 34 bytes; the cut at 32 falls inside the last "é" (2 bytes at 31..32).
const char kLongModel[] = "ModelName-With-A-Long-Text-12345\xC3\xA9";
// 37 ASCII bytes, so a cut at 32 keeps everything up to and including the "x" of "x86_64".
const char kLongOs[] = "Debian GNU/Linux 12 (bookworm) x86_64";

// Net type 3 is the wireless value, so a body built from these facts carries net "1".
feedback::FeedbackFacts testFacts() {
    feedback::FeedbackFacts facts;
    facts.userId = "u-1001";
    facts.nickname = "";
    facts.deviceId = "0123456789abcdef0123456789abcdef";
    facts.localIp = "192.168.1.20";
    facts.model = kLongModel;
    facts.osVersion = kLongOs;
    facts.manufacturer = "Norvane Labs";
    facts.netType = 3;
    return facts;
}

// Owns the one reference returned by json_loadb and drops it in the destructor, so an object must
// not be copied. Text that does not parse leaves value null, which json_decref and the lookups
// below tolerate.
struct Json {
    explicit Json(const std::string& text) : value(json_loadb(text.data(), text.size(), 0, nullptr)) {}
    ~Json() { json_decref(value); }
    // Returns the keys in jansson's iteration order, so comparing the result with a vector checks
    // the order of the members as well as their names.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        const char* key;
        json_t* member;
        json_object_foreach(value, key, member) { out.push_back(key); }
        return out;
    }
    // A missing or non-string member gives a marker text instead of a null pointer, so a
    // comparison fails with a readable message and nested lookups do not crash.
    std::string str(const char* key) const {
        json_t* member = json_object_get(value, key);
        return json_is_string(member) ? json_string_value(member) : "<not a string>";
    }
    json_t* value;
};

class FeedbackPosterTest : public ::testing::Test {
protected:
    // The peer starts first because its base URL goes into the configuration. A failed ASSERT here
    // keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(m_peer.start());
        ASSERT_TRUE(
            feedback::testing::loadConfig({{"feedback:api_base", m_peer.baseUrl()},
                                           {"feedback:sign_prefix", feedback::testing::kTestSignPrefix},
                                           {"feedback:sign_suffix", feedback::testing::kTestSignSuffix}}));
        feedback::setFeedbackFactsSource(testFacts);
    }
    void TearDown() override {
        // The worker has to be stopped before the peer it sends to and the facts source are taken
        // away.
        poster()->uninit();
        feedback::setFeedbackFactsSource(nullptr);
        m_peer.stop();
    }
    static FeedbackPoster* poster() { return FeedbackPoster::instance(); }
    // Fixes every argument a test does not vary; the literals are the ones
    // SignedBodyFollowsTheServiceLayout looks for, such as "12" under levelId and "2" under
    // fbType.
    static void post(const std::string& message, std::map<std::string, std::string> extra = {},
                     int64_t when = 1700000000123) {
        poster()->postFeedback(when, "2", "12", message, "zk-42", {}, "g-7", "pid-1", "tid-2", extra);
    }

    http_peer::HttpPeer m_peer;
    test_support::LogCapture m_log;
    // Built from m_peer, so it has to be declared after it: members are constructed in declaration
    // order and destroyed in reverse. Its signing constants match the ones SetUp loads for the
    // client.
    OviskEndpoint m_service{m_peer, feedback::testing::kTestSignPrefix, feedback::testing::kTestSignSuffix};
};

TEST_F(FeedbackPosterTest, SignedBodyFollowsTheServiceLayout) {
    poster()->init();
    // The quotes, the line break and the non-ASCII text must survive several levels of JSON
    // encoding. The extras are given b first, but std::map sorts them, so a_extra is expected
    // first. The negative time must come through unchanged as "-5".
    post("画面 卡顿\n\"quoted\"", {{"b_extra", "2"}, {"a_extra", "1"}}, -5);
    ASSERT_TRUE(m_peer.waitForRequests(1, kWaitMs, OviskEndpoint::kFeedbacksPath));
    const auto calls = m_service.feedbackCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].passed) << calls[0].reason;
    EXPECT_EQ(calls[0].request.header("Content-Type"), "application/json");

    Json body(calls[0].request.body);
    ASSERT_NE(body.value, nullptr) << calls[0].request.body;
    EXPECT_EQ(body.keys(), (std::vector<std::string>{"userid", "username", "version", "ip", "hardware", "os",
                                                     "net", "imei", "brand", "root", "deviceId", "data"}));
    Version* version = readVersionXml();
    ASSERT_NE(version, nullptr);
    // Flags and numbers travel as strings too: str() would return its marker for a JSON number, so
    // these comparisons also check the type.
    const std::vector<std::pair<const char*, std::string>> bodyValues = {
        {"userid", "u-1001"},
        {"username", ""},
        {"version", version->getFullVersion().toStdString()},
        {"ip", "192.168.1.20"},
        {"hardware", "ModelName-With-A-Long-Text-12345"},  // cut before the split character
        {"os", std::string(kLongOs, 32)},
        {"net", "1"},
        {"imei", ""},
        {"brand", "Norvane Labs"},
        {"root", "0"},
        {"deviceId", "0123456789abcdef0123456789abcdef"}};
    for (const auto& [key, value] : bodyValues) EXPECT_EQ(body.str(key), value) << key;

    // "data" is a string that itself holds JSON, and "custom" inside it is another one, so each
    // level needs its own parse.
    Json data(body.str("data"));
    ASSERT_NE(data.value, nullptr);
    EXPECT_EQ(data.keys(), (std::vector<std::string>{"message", "levelId", "occurrenceTime", "partId",
                                                     "fbType", "custom", "img"}));
    EXPECT_EQ(data.str("message"), "画面 卡顿\n\"quoted\"");
    EXPECT_EQ(data.str("levelId"), "12");
    EXPECT_EQ(data.str("occurrenceTime"), "-5");
    EXPECT_EQ(data.str("partId"), "1");
    EXPECT_EQ(data.str("fbType"), "2");
    // Unlike its neighbours, img is a real array, and it is present even when no image was posted.
    json_t* img = json_object_get(data.value, "img");
    ASSERT_TRUE(json_is_array(img));
    EXPECT_EQ(json_array_size(img), 0u);

    Json custom(data.str("custom"));
    ASSERT_NE(custom.value, nullptr);
    // The caller's extras sit between the fixed ids and the two facts at the end. The key is
    // spelled devide_id on the wire, and the test pins that spelling.
    EXPECT_EQ(custom.keys(), (std::vector<std::string>{"zk", "game_id", "process_id", "thread_id", "a_extra",
                                                       "b_extra", "devide_id", "user_name"}));
    EXPECT_EQ(custom.str("zk"), "zk-42");
    EXPECT_EQ(custom.str("game_id"), "g-7");
    EXPECT_EQ(custom.str("process_id"), "pid-1");
    EXPECT_EQ(custom.str("thread_id"), "tid-2");
    EXPECT_EQ(custom.str("a_extra"), "1");
    EXPECT_EQ(custom.str("devide_id"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(custom.str("user_name"), "");
}

TEST_F(FeedbackPosterTest, NetIsOneOnlyForWireless) {
    const struct {
        int netType;
        const char* net;
    } cases[] = {{3, "1"}, {2, "0"}, {0, "0"}, {4, "0"}};
    for (const auto& c : cases) {
        // Capturing the case by reference works because feedbackBodyGen returns the finished body
        // within the same pass of the loop.
        feedback::setFeedbackFactsSource([&c] {
            feedback::FeedbackFacts facts = testFacts();
            facts.netType = c.netType;
            return facts;
        });
        // Builds the body directly, so neither init nor a request is needed; a default-constructed
        // record must be enough to produce one.
        Json body(poster()->feedbackBodyGen(FeedbackRecord{}));
        ASSERT_NE(body.value, nullptr);
        EXPECT_EQ(body.str("net"), c.net) << "net type " << c.netType;
    }
}

// Records go out one at a time in the order posted; a record whose body
// cannot be built (empty extra key, invalid UTF-8) sends nothing at all.
TEST_F(FeedbackPosterTest, RecordsArriveInOrderAndUnbuildableOnesSendNothing) {
    poster()->init();
    post("first");
    post("empty key", {{"", "v"}});
    // The byte 0xFF never occurs in valid UTF-8, so this message cannot become a JSON string.
    post(std::string("bad \xFF utf-8"));
    post("second");
    ASSERT_TRUE(m_peer.waitForRequests(2, kWaitMs, OviskEndpoint::kFeedbacksPath));
    // "second" was queued after the failed ones, so they were handled first.
    EXPECT_TRUE(m_log.waitFor("construct data custom failed"));
    EXPECT_TRUE(m_log.waitFor("construct data failed"));
    const auto calls = m_service.feedbackCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(Json(Json(calls[0].request.body).str("data")).str("message"), "first");
    EXPECT_EQ(Json(Json(calls[1].request.body).str("data")).str("message"), "second");
    // An empty body is refused before any request is made, so the count on the next line stays at
    // 2.
    EXPECT_EQ(poster()->feedbackSubmit(""), false);
    EXPECT_EQ(m_service.feedbackCalls().size(), 2u);
}

// A refusal by the service is noticed and logged with its status.
TEST_F(FeedbackPosterTest, RefusedPostIsLoggedWithItsStatus) {
    // The number in the logged text is the HTTP status of the reply. In the second case the
    // endpoint still expects the test prefix, so it answers 403 and the prepared 200 is not used.
    const struct {
        const char* name;
        const char* signPrefix;  // what the client signs with
        http_peer::Reply reply;  // the service's reply to a good signature
        const char* logged;
    } cases[] = {
        {"server error", feedback::testing::kTestSignPrefix, http_peer::Reply(500, "{}"),
         "feedback submit failed with curl code 500"},
        {"wrong signing prefix", "Wrong123", http_peer::Reply(200, R"({"code":0})"),
         "feedback submit failed with curl code 403"},
    };
    poster()->init();
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases log the same closing line, so without this the second could be satisfied by
        // the first one's output.
        m_log.clear();
        // The poster keeps running across the reload: signing reads the settings anew each time,
        // so the new prefix applies to the next post.
        ASSERT_TRUE(
            feedback::testing::loadConfig({{"feedback:api_base", m_peer.baseUrl()},
                                           {"feedback:sign_prefix", c.signPrefix},
                                           {"feedback:sign_suffix", feedback::testing::kTestSignSuffix}}));
        m_service.setFeedbackReply(c.reply);
        post(c.name);
        // The peer's count runs on across the cases, so the first waits for 1 request and the
        // second for 2.
        ASSERT_TRUE(m_peer.waitForRequests(++seen, kWaitMs, OviskEndpoint::kFeedbacksPath));
        EXPECT_TRUE(m_log.waitFor(c.logged));
        EXPECT_TRUE(m_log.waitFor("submit feedback failed"));
    }
    // Not retried.
    EXPECT_EQ(m_service.feedbackCalls().size(), seen);
}

// Records posted while the poster is stopped are dropped, not kept for the next init. Since
// sending is in order, a kept "before init" or "after uninit" would arrive ahead of a later
// message and take one of the two expected places.
TEST_F(FeedbackPosterTest, StoppedPosterQueuesNothing) {
    post("before init");
    poster()->init();
    poster()->init();  // a second init changes nothing
    post("while running 1");
    ASSERT_TRUE(m_peer.waitForRequests(1, kWaitMs, OviskEndpoint::kFeedbacksPath));
    poster()->uninit();
    post("after uninit");
    poster()->init();
    post("while running 2");
    ASSERT_TRUE(m_peer.waitForRequests(2, kWaitMs, OviskEndpoint::kFeedbacksPath));
    poster()->uninit();
    const auto calls = m_service.feedbackCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(Json(Json(calls[0].request.body).str("data")).str("message"), "while running 1");
    EXPECT_EQ(Json(Json(calls[1].request.body).str("data")).str("message"), "while running 2");
}

// uninit waits for the transfer in progress; what is still queued is dropped.
TEST_F(FeedbackPosterTest, UninitFinishesTheTransferInProgressAndDropsTheQueue) {
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    bool release = false;
    // Holds the reply back until release is set, which keeps the transfer in progress for as long
    // as the test needs. lock guards both arrived and release.
    m_peer.route("POST", OviskEndpoint::kFeedbacksPath, [&](const http_peer::Request&) {
        std::unique_lock<std::mutex> hold(lock);
        ++arrived;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
        return http_peer::Reply(200, R"({"code":0})");
    });
    poster()->init();
    post("in flight");
    {
        // Makes sure the first record has left the queue before more are added. The predicate is
        // checked before waiting, so an earlier arrival is not missed.
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return arrived == 1; }));
    }
    post("queued 1");
    post("queued 2");
    // uninit blocks until the transfer ends, and the transfer ends only after release is set
    // below, so calling it on this thread would deadlock.
    auto stopped = std::async(std::launch::async, [] { poster()->uninit(); });
    // Release the transfer only once the stop is under way, so the worker
    // cannot take the next record first.
    for (int i = 0; i < kWaitMs && poster()->running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(poster()->running());
    {
        // Setting the flag under the lock keeps the handler from missing the wake-up between its
        // check and its wait.
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    }
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    // The worker is joined: nothing more can be sent.
    EXPECT_EQ(m_peer.requests(OviskEndpoint::kFeedbacksPath).size(), 1u);
    EXPECT_EQ(arrived, 1);
}

TEST(FeedbackSettingsTest, Utf8CutKeepsWholeCharacters) {
    const struct {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 32, "abc"},
        {"abcdef", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},    // 2-byte character cut after its first byte
        {"a\xE5\x8F\x8D", 3, "a"},  // 3-byte character cut inside
        {"\xE5\x8F\x8D\xE9\xA6\x88", 6, "\xE5\x8F\x8D\xE9\xA6\x88"},
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
    };
    // With a maximum of 3, "a" plus a 3-byte character steps back from index 3 to 1 and keeps "a".
    // The 6-byte text fits exactly and is returned whole; in the last case the byte after the cut
    // is "x", so the 4-byte character before it stays.
    for (const auto& c : cases) EXPECT_EQ(feedback::cutUtf8(c.text, c.max), c.expected) << c.text;
}

}  // namespace
