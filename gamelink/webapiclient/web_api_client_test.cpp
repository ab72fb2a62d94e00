/*
 * Runs the client against a local HTTP peer and checks both directions: the requests that reach
 * the peer, and the results, outputs and log lines that its replies produce. The fixture starts
 * the peer and points the client's base URL at it before each test, while connectCGS is given the
 * peer's address directly. One table of calls drives two tests, on what is sent and on how reply
 * codes are judged; the others set replies for single endpoints. Outputs start with values that
 * differ from the expected ones, so that both a missing write and an unwanted one show up.
 */
#include "gamelink/webapiclient/web_api_client.h"

#include "gamelink/base/gamelink_errors.h"
#include "outside/corekit/corekit_errors.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace webapi {
namespace {

using http_peer::Reply;

// A client of its own per test: no session key carried over.
class TestClient : public WebApiClient {
public:
    // The base class keeps its constructor and destructor protected. Deriving from it and making
    // both public lets the fixture hold a client as a plain member.
    TestClient() = default;
    ~TestClient() = default;
};

// GoogleTest builds a new fixture object for each test, so recorded requests, the base URL and the
// kept session key do not pass from one test to the next.
class WebApiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running. Otherwise the calls would go to
        // the configured base URL and not to the peer.
        ASSERT_TRUE(peer.start());
        client.setApiUrlBase(peer.baseUrl());
    }

    // "127.0.0.1:<port>" of the peer, as a game-server address.
    std::string peerAddress() const { return "127.0.0.1:" + std::to_string(peer.port()); }

    // EXPECT_EQ records a failure but goes on, so the empty case has to return a default Request;
    // front() on an empty vector is undefined. More than one request to the path also fails the
    // test.
    http_peer::Request onlyRequest(const std::string& path) {
        auto requests = peer.requests(path);
        EXPECT_EQ(requests.size(), 1u) << path;
        return requests.empty() ? http_peer::Request() : requests.front();
    }

    bool login(const std::string& key, int& err) {
        // The key is pasted into the JSON without escaping, so it must not contain quotes or
        // backslashes.
        peer.setReply("/capi/login/v1/oauth", {200, R"({"code":0,"message":"","session_key":")" + key +
                                                        R"(","session_info":{"userid":"u1"}})"});
        // The outputs are dropped. Tests that use this helper look at the key through the requests
        // that later calls send.
        std::string userId, sessionKey;
        return client.oAuthLogin("c", "o", "d", "v", userId, sessionKey, err);
    }

    // Members are destroyed in reverse order: the log capture, then the client, then the peer. The
    // peer therefore outlives the client that talks to it.
    http_peer::HttpPeer peer;
    TestClient client;
    test_support::LogCapture log;
};

// Every call with the request it must send: the method, the path and either
// the whole query (GET, members by name) or the whole body (POST).
struct CallCase {
    // The name also selects special cases: the reply-code test compares it with "checkUpdate" and
    // "connectCGS", so renaming a row changes what is tested.
    const char* name;
    // Hides the differing signatures behind one shape. The outputs stay inside each lambda; only
    // the result and err come out. The peer address is for connectCGS, and the other rows ignore
    // it.
    std::function<bool(WebApiClient&, const std::string& peerAddress, int& err)> call;
    const char* path;
    const char* method;
    const char* query;  // GET
    // A null body marks a GET row: the test branches on this pointer and not on the method, so a
    // POST without members still needs "{}".
    const char* body;   // POST
};

