#pragma once

// Every service the player meets on its road, started in this process on
// loopback: the web API (server time, region support, maintenance status,
// cloud configuration with the game's thresholds, client address; the
// region list is served under the same base, as the service serves it),
// the sign-in service, the schedule service (queue rounds, then the relay
// proxy and game server), the speed-test server (both regions point at
// it), the relay proxy with its transport probe (and, for the stream
// transport, the stream proxy the allocation names), the game server with its
// rate-control port, streaming the test pattern and a tone once the
// client's session began, the analytics collector, the ZK platform (its
// address exported to the ZK SDK stand-in of every process started from
// here) and a sink for the log
// and signed-report uploads, so nothing leaves the machine.
//
// Threads: start and stop from one thread; the fakes answer on their own
// threads; the getters may be called from any thread once started.

#include "tests/peers/collector/fake_collector.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/regionlist/fake_region_list.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/peers/relay_proxy/fake_stream_proxy.h"
#include "tests/peers/schedule/fake_schedule_server.h"
#include "tests/peers/signin/fake_signin_server.h"
#include "tests/peers/speedtest/speedtest_peer.h"
#include "tests/peers/testbed/road_script.h"
#include "tests/peers/webapi/fake_web_api.h"
#include "tests/peers/zkplatform/fake_zk_platform.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

// The game the road plays and its regions.
constexpr const char* kRoadGameId = "500001";
constexpr const char* kRoadGameName = "MORVA test pattern";
constexpr const char* kRoadRegions[2] = {"zone-1", "zone-2"};
// What the game server streams once the session began.
constexpr int kRoadFps = 60;
constexpr int kRoadWidth = 1280;
constexpr int kRoadHeight = 720;
constexpr int kRoadSampleRate = 48000;
constexpr int kRoadChannels = 2;

// The global cloud configuration the web API serves for the transport.
std::string globalCloudConfig(RoadTransport transport);

// Frames never recorded that FrameFigures names one by one.
constexpr size_t kMaxNamedUnrecorded = 1000;

// What the player's frame records say of the video it received.
struct FrameFigures {
    // Records by their loss value: 0 a picture shown, 1 dropped by the
    // client, 2 lost before it, 3 and 4 decoding failures, 5 handed to a
    // minimised window.
    std::map<int, int> byLoss;
    // Frame indices from the first record's to the last's; frames in that
    // range the player recorded more than once, and never.
    uint64_t firstIndex = 0;
    uint64_t lastIndex = 0;
    int recordedTwice = 0;
    int64_t neverRecorded = 0;
    // The first of them (at most kMaxNamedUnrecorded), in order.
    std::vector<uint64_t> unrecordedIndices;
    // Receive to shown, ms of the player's clock, of each picture shown.
    std::vector<int64_t> receiveToShownMs;
    // When each picture was shown, ms of the player's clock.
    std::vector<int64_t> shownAtMs;
    // Records whose frame the decoder turned into a picture (it stamped
    // the decode's end), shown or not: what the window could have shown.
    int decoded = 0;
};

// Records the player sent just before its connection was reset are lost
// with it, as on any network, and the player cannot know which: it names
// the frames whose records went out shortly before a connection closed
// (`inFlight`, from its log). Of the frames never recorded, only those are
// excused; any other is the player's fault, and so is any when the
// unrecorded frames were too many to name.
int64_t recordsLostInFlight(const FrameFigures& figures, const std::set<int64_t>& inFlight);

class TestbedServices {
public:
    explicit TestbedServices(const RoadScript& script);
    ~TestbedServices();
    TestbedServices(const TestbedServices&) = delete;
    TestbedServices& operator=(const TestbedServices&) = delete;

    // Starts every fake; false with the reason in `why`.
    bool start(std::string& why);
    // Stops the stream and every fake; safe to call twice.
    void stop();

    // The service bases, "http://127.0.0.1:<port>".
    std::string apiServiceBase() const { return m_webApi.baseUrl(); }
    std::string webApiBase() const { return m_webApi.baseUrl(); }
    std::string scheduleApiBase() const { return m_schedule.baseUrl(); }
    std::string signInBase() const { return m_signIn.baseUrl(); }
    std::string uploadBase() const { return m_uploads.baseUrl(); }
    int probePort() const { return m_proxy.port(); }
    // The port the allocation names: the stream proxy's for the stream
    // transport, else the relay proxy's.
    int sessionProxyPort() const { return m_streamProxy ? m_streamProxy->port() : m_proxy.port(); }
    // Datagrams the loss on the UDP path dropped so far, both directions.
    uint64_t udpDropped() const;
    // Datagrams the player rebuilt through FEC from the proxy's repair
    // segments, as its own acknowledgements count them.
    uint64_t fecRebuilt();
    int speedTestPort() const { return m_speedTest.port(); }
    int collectorPort() const { return m_collector.port(); }
    int rateControlPort() const { return m_rateControl.port(); }
    // Settings lines ("[section]\nkey = value\n") that point a client at the
    // game server's key.
    std::string gameServerSettings() { return m_gameServer.clientSettings(); }

    signin_peer::FakeSignInServer& signIn() { return m_signIn; }
    // The web API's server, for tests that add routes to it.
    webapi_peer::FakeWebApi& webApi() { return m_webApi; }
    // From now on the schedule service takes only this session's requests.
    void acceptSession(const std::string& sessionKey, const std::string& launchToken) {
        m_schedule.requireCredentials(sessionKey, launchToken);
    }

    // What the fakes saw, for the runner's figures.
    speedtest_peer::SpeedTestPeer& speedTest() { return m_speedTest; }
    collector_peer::FakeCollector& collector() { return m_collector; }
    int framesSent() const;
    // The frame records the player sent back to the game server, counted
    // by their loss value: 0 a picture shown, 1 dropped by the client, 2
    // lost before it, 3 to 5 decoding failures.
    std::map<int, int> frameRecords() { return frameFigures().byLoss; }
    FrameFigures frameFigures();
    int queueRounds() const { return m_script.queueRounds; }
    int audioFramesSent() const { return m_audioSent.load(); }
    // From the session's begin to the stream's start at the game server,
    // ms; -1 before the stream started.
    int64_t serverStartMs() const { return m_serverStartMs.load(); }
    int resets() const { return m_resets.load(); }

private:
    void stream();

    const RoadScript m_script;
    webapi_peer::FakeWebApi m_webApi;
    regionlist_peer::FakeRegionList m_regions;
    signin_peer::FakeSignInServer m_signIn;
    schedule_peer::FakeScheduleServer m_schedule;
    speedtest_peer::SpeedTestPeer m_speedTest;
    game_server::FakeGameServer m_gameServer;
    relay_proxy::FakeRelayProxy m_proxy;
    std::unique_ptr<relay_proxy::FakeStreamProxy> m_streamProxy;  // the stream transport only
    media::RateControlSink m_rateControl;
    collector_peer::FakeCollector m_collector;
    http_peer::HttpPeer m_uploads;
    zk_platform::FakeZkPlatform m_zkPlatform;
    std::unique_ptr<game_server::MediaStreamer> m_streamer;

    std::thread m_streamThread;  // waits for the session's begin, then streams and drops
    std::mutex m_mutex;          // guards m_stopping for m_stopped
    std::condition_variable m_stopped;
    bool m_stopping = false;
    bool m_started = false;
    std::atomic<int> m_audioSent{0};
    std::atomic<int64_t> m_serverStartMs{-1};
    std::atomic<int> m_resets{0};
};

}  // namespace testbed
