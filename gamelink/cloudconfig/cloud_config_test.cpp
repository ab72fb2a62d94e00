/*
 * Runs the manager against a local HTTP peer that plays the configuration service. A test
 * publishes a document under a key and access code, pulls it, then checks the getters and the
 * captured log. Each test has its own manager, peer and document map, but the web API client is
 * one shared instance that SetUp points at the current peer. Within a test state builds up, so
 * many checks depend on what earlier pulls stored.
 */
#include "gamelink/cloudconfig/cloud_config_manager_impl.h"

#include "gamelink/cloudconfig/builtin_lists.h"
#include "gamelink/webapiclient/web_api_client.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace config {
namespace {

using Resolutions = std::vector<Resolution>;
using Framerates = std::vector<uint32_t>;
using Limits = std::vector<BitrateLimit>;

// The configuration service: documents by key, each behind its access code.
class CloudConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler reads documents at the time of the request, so a test can publish again
        // between pulls without touching the route.
        peer.route("GET", "/configuration/api/v1/get", [this](const http_peer::Request& request) {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = documents.find(request.param("key"));
            // Refusals travel as HTTP 200 with a code in the body, and that code is what the
            // manager's log line later shows, such as "error: 404".
            if (it == documents.end()) return http_peer::Reply(200, R"({"code":404,"msg":"no such key"})");
            if (request.param("access_code") != it->second.first)
                return http_peer::Reply(200, R"({"code":403,"msg":"bad access code"})");
            // The document travels as a string inside the reply. Building the reply with the JSON
            // library escapes its quotes, which pasting the text in would not.
            web::json::value reply = web::json::value::object();
            reply[_XPLATSTR("code")] = web::json::value::number(0);
            reply[_XPLATSTR("msg")] = web::json::value::string("");
            reply[_XPLATSTR("value")] = web::json::value::string(it->second.second);
            return http_peer::Reply(200, reply.serialize());
        });
        ASSERT_TRUE(peer.start());
        // The client is shared by the whole process, so each test must redirect it to its own peer
        // before the first pull.
        webapi::WebApiClient::getInstance().setApiUrlBase(peer.baseUrl());
    }

    void publishGlobal(const std::string& document) {
        publish("game-config-global", "Px7LqV2mTc8=", document);
    }
    void publishGame(const std::string& id, const std::string& document) {
        publish("game-config-" + id, "1", document);
    }
    // Publishing a key again replaces both its code and its document. The lock is the one the
    // route handler takes.
    void publish(const std::string& key, const std::string& code, const std::string& document) {
        std::lock_guard<std::mutex> lock(mutex);
        documents[key] = {code, document};
    }

    // The cast holds because the manager keeps its global configuration as a GlobalCloudConfigImpl
    // and returns that same object through the interface.
    GlobalCloudConfigImpl& global() {
        return static_cast<GlobalCloudConfigImpl&>(*manager.getGlobalCloudConfig());
    }

    // This and documents are declared before peer and so are destroyed after it; the route handler
    // uses both.
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>> documents;  // key -> (code, value)
    http_peer::HttpPeer peer;
    test_support::LogCapture log;
    // Giving the codes directly bypasses the settings storage; they must match those in
    // publishGlobal and publishGame.
    CloudConfigManagerImpl manager{"Px7LqV2mTc8=", "1"};
};

TEST_F(CloudConfigTest, BeforeAnyPullEverythingIsBuiltIn) {
    auto g = manager.getGlobalCloudConfig();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getResolutionList("any"), (Resolutions{{1920, 1080}}));
    EXPECT_EQ(g->getFramerateList(""), (Framerates{60, 30}));
    EXPECT_EQ(g->getBitrateLimitList("x"),
              (Limits{{8294400, 40000000}, {3686400, 35000000}, {2073600, 30000000}, {921600, 20000000}}));
    EXPECT_FALSE(g->isReconnectEnable());
    // The bitwise OR is zero only when all six values are zero, so one check covers them.
    EXPECT_EQ(g->getUdpEnableRate() | g->getMultiEnableRate() | g->getMctpTcpEnableRate() |
                  g->getAdaptFpsRate() | g->getValidFpsRate() | g->getCpuPerfLogThreshold(),
              0);
    EXPECT_EQ(g->getGameLowestFps(), "");
    auto game = manager.getGameCloudConfig("g1");
    ASSERT_TRUE(game);
    // Compares pointers: the second request must find the object the first one made.
    EXPECT_EQ(game, manager.getGameCloudConfig("g1"));
    EXPECT_EQ(game->getFramerateList(), (Framerates{60, 30}));
    // With no document pulled for the game there is no region entry to read, and the answer is 0.
    EXPECT_EQ(game->minBandwidth("east"), 0u);
    EXPECT_FALSE(manager.getGameCloudConfig(nullptr));
    EXPECT_EQ(CloudConfigManager::getInstance(), CloudConfigManager::getInstance());
}