// The expected text is compared exactly, so the members stand in name order and include those the
// call does not set, with the defaults of the request type. A new default in a request type has to
// be repeated here, and a new endpoint needs its own row.
std::vector<CallCase> everyCall() {
    return {
        {"getServerTime",
         [](WebApiClient& c, const std::string&, int& e) {
             uint64_t t;
             return c.getServerTime(t, e);
         },
         "/configuration/api/v1/get/server/time", "POST", "", "{}"},
        {"getCloundConfig",
         [](WebApiClient& c, const std::string&, int& e) {
             // The '=' that ends the access code has to arrive as %3D, so this row also covers the
             // encoding of query values.
             std::string v;
             return c.getCloundConfig("game-config-global", "Px7LqV2mTc8=", v, e);
         },
         "/configuration/api/v1/get", "GET", "access_code=Px7LqV2mTc8%3D&key=game-config-global", nullptr},
        {"getServiceStatus",
         [](WebApiClient& c, const std::string&, int& e) {
             // The game id is sent with an empty value and not left out.
             bool g;
             uint64_t t;
             return c.getServiceStatus(g, t, e);
         },
         "/configuration/api/v1/service/status", "GET", "game_id=", nullptr},
        {"getGameStatus",
         [](WebApiClient& c, const std::string&, int& e) {
             // Same path as the row before; only the game id tells the two requests apart.
             bool g, ge;
             uint64_t t, gt;
             return c.getGameStatus("g7", g, t, ge, gt, e);
         },
         "/configuration/api/v1/service/status", "GET", "game_id=g7", nullptr},
        {"checkUpdate",
         [](WebApiClient& c, const std::string&, int& e) {
             bool need;
             std::string a, b, url;
             uint64_t ts;
             return c.checkUpdate("1.2.3", need, a, b, url, ts, e);
         },
         "/configuration/api/v1/client/update/check", "GET", "client_version=1.2.3", nullptr},
        {"getLoginPrecode",
         [](WebApiClient& c, const std::string&, int& e) {
             // Only sn, device_id and client_version come from the arguments; device_type,
             // platform and state are defaults of the request type.
             std::string p;
             return c.getLoginPrecode("sn1", "dev1", "1.0", p, e);
         },
         "/capi/login/v1/precode", "GET",
         "client_version=1.0&device_id=dev1&device_type=0&platform=2&sn=sn1&state=0", nullptr},
        {"oAuthLogin",
         [](WebApiClient& c, const std::string&, int& e) {
             // platform is 1 here and 2 in the row before, so the two login requests do not share
             // that default.
             std::string u, k;
             return c.oAuthLogin("c1", "o1", "dev1", "1.0", u, k, e);
         },
         "/capi/login/v1/oauth", "GET",
         "client_version=1.0&code=c1&device_id=dev1&device_type=0&login_mode=2&openid=o1&platform=1&state=0",
         nullptr},
        {"getGameList",
         [](WebApiClient& c, const std::string&, int& e) {
             // The oAuthLogin row runs earlier on the same client, but the request test sets no
             // reply for it, so that login fails and session_key is still empty here.
             std::vector<GameInfo> g;
             return c.getGameList(g, e);
         },
         "/game/api/v1/gamelist", "GET", "client_version=&device_type=0&platform=0&session_key=&tags=default",
         nullptr},
        {"getMappedGameInfo",
         [](WebApiClient& c, const std::string&, int& e) {
             // The id does not fit in 32 bits, so a narrowing on its way to the query would show.
             GameInfo g;
             return c.getMappedGameInfo(1234567890123ull, g, e);
         },
         "/game/api/v1/gamemap", "GET", "co_id=1234567890123&co_type=webgame&session_key=", nullptr},
        {"getRegionList",
         [](WebApiClient& c, const std::string&, int& e) {
             std::vector<RegionInfo> r;
             return c.getRegionList(r, e);
         },
         "/schedule/api/v1/proxy/for/zone", "GET",
         "client_version=&device_type=&platform=0&session_key=&tags=", nullptr},
        {"schedule",
         [](WebApiClient& c, const std::string&, int& e) {
             // The third argument must not appear anywhere in the expected body.
             ScheduleInfo i;
             return c.schedule("zone1", "g7", "not sent", "qt1", i, e);
         },
         "/capi/schedule/v2/schedule", "POST", "",
         R"({"cgs":"","cgs_zone":"zone1","client_version":"","device_id":"0","game_id":"g7","gpu":"",)"
         R"("process_id":"","queable":1,"queue_token":"qt1","session_key":"","signature":"","thread_id":"",)"
         R"("timestamp":""})"},
        {"cancelQueue",
         [](WebApiClient& c, const std::string&, int& e) { return c.cancelQueue("g7", "qt1", e); },
         "/capi/v2/schedule/queue/exit", "POST", "",
         R"({"cgs_zone":"","client_version":"","device_id":"0","game_id":"g7","queue_token":"qt1",)"
         R"("session_key":"","signature":"","timestamp":""})"},
        {"connectCGS",
         [](WebApiClient& c, const std::string& address, int& e) {
             // Uses the address and not the base URL, so its request reaches the peer by another
             // way than those of the other rows.
             uint16_t p;
             return c.connectCGS(address, "g7", "u1", p, e);
         },
         "/requestGame", "GET", "GameId=g7&UserId=u1", nullptr},
    };
}

