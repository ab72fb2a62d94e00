/*
 * Runs the real client against an HTTP peer in the same process. One Service, built by the first
 * test that asks for it, starts the peer, writes the settings file that points at it and stores
 * the user id; the tests then share it together with the client singleton. Route entries and the
 * client's base URL therefore carry over from test to test, and a test that changes the URL or the
 * hold on the route puts it back.
 */
#include "launcher/base/web_api_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_log_test_support.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/http/cloud_config_route.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/loopback_ports.h"

namespace MORVA {
namespace Base {
namespace {

using Common::MVSingletonBase;
using Common::testing::LauncherLog;

// The service settings are read once per process: the peer starts, and the
// settings name it as the game API base, before the client is first used.
struct Service {
    // The route is built on the peer, so peer has to stay declared before route: members are
    // initialized in the order of their declaration.
    Service() : route(peer) {
        peer.start();
        ::setenv("XDG_CONFIG_HOME", home.root().c_str(), 1);
        // XDG_CONFIG_HOME is set before the path is asked for, so that the settings can land in
        // the temporary tree. The stream is a temporary: it is closed, and the text written out,
        // at the end of this statement.
        std::ofstream(MVDirectoryManager::cfvaultConfigFilePath())
            << "{\"gameApiBase\":\"" << peer.baseUrl() << "\"}";
        MVSingletonBase<MVUserDataManager>::getInstance().userId("u-42");
    }
    ~Service() { peer.stop(); }

    morva::platform::testing::TempTree home;
    http_peer::HttpPeer peer;
    http_peer::CloudConfigRoute route;
};

Service& service() {
    static Service s;
    return s;
}

WebApiClient& client() { return MVSingletonBase<WebApiClient>::getInstance(); }

TEST(WebApiClientTest, EntryTable) {
    Service& s = service();
    s.route.setEntry("k", R"({"a":1})");
    s.route.setMember("object-value", R"({"value":{"a":1}})");
    s.route.setMember("no-value", R"({"other":"{}"})");
    s.route.setMember("string-member", R"("{\"a\":1}")");
    s.route.setEntry("array-entry", "[1]");
    s.route.setEntry("broken-entry", R"({"a":)");
    // Entry texts nested to the bound of the value type and one level past it.
    auto nested = [](int depth) {
        // nested(1) is {} and nested(3) is {"a":{"a":{}}}: depth - 1 openings, the innermost empty
        // object, then depth - 1 closings.
        std::string text;
        for (int i = 1; i < depth; ++i) text += "{\"a\":";
        return text + "{}" + std::string(depth - 1, '}');
    };
    // Kept in a variable because the case table holds its c_str(); a temporary would be gone
    // before the loop reads it.
    const std::string atBound = nested(Common::MVVariant::kMaxDepth);
    s.route.setEntry("nested-at-bound", atBound);
    s.route.setEntry("nested-one-past", nested(Common::MVVariant::kMaxDepth + 1));
    struct Case {
        const char* key;
        const char* config;  // dump of the result; nullptr: empty pointer
    } cases[] = {
        {"k", R"({"a":1})"},          {"other", nullptr},
        {"object-value", nullptr},    {"no-value", nullptr},
        {"string-member", nullptr},   {"array-entry", nullptr},
        {"broken-entry", nullptr},    {"nested-at-bound", atBound.c_str()},
        {"nested-one-past", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        int errorCode = 0;
        std::shared_ptr<Common::MVDictionary> config = client().getCloudConfig(c.key, "", errorCode);
        // The request itself succeeds in each case, so a missing or misshapen entry shows in the
        // empty pointer and not in the code.
        EXPECT_EQ(errorCode, 0);
        if (c.config) {
            ASSERT_TRUE(config);
            EXPECT_EQ(config->dump(), c.config);
        } else {
            EXPECT_FALSE(config);
        }
    }
}

TEST(WebApiClientTest, RequestCarriesTheKeyTheFixedTypesAndTheStoredUser) {
    Service& s = service();
    // Requests of earlier tests are dropped, so that the count of one below speaks of this call.
    s.peer.clearRequests();
    int errorCode = 0;
    client().getCloudConfig("k", "", errorCode);
    std::vector<http_peer::Request> seen = s.peer.requests(http_peer::CloudConfigRoute::kPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].query, "biztypes=k&clienttype=0&devicetype=2&gameid=&userid=u-42");
}

TEST(WebApiClientTest, UnreachableServiceGivesItsCodeAndALogLine) {
    service();
    test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.bound());
    LauncherLog& log = LauncherLog::instance();
    // The log is shared by the whole process; counting from this mark leaves out what was written
    // before.
    const size_t mark = log.mark();
    client().setApiUrlBase("http://127.0.0.1:" + std::to_string(refusing.port()));
    int errorCode = 0;
    EXPECT_FALSE(client().getCloudConfig("k", "", errorCode));
    EXPECT_EQ(errorCode, 75535);
    const WebApiClient::AsyncResult result = client().asyncGetCloudConfig("k", "").get();
    EXPECT_EQ(result.errorCode, 75535);
    EXPECT_FALSE(result.config);
    // The client outlives this test, so the override is taken back, or later tests would call the
    // refusing port.
    client().setApiUrlBase("");
    // One line from the blocking call and one from the task, as both go through fetch.
    EXPECT_EQ(log.count("|ERROR|failed at web API calling", mark), 2u) << log.since(mark);
}

TEST(WebApiClientTest, OverlappingRequestsBothSucceed) {
    Service& s = service();
    s.route.setEntry("k", R"({"a":1})");
    // The route is to hold its answers until two requests are there at once, so both tasks have to
    // be under way together, each on its own engine.
    s.route.holdUntilConcurrent(2);
    pplx::task<WebApiClient::AsyncResult> first = client().asyncGetCloudConfig("k", "g1");
    pplx::task<WebApiClient::AsyncResult> second = client().asyncGetCloudConfig("k", "g2");
    for (pplx::task<WebApiClient::AsyncResult>* task : {&first, &second}) {
        const WebApiClient::AsyncResult result = task->get();
        EXPECT_EQ(result.errorCode, 0);
        ASSERT_TRUE(result.config);
        EXPECT_EQ(result.config->dump(), R"({"a":1})");
    }
    EXPECT_EQ(s.route.mostConcurrent(), 2u);
    s.route.holdUntilConcurrent(0);
}

}  // namespace
}  // namespace Base
}  // namespace MORVA