// One global document per row: the pull's result, what it stored and the
// lines it logged.
struct GlobalCase {
    const char* name;
    std::string document;
    bool pulled;
    std::function<void(GlobalCloudConfigImpl&)> check;
    // Each of these must appear in the log; further lines do not fail the row.
    std::vector<std::string> logged;
};

TEST_F(CloudConfigTest, GlobalDocuments) {
    // The three reconnect rows begin with the switch on, and each expects the opposite of the
    // state before it: "True" gives false, "true" gives true, and the boolean false gives false. A
    // pull that left the switch alone would fail any of them.
    const GlobalCase cases[] = {
        {"resolution elements",
         R"({"resolution_list":{"r":["1280x720","1920x1080","0x720","1920",5,"-1920x1080"," 800x+600p"]}})",
         true,
         [](GlobalCloudConfigImpl& g) {
             // Four of the seven elements are dropped and the order of the others is kept. "
             // 800x+600p" counts as 800x600, so a leading space, a plus sign and trailing text are
             // tolerated.
             EXPECT_EQ(g.getResolutionList("r"), (Resolutions{{1280, 720}, {1920, 1080}, {800, 600}}));
         },
         {"invalid resolution value, width:0, height:720",
          "failed to parse the resolution string value: 1920",
          "invalid type in resolutin list: r, string expected",
          "invalid resolution value, width:-1920, height:1080"}},
        {"frame-rate elements",
         R"({"fps_list":{"f":[60,0,1000,59.9,30,30,4294967356,"60"]}})",
         true,
         [](GlobalCloudConfigImpl& g) {
             // 59.9 is cut to 59 and the repeated 30 stays. 4294967356 is 2^32 + 60, which would
             // pass as 60 if cut to 32 bits; it is limited to 2147483647 instead and then
             // rejected.
             EXPECT_EQ(g.getFramerateList("f"), (Framerates{60, 59, 30, 30}));
         },
         {"invalid fraterate value: 0", "invalid fraterate value: 1000",
          "invalid fraterate value: 2147483647", "invalid type in framerate list: f, number expected"}},
        {"bitrate elements",
         R"({"bitrate_list":{"b":[{"w":1920,"h":1080,"bitrate":30000000},{"w":1280,"bitrate":1},)"
         R"({"w":70000,"h":70000,"bitrate":1},{"w":-1280,"h":720,"bitrate":5},[1]]}})",
         true,
         [](GlobalCloudConfigImpl& g) {
             // Only 1920 * 1080 = 2073600 remains. 70000 * 70000 is 4900000000, more than 32 bits
             // hold, and the absent h is read as 0, which is rejected too.
             EXPECT_EQ(g.getBitrateLimitList("b"), (Limits{{2073600, 30000000}}));
         },
         {"missing required filed h", "invalid bitrate limit value width:1280, height:0, bitrate:1",
          "invalid bitrate limit value width:70000, height:70000, bitrate:1",
          "invalid bitrate limit value width:-1280, height:720, bitrate:5",
          "invalid type in bitrate limit list: b, object expected"}},
        {"lists of the wrong form",
         R"({"resolution_list":{"":["1x1"],"s":"1x1","e":[],"z":[0]},"fps_list":[60],"bitrate_list":3})",
         true,
         [](GlobalCloudConfigImpl& g) {
             // No "resolution_default" has been stored at this point, so the lookup goes through
             // to the built-in list.
             EXPECT_EQ(g.getResolutionList("s"), builtinResolutionList());
             EXPECT_EQ(g.getResolutionList(""), builtinResolutionList());
         },
         {"empty key in the resolution list", "invald json type for the resolution list: s",
          "empty value in the resolution list: e", "empty value in the resolution list: z",
          "no fps_list in the global config", "no bitrate_list in the global config"}},
        {"default lists",
         R"({"resolution_list":{"resolution_default":["2560x1440"]},"fps_list":{"fps_default":[120]},)"
         R"("bitrate_list":{"bitrate_default":[{"w":1,"h":2,"bitrate":3}]}})",
         true,
         [](GlobalCloudConfigImpl& g) {
             // From this row on, an unknown name stops at the stored default lists and no longer
             // reaches the built-in ones.
             EXPECT_EQ(g.getResolutionList("unknown"), (Resolutions{{2560, 1440}}));
             EXPECT_EQ(g.getFramerateList("unknown"), (Framerates{120}));
             // Width 1 times height 2 is stored as 2 pixels.
             EXPECT_EQ(g.getBitrateLimitList("unknown"), (Limits{{2, 3}}));
         },
         {}},
        {"scalars",
         R"({"udp_enable_rate":5,"multi_enable_rate":-3,"mctp_tcp_enable_rate":7.5,"adapt_fps_rate":"9",)"
         R"("valid_fps_rate":4294967296,"cpu_perf_log_threshold":80,"game_lowest_fps":"25","reconnect_enable":2})",
         true,
         [](GlobalCloudConfigImpl& g) {
             EXPECT_EQ(g.getUdpEnableRate(), 5);
             EXPECT_EQ(g.getMultiEnableRate(), -3);
             // These three are unusable as 32-bit integers: 7.5 has a fraction, "9" is text and
             // 4294967296 is out of range. Each reads 0 and is logged as if absent, while the
             // negative -3 above is kept.
             EXPECT_EQ(g.getMctpTcpEnableRate(), 0);
             EXPECT_EQ(g.getAdaptFpsRate(), 0);
             EXPECT_EQ(g.getValidFpsRate(), 0);
             EXPECT_EQ(g.getCpuPerfLogThreshold(), 80);
             EXPECT_EQ(g.getGameLowestFps(), "25");
             // A number other than 0 switches it on.
             EXPECT_TRUE(g.isReconnectEnable());
         },
         {"no mctp_tcp_enable_rate in the global config", "no adapt_fps_rate in the global config",
          "no valid_fps_rate in the global config", "no game_list in the global config"}},
        {"absent scalars reset, reconnect_enable stays",
         R"({})",
         true,
         [](GlobalCloudConfigImpl& g) {
             // The row before stored 5, 80 and "25", so these checks show a real reset.
             EXPECT_EQ(g.getUdpEnableRate(), 0);
             EXPECT_EQ(g.getCpuPerfLogThreshold(), 0);
             EXPECT_EQ(g.getGameLowestFps(), "");
             EXPECT_TRUE(g.isReconnectEnable());
             // Lists are never removed.
             EXPECT_EQ(g.getResolutionList("r"), (Resolutions{{1280, 720}, {1920, 1080}, {800, 600}}));
         },
         {"no udp_enable_rate in the global config", "no reconnect_enable in the global config",
          "no game_lowest_fps in the global config", "no resolution_list in the global config"}},
        {"reconnect as capitalised text",
         R"({"reconnect_enable":"True"})",
         true,
         [](GlobalCloudConfigImpl& g) { EXPECT_FALSE(g.isReconnectEnable()); },
         {}},
        {"reconnect as text",
         R"({"reconnect_enable":"true"})",
         true,
         [](GlobalCloudConfigImpl& g) { EXPECT_TRUE(g.isReconnectEnable()); },
         {}},
        {"reconnect as boolean",
         R"({"reconnect_enable":false})",
         true,
         [](GlobalCloudConfigImpl& g) { EXPECT_FALSE(g.isReconnectEnable()); },
         {}},
        {"a list that ends up empty keeps the earlier one",
         R"({"resolution_list":{"r":["0x0"]},"udp_enable_rate":1})",
         true,
         [](GlobalCloudConfigImpl& g) {
             // "0x0" is dropped, which leaves nothing to store, so the list from the first row
             // stays. The rate of 1 in the same document is still taken, and the failing rows that
             // follow look for it.
             EXPECT_EQ(g.getResolutionList("r"), (Resolutions{{1280, 720}, {1920, 1080}, {800, 600}}));
         },
         {"empty value in the resolution list: r"}},
        {"not JSON",
         "{\"udp_enable_rate\":",
         false,
         [](GlobalCloudConfigImpl& g) { EXPECT_EQ(g.getUdpEnableRate(), 1); },
         {"failed to parse the config, error:"}},
        {"not an object",
         "[1,2]",
         false,
         [](GlobalCloudConfigImpl& g) { EXPECT_EQ(g.getUdpEnableRate(), 1); },
         {"invalid config data, object expected"}},
        {"not UTF-8",
         "{\"game_lowest_fps\":\"\xc3\x28\"}",
         false,
         [](GlobalCloudConfigImpl& g) { EXPECT_EQ(g.getUdpEnableRate(), 1); },
         {"failed to parse the config, error:"}},
    };
    // Rows run in order: later ones see what earlier ones stored.
    for (const GlobalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged by an earlier row could satisfy the present one.
        log.clear();
        publishGlobal(c.document);
        EXPECT_EQ(manager.pullGlobalGameCloudConfig(), c.pulled);
        // Runs after rejected pulls too, where it shows that the stored values did not move.
        c.check(global());
        for (const std::string& line : c.logged) EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
    }
}