TEST_F(WebApiClientTest, EveryCallSendsItsPathMethodAndMembers) {
    for (const CallCase& c : everyCall()) {
        SCOPED_TRACE(c.name);
        // Needed because getServiceStatus and getGameStatus share a path; without it onlyRequest
        // would count two for the second of them.
        peer.clearRequests();
        int err = 0;
        // The result is ignored: no reply is set, so the calls fail, but their requests have been
        // recorded by then.
        c.call(client, peerAddress(), err);
        http_peer::Request request = onlyRequest(c.path);
        EXPECT_EQ(request.method, c.method);
        if (c.body) {
            EXPECT_EQ(request.body, c.body);
            EXPECT_EQ(request.header("Content-Type"), "application/json;charset=UTF-8");
            // A POST must carry its members in the body alone, with nothing in the URL.
            EXPECT_EQ(request.query, "");
        } else {
            EXPECT_EQ(request.query, c.query);
        }
    }
}

// Replies that carry no usable code, or a code other than 0: every call
// that reads a code fails with err = the code (-1 when there is none).
TEST_F(WebApiClientTest, EveryCallJudgesTheReplyCode) {
    // Covers a code that is absent, null, of another type or out of range. A fraction is cut, so
    // 3.9 gives 3, and of a wide integer the low 32 bits count, so 4294967297, which is 2^32 + 1,
    // gives 1. The last row has code 0 under HTTP status 503: the engine's failure wins, because
    // the reply is not judged after it.
    const struct {
        const char* name;
        int status;
        const char* body;  // "CODE" stands for the call's code member
        int err;
    } replies[] = {
        {"no code", 200, R"({"msg":"x","message":"x"})", kWebApiErrNoReplyCode},
        {"null code", 200, R"({"CODE":null})", kWebApiErrNoReplyCode},
        {"code as text", 200, R"({"CODE":"0"})", kWebApiErrNoReplyCode},
        {"code as boolean", 200, R"({"CODE":false})", kWebApiErrNoReplyCode},
        {"not JSON", 200, "<html>busy</html>", kWebApiErrNoReplyCode},
        {"not an object", 200, "[0]", kWebApiErrNoReplyCode},
        {"fraction", 200, R"({"CODE":3.9})", 3},
        {"negative", 200, R"({"CODE":-7})", -7},
        {"wide integer", 200, R"({"CODE":4294967297})", 1},
        {"refusal", 200, R"({"CODE":40001,"msg":"denied","message":"denied"})", 40001},
        {"HTTP status", 503, R"({"CODE":0})", corekit::kWebApiErrHttpStatusBase + 503},
    };
    for (const CallCase& c : everyCall()) {
        if (std::string(c.name) == "checkUpdate") continue;  // its reply has no code
        // connectCGS reads its code from a member of another name, so the placeholder is replaced
        // to suit the call.
        const std::string codeName = std::string(c.name) == "connectCGS" ? "ErrorCode" : "code";
        for (const auto& r : replies) {
            SCOPED_TRACE(std::string(c.name) + ": " + r.name);
            std::string body = r.body;
            size_t at = body.find("CODE");
            // Replaces the four letters of the placeholder. Bodies without it, such as the HTML
            // text, are sent unchanged.
            if (at != std::string::npos) body.replace(at, 4, codeName);
            peer.setReply(c.path, Reply(r.status, body));
            // A value no row expects, so a call that fails without writing err is noticed.
            int err = 12345;
            EXPECT_FALSE(c.call(client, peerAddress(), err));
            EXPECT_EQ(err, r.err);
        }
    }
}

TEST_F(WebApiClientTest, EngineFailuresGiveTheEngineResultAndLeaveOutputsAlone) {
    // Points the client at a port where the connection fails, so there is no reply and the
    // engine's result is the only source of err.
    test_support::RefusingPort refusing;
    client.setApiUrlBase("http://127.0.0.1:" + std::to_string(refusing.port()));
    std::string value = "kept";
    int err = 0;
    EXPECT_FALSE(client.getCloundConfig("k", "a", value, err));
    EXPECT_EQ(err, 7);  // CURLE_COULDNT_CONNECT
    EXPECT_EQ(value, "kept");
    EXPECT_TRUE(log.has("failed at web api calling, path=/configuration/api/v1/get, error=7")) << log.dump();

    // Filled beforehand to show the exception to the rule: this call empties its output even when
    // it fails.
    std::vector<RegionInfo> regions{{"z", "n", "p"}};
    EXPECT_FALSE(client.getRegionList(regions, err));
    EXPECT_TRUE(regions.empty());  // emptied before anything is sent

    // checkUpdate writes err only for an engine failure.
    bool need = true;
    // The update check writes its outputs only after the engine succeeds, so these values have to
    // survive the failed call.
    std::string a = "a", b = "b", url = "u";
    uint64_t ts = 5;
    EXPECT_FALSE(client.checkUpdate("1", need, a, b, url, ts, err));
    EXPECT_EQ(err, 7);
    EXPECT_TRUE(need);
    EXPECT_EQ(url, "u");
    EXPECT_EQ(ts, 5u);
}