TEST_F(CloudConfigTest, TheGameListNamesEachGamesLists) {
    publishGlobal(
        R"({"resolution_list":{"hd":["1280x720"],"resolution_default":["1920x1080","1600x900"]},)"
        R"("fps_list":{"low":[30]},"game_list":{"g1":{"resolution":"hd","fps":"low","bitrate":"none"},)"
        R"("g2":{"fps":7},"g3":"hd","":{"fps":"low"}}})");
    ASSERT_TRUE(manager.pullGlobalGameCloudConfig());
    auto g1 = manager.getGameCloudConfig("g1");
    EXPECT_EQ(g1->getResolutionList(), (Resolutions{{1280, 720}}));
    EXPECT_EQ(g1->getFramerateList(), (Framerates{30}));
    // "none" names no stored list and the document has no "bitrate_default", so the built-in list
    // answers.
    EXPECT_EQ(g1->getBitrateLimitList(), builtinBitrateLimitList());
    auto g2 = manager.getGameCloudConfig("g2");
    // g2 names no resolution list, so it gets "resolution_default", here with two entries.
    EXPECT_EQ(g2->getResolutionList(), (Resolutions{{1920, 1080}, {1600, 900}}));
    // The number 7 is no list name, so g2 keeps its default name; without an "fps_default" list
    // that ends at 60, 30.
    EXPECT_EQ(g2->getFramerateList(), builtinFramerateList());
    EXPECT_TRUE(log.has("no resolution field in the game config"));
    EXPECT_TRUE(log.has("no fps field in the game config"));
    // g3's entry is a string where an object is expected, so it is skipped.
    EXPECT_TRUE(log.has("invalid game config id:g3"));
    EXPECT_TRUE(log.has("invalid game config id:"));

    // A later entry without a field keeps the game's earlier name.
    publishGlobal(R"({"resolution_list":{"hd":["1366x768"]},"game_list":{"g1":{"fps":"other"}}})");
    ASSERT_TRUE(manager.pullGlobalGameCloudConfig());
    // g1 was fetched before the second pull, so an object already handed out follows later changes
    // to the list it names.
    EXPECT_EQ(g1->getResolutionList(), (Resolutions{{1366, 768}}));
    // "other" replaces the name "low" although no such list exists, so the result is the built-in
    // list and not the earlier 30.
    EXPECT_EQ(g1->getFramerateList(), builtinFramerateList());
}

TEST_F(CloudConfigTest, NetworkRequirementsPerRegion) {
    publishGame(
        "g1",
        R"({"network_threashold":{"default":{"min_bandwidth":8.9,"max_latency":40},"east":{},)"
        R"("west":{"min_bandwidth":20,"max_latency":-5},"far":{"min_bandwidth":1e12,"max_latency":"9"}},)"
        R"("other":1})");
    auto game = manager.getGameCloudConfig("g1");
    // The game object can be fetched before its document; it answers 0 until a pull fills it in.
    EXPECT_EQ(game->minBandwidth("west"), 0u);  // nothing pulled yet
    ASSERT_TRUE(manager.pullGameSpecifiedConfig("g1"));
    // "north" has no entry and null names no region, so both use "default", where 8.9 is cut to 8.
    // "east" does have an entry, though an empty one, and gives 0 without falling back.
    // Out-of-range numbers are limited: -5 becomes 0 and 1e12 the largest uint32_t. The text "9"
    // counts as missing.
    const struct {
        const char* region;
        uint32_t minBandwidth;
        uint32_t maxLatency;
        const char* logged;
    } cases[] = {
        {"north", 8, 40, nullptr},
        {nullptr, 8, 40, nullptr},
        {"west", 20, 0, nullptr},
        {"east", 0, 0, "invalid configuration for region east, missing fields for key \"east\""},
        {"far", std::numeric_limits<uint32_t>::max(), 0,
         "invalid configuration for region far, missing fields for key \"far\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region ? c.region : "(null)");
        log.clear();
        EXPECT_EQ(game->minBandwidth(c.region), c.minBandwidth);
        EXPECT_EQ(game->maxLatency(c.region), c.maxLatency);
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
        }
    }

    publishGame("g2", R"({"network_threashold":{"default":{"max_latency":40}}})");
    ASSERT_TRUE(manager.pullGameSpecifiedConfig("g2"));
    auto g2 = manager.getGameCloudConfig("g2");
    EXPECT_EQ(g2->minBandwidth("north"), 0u);
    // The message names the region asked for and the key actually used, which here is the fallback
    // entry.
    EXPECT_TRUE(log.has("invalid configuration for region north, missing fields for key \"default\""));
    publishGame("g3", R"({"network_threashold":{"east":{"min_bandwidth":3}}})");
    ASSERT_TRUE(manager.pullGameSpecifiedConfig("g3"));
    // With neither the region nor a "default" entry there is nothing to read, which is logged
    // differently from an entry that lacks a field.
    EXPECT_EQ(manager.getGameCloudConfig("g3")->minBandwidth("north"), 0u);
    EXPECT_TRUE(log.has("no network requirements found."));
}