TEST_F(WebApiClientTest, ConfigurationCallsCopyTheirOutputs) {
    // The time is wider than 32 bits, and err starts at 9, so the 0 seen below must have been
    // written by the call.
    peer.setReply("/configuration/api/v1/get/server/time", {200, R"({"code":0,"time":1700000000123})"});
    uint64_t time = 0;
    int err = 9;
    ASSERT_TRUE(client.getServerTime(time, err));
    EXPECT_EQ(time, 1700000000123ull);
    EXPECT_EQ(err, 0);

    peer.setReply("/configuration/api/v1/get", {200, R"({"code":0,"msg":""})"});
    std::string value = "kept";
    ASSERT_TRUE(client.getCloundConfig("k", "a", value, err));
    EXPECT_EQ(value, "");  // no "value": empty and still a success

    peer.setReply("/configuration/api/v1/service/status",
                  {200, R"({"code":0,"msg":"","global_enable":null,"global_online_time":42,)"
                        R"("game_enable":true,"game_online_time":43})"});
    // Each flag starts as the opposite of what the reply should give, so a flag that is not
    // written fails the test. Both calls below read the same reply, and only the second passes on
    // the game's half.
    bool globalEnable = true, gameEnable = false;
    uint64_t globalTime = 0, gameTime = 0;
    ASSERT_TRUE(client.getServiceStatus(globalEnable, globalTime, err));
    EXPECT_FALSE(globalEnable);  // null leaves the default
    EXPECT_EQ(globalTime, 42u);
    ASSERT_TRUE(client.getGameStatus("g", globalEnable, globalTime, gameEnable, gameTime, err));
    EXPECT_TRUE(gameEnable);
    EXPECT_EQ(gameTime, 43u);
}

TEST_F(WebApiClientTest, UpdateCheckNeedsAnInstallUrlOnlyWhenAnUpdateIsNeeded) {
    // The second row is the one failure: an update is needed but there is no URL to install from.
    // In the last row needUpdate is text and not a boolean; it is read as false, so the call
    // succeeds and leaves the URL alone.
    const struct {
        const char* reply;
        bool ok;
        bool need;
        const char* url;
        uint64_t timeStamp;
    } cases[] = {
        {R"({"needUpdate":false})", true, false, "kept", 0},
        {R"({"needUpdate":true,"install_url":""})", false, true, "", 0},
        {R"({"needUpdate":true,"install_url":"https://dl/x.pkg","time_stamp":77})", true, true,
         "https://dl/x.pkg", 77},
        {R"({"needUpdate":"yes"})", true, false, "kept", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        peer.setReply("/configuration/api/v1/client/update/check", Reply(200, c.reply));
        // Starts as the opposite of the expected value, so the comparison proves that the call
        // wrote it.
        bool need = !c.need;
        std::string first = "1", second = "2", url = "kept";
        // A reply without time_stamp has to bring this down to 0; the call writes it in every case
        // here.
        uint64_t ts = 99;
        int err = 12345;
        EXPECT_EQ(client.checkUpdate("1.0", need, first, second, url, ts, err), c.ok);
        EXPECT_EQ(need, c.need);
        EXPECT_EQ(url, c.url);
        EXPECT_EQ(ts, c.timeStamp);
        EXPECT_EQ(first, "1");
        EXPECT_EQ(second, "2");
        // This reply has no code and the engine did not fail, so err keeps the caller's value,
        // even in the row that returns false.
        EXPECT_EQ(err, 12345);
    }
}

TEST_F(WebApiClientTest, SignInKeepsTheSessionKeyOfTheLastSuccessfulLogin) {
    peer.setReply("/capi/login/v1/precode", {200, R"({"code":0,"message":"","precode":""})"});
    std::string precode = "kept";
    // Starts at 5, so the 0 checked after the failed call shows that the reply's code was copied
    // although the pre-code was empty.
    int err = 5;
    EXPECT_FALSE(client.getLoginPrecode("s", "d", "v", precode, err));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(precode, "kept");
    EXPECT_TRUE(log.has("failed to request precode."));

    // From here on the client holds "key-one"; the failed login that follows must not replace it.
    ASSERT_TRUE(login("key-one", err));
    EXPECT_EQ(err, 0);

    // A reply with a key but no user id fails and keeps the earlier key.
    peer.setReply("/capi/login/v1/oauth",
                  {200, R"({"code":0,"message":"","session_key":"key-two","session_info":{"openid":"o"}})"});
    std::string userId = "u", sessionKey = "k";
    EXPECT_FALSE(client.oAuthLogin("c", "o", "d", "v", userId, sessionKey, err));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(sessionKey, "k");
    EXPECT_TRUE(log.has("failed to request session key. session key or user id is empty."));

    // Drops the login requests, so each path checked below has exactly one request, from the five
    // calls that follow.
    peer.clearRequests();
    std::vector<GameInfo> games;
    GameInfo game;
    ScheduleInfo info;
    std::vector<RegionInfo> regions;
    // No replies are set for these paths, so the calls fail. That does not matter here, because
    // only the session key in their requests is examined.
    client.getGameList(games, err);
    client.getMappedGameInfo(1, game, err);
    client.schedule("z", "g", "", "", info, err);
    client.cancelQueue("g", "q", err);
    client.getRegionList(regions, err);
    EXPECT_EQ(onlyRequest("/game/api/v1/gamelist").param("session_key"), "key-one");
    EXPECT_EQ(onlyRequest("/game/api/v1/gamemap").param("session_key"), "key-one");
    // Members go out in name order, so queue_token stands right before session_key and one search
    // covers both: the empty token is sent, and the kept key follows it.
    EXPECT_NE(
        onlyRequest("/capi/schedule/v2/schedule").body.find(R"("queue_token":"","session_key":"key-one")"),
        std::string::npos);
    EXPECT_NE(onlyRequest("/capi/v2/schedule/queue/exit").body.find(R"("session_key":"key-one")"),
              std::string::npos);
    // The region list does not send the key even though the client has one.
    EXPECT_EQ(onlyRequest("/schedule/api/v1/proxy/for/zone").param("session_key"), "");
    // The key never reaches a log line.
    EXPECT_TRUE(log.never("key-one")) << log.dump();
}

TEST_F(WebApiClientTest, CatalogueAndSchedulingCallsFillTheirOutputsOnlyOnSuccess) {
    peer.setReply(
        "/game/api/v1/gamelist",
        {200,
         R"({"code":0,"message":"","game_infos":[{"game_id":"g1","name":"One","type":3,)"
         R"("status":"online","online_time":17,"icon_image":"i.png","timestamp":"t"},{"name":"Two"}]})"});
    // Five entries to begin with and two in the reply: a size of 2 shows that the list is replaced
    // and not extended. The second entry has no game_id and has to come out with an empty one.
    std::vector<GameInfo> games(5);
    int err = 9;
    ASSERT_TRUE(client.getGameList(games, err));
    EXPECT_EQ(err, 0);
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games[0].gameId, "g1");
    EXPECT_EQ(games[0].type, 3);
    EXPECT_EQ(games[0].status, "online");
    EXPECT_EQ(games[0].onlineTime, 17u);
    EXPECT_EQ(games[0].iconImage, "i.png");
    EXPECT_EQ(games[1].name, "Two");
    EXPECT_EQ(games[1].gameId, "");

    peer.setReply("/game/api/v1/gamemap",
                  {200, R"({"code":0,"message":"","game_id":987654321012,"type":2})"});
    GameInfo game;
    // The reply has no name, so this text has to disappear; it would stay if the call wrote only
    // the fields it received.
    game.name = "stale";
    ASSERT_TRUE(client.getMappedGameInfo(5, game, err));
    EXPECT_EQ(game.gameId, "987654321012");
    EXPECT_EQ(game.type, 2);
    EXPECT_EQ(game.name, "");

    peer.setReply(
        "/schedule/api/v1/proxy/for/zone",
        {200,
         R"({"code":0,"zones":[{"name":"East","zoneId":"z1","proxy":"10.0.0.1:8000"},{"zoneId":"z2"}]})"});
    // The second zone has only an id, which shows that a missing name or proxy does not drop the
    // entry or fail the call.
    std::vector<RegionInfo> regions;
    ASSERT_TRUE(client.getRegionList(regions, err));
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].zoneId, "z1");
    EXPECT_EQ(regions[0].name, "East");
    EXPECT_EQ(regions[0].proxy, "10.0.0.1:8000");
    EXPECT_EQ(regions[1].zoneId, "z2");

    peer.setReply(
        "/capi/schedule/v2/schedule",
        {200,
         R"({"code":0,"msg":"","allocate_result":{"proxy":"p:1","cgs":"c:2","token":"tk","index":"4"}})"});
    // The four values in the reply differ, so two fields swapped while copying would be noticed.
    ScheduleInfo info;
    ASSERT_TRUE(client.schedule("z", "g", "", "", info, err));
    EXPECT_EQ(info.proxy, "p:1");
    EXPECT_EQ(info.cgs, "c:2");
    EXPECT_EQ(info.token, "tk");
    EXPECT_EQ(info.index, "4");

    // A refusal leaves the outputs and logs the reply's text, masked.
    peer.setReply("/capi/schedule/v2/schedule",
                  {200, R"({"code":1201,"msg":"queue full, token=tk9","allocate_result":{"token":"tk8"}})"});
    // The refusal below also carries an allocate_result, whose values must not reach this object.
    ScheduleInfo kept{"a", "b", "c", "d"};
    EXPECT_FALSE(client.schedule("z", "g", "", "q", kept, err));
    EXPECT_EQ(err, 1201);
    EXPECT_EQ(kept.proxy, "a");
    EXPECT_TRUE(log.has(
        "failed to schedule, response:code=1201, msg=queue full, token=***, path=/capi/schedule/v2/schedule"))
        << log.dump();
    // "tk8" stands in a part of the reply that is not logged at all, while "tk9" stands in the
    // logged message and has to be masked there.
    EXPECT_TRUE(log.never("tk8"));
    EXPECT_TRUE(log.never("tk9"));

    // The code alone is a complete reply for this call, which has no outputs to fill.
    peer.setReply("/capi/v2/schedule/queue/exit", {200, R"({"code":0})"});
    ASSERT_TRUE(client.cancelQueue("g", "q", err));
    EXPECT_EQ(err, 0);
}