TEST_F(CloudConfigTest, AGamePullKeepsTheEarlierDocumentOnFailure) {
    EXPECT_FALSE(manager.pullGameSpecifiedConfig(nullptr));
    // The null id is refused before anything is sent.
    EXPECT_TRUE(peer.requests().empty());

    publishGame("g1", R"({"network_threashold":{"default":{"min_bandwidth":5}}})");
    ASSERT_TRUE(manager.pullGameSpecifiedConfig("g1"));
    auto request = peer.requests().back();
    EXPECT_EQ(request.param("key"), "game-config-g1");
    EXPECT_EQ(request.param("access_code"), "1");  // the game's own code

    publishGame("g1", "not json");
    EXPECT_FALSE(manager.pullGameSpecifiedConfig("g1"));
    EXPECT_TRUE(log.has("Failed to parse the config value: "));
    // Region "x" has no entry, so this reads the default's 5 from the first document and shows
    // that the unparsable one did not replace it.
    EXPECT_EQ(manager.getGameCloudConfig("g1")->minBandwidth("x"), 5u);

    publishGame("g1", "");
    // The request itself succeeds here, but its value is empty, which the pull treats as a
    // failure.
    EXPECT_FALSE(manager.pullGameSpecifiedConfig("g1"));
    EXPECT_FALSE(manager.pullGameSpecifiedConfig("unknown"));
    EXPECT_TRUE(log.has("failed to acquire the cloud config, error: 404"));
    EXPECT_EQ(manager.getGameCloudConfig("g1")->minBandwidth("x"), 5u);
}

TEST_F(CloudConfigTest, AFailedGlobalRequestChangesNothing) {
    publishGlobal(R"({"udp_enable_rate":3})");
    ASSERT_TRUE(manager.pullGlobalGameCloudConfig());
    // The same key now sits behind a different code, so the manager's request is refused with 403
    // and the 9 is never delivered.
    publish("game-config-global", "another code", R"({"udp_enable_rate":9})");
    log.clear();
    EXPECT_FALSE(manager.pullGlobalGameCloudConfig());
    EXPECT_TRUE(log.has("failed to acquire the cloud config, error: 403"));
    // A failed request is logged twice: once by the request, then by the parser, which is given
    // the empty text.
    EXPECT_TRUE(log.has("failed to parse the config, error:"));
    EXPECT_EQ(global().getUdpEnableRate(), 3);
    // A null key or access code gives an empty text without a request.
    EXPECT_EQ(manager.RequestCloudConfig(nullptr, "x"), "");
    EXPECT_EQ(manager.RequestCloudConfig("k", nullptr), "");
}

}  // namespace
}  // namespace config
}  // namespace client
}  // namespace cg