TEST_F(WebApiClientTest, TheGameServerPortMustBeAPort) {
    // Leading blanks, a sign and trailing text are accepted, as " +8080/tcp" shows. 85537 is 65536
    // + 20001, so a narrowing without a range check would pass it off as 20001. The twenty-digit
    // number overflows even a 64-bit long. A port sent as a JSON number is refused like a missing
    // one, because the member is read as text.
    const struct {
        const char* reply;
        bool ok;
        uint16_t port;
        int err;
    } cases[] = {
        {R"({"ErrorCode":0,"RemoteTCPPort":"20001"})", true, 20001, 0},
        {R"({"ErrorCode":0,"RemoteTCPPort":" +8080/tcp"})", true, 8080, 0},
        {R"({"ErrorCode":0,"RemoteTCPPort":"65535"})", true, 65535, 0},
        {R"({"ErrorCode":0,"RemoteTCPPort":"65536"})", false, 7, kWebApiErrBadPort},
        {R"({"ErrorCode":0,"RemoteTCPPort":"85537"})", false, 7, kWebApiErrBadPort},
        {R"({"ErrorCode":0,"RemoteTCPPort":"0"})", false, 7, kWebApiErrBadPort},
        {R"({"ErrorCode":0,"RemoteTCPPort":"-443"})", false, 7, kWebApiErrBadPort},
        {R"({"ErrorCode":0,"RemoteTCPPort":"99999999999999999999"})", false, 7, kWebApiErrBadPort},
        {R"({"ErrorCode":0,"RemoteTCPPort":"port"})", false, 7, kWebApiErrBadPort},
        {R"({"ErrorCode":0,"RemoteTCPPort":20001})", false, 7, kWebApiErrBadPort},
        {R"({"ErrorCode":0})", false, 7, kWebApiErrBadPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        peer.setReply("/requestGame", Reply(200, c.reply));
        // The failing rows expect this 7 back, which shows that a refused port leaves the output
        // alone.
        uint16_t port = 7;
        int err = 12345;
        EXPECT_EQ(client.connectCGS(peerAddress(), "g", "u", port, err), c.ok);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(WebApiClientTest, TheGameServerAddressCannotReachBeyondHostAndPort) {
    peer.setReply("/requestGame", {200, R"({"ErrorCode":0,"RemoteTCPPort":"20001"})"});
    // Each entry breaks one rule of the address check: a port that is zero, too large, empty or
    // followed by a second colon; a character that would begin a path, user part or fragment; a
    // blank; a bracket left open or followed by other text; and letters that are not hex digits.
    const char* bad[] = {"",
                         "127.0.0.1:0",
                         "127.0.0.1:65536",
                         "127.0.0.1:",
                         "127.0.0.1:80:81",
                         "127.0.0.1/admin?x=",
                         "user@127.0.0.1",
                         "127.0.0.1#frag",
                         "127.0.0.1 :80",
                         "[::1",
                         "[::1]x",
                         "[zz]:80"};
    for (const char* address : bad) {
        SCOPED_TRACE(address);
        uint16_t port = 7;
        int err = 0;
        EXPECT_FALSE(client.connectCGS(address, "g", "u", port, err));
        EXPECT_EQ(err, kWebApiErrBadAddress);
        EXPECT_EQ(port, 7);
    }
    // The addresses are refused before anything is sent, so the peer must not have seen a single
    // request.
    EXPECT_TRUE(peer.requests().empty());

    // The client's base URL is never used for the game server.
    client.setApiUrlBase("http://127.0.0.1:1");
    // The base URL now leads away from the peer, so success here proves that the address argument
    // alone decided where the request went.
    uint16_t port = 0;
    int err = 0;
    EXPECT_TRUE(client.connectCGS(peerAddress(), "g", "u", port, err));
    EXPECT_EQ(port, 20001);
    // Compares the whole target, so an extra path segment or a doubled slash from joining base and
    // path would fail.
    EXPECT_EQ(onlyRequest("/requestGame").target, "/requestGame?GameId=g&UserId=u");
}

TEST_F(WebApiClientTest, ANewBaseUrlTakesEffectForTheNextCall) {
    // Two peers answer the same path with different times, so the value received tells which one
    // was asked.
    http_peer::HttpPeer second;
    ASSERT_TRUE(second.start());
    peer.setReply("/configuration/api/v1/get/server/time", {200, R"({"code":0,"time":1})"});
    second.setReply("/configuration/api/v1/get/server/time", {200, R"({"code":0,"time":2})"});
    uint64_t time = 0;
    int err = 0;
    ASSERT_TRUE(client.getServerTime(time, err));
    EXPECT_EQ(time, 1u);
    client.setApiUrlBase(second.baseUrl());
    ASSERT_TRUE(client.getServerTime(time, err));
    EXPECT_EQ(time, 2u);
    // One request in total: the second call went to the new address and did not try the old one as
    // well.
    EXPECT_EQ(peer.requests().size(), 1u);

    // downloadData takes its URL whole.
    peer.setReply("/files/blob", {200, std::string("\x00\x01\x02", 3), "application/octet-stream"});
    // Holds one byte beforehand to tell replacing from appending. The reply above is built with an
    // explicit length of 3 because its first byte is zero, which would end a plain C string at
    // once.
    std::vector<uint8_t> data{9};
    ASSERT_TRUE(client.downloadData(peer.baseUrl() + "/files/blob", data, err));
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 1, 2}));
    // No reply is set for this path, so the peer answers 404, and the engine reports its status
    // base plus 404.
    EXPECT_FALSE(client.downloadData(peer.baseUrl() + "/files/none", data, err));
    EXPECT_EQ(err, corekit::kWebApiErrHttpStatusBase + 404);
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 1, 2}));  // untouched by the failure
    // The client's base URL points at the second peer by now, yet the download did not go there.
    EXPECT_TRUE(second.requests("/files/blob").empty());
}

// Only compares addresses and sends nothing, so the process-wide client needs no peer here; the
// other tests stay away from it, since its state would carry over between them.
TEST_F(WebApiClientTest, TheSharedClientIsOneObject) {
    EXPECT_EQ(&WebApiClient::getInstance(), &WebApiClient::getInstance());
}

}  // namespace
}  // namespace webapi
}  // namespace client
}  // namespace cg
