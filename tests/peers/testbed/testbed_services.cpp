#include "tests/peers/testbed/testbed_services.h"

#include "gamelink/video/rate_control_channel.h"
#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/http/maintain_status.h"
#include "tests/peers/media/aac_tone.h"
#include "tests/peers/testbed/video_testbed.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

namespace testbed {

namespace {

constexpr int kLoopbackTimeoutSeconds = 10;
// The client's frame-record message.
constexpr uint32_t kClientFrameInfoType = 7;
// The cloud configuration's network requirement for the road's game: what
// the speed-test server's rate passes with room to spare.
constexpr int kRoadMinBandwidthMbps = 2;
constexpr int kRoadMaxLatencyMs = 200;
// The speed-test server's rate: 40 Mbit/s over all transfers.
constexpr int64_t kSpeedTestBytesPerSecond = 5 * 1000 * 1000;

// The relay proxy's ability bits: TCP, UDP, multi-channel.
constexpr uint16_t kAbilityTcp = 0x01;
constexpr uint16_t kAbilityUdp = 0x02;
constexpr uint16_t kAbilityMulti = 0x04;
// The loss on the UDP path is drawn from this seed, so a road repeats its
// drops as far as the datagrams repeat.
constexpr uint64_t kUdpLossSeed = 67;
// What the proxies send over BSX is protected as a FEC-sending server's
// stream: groups of 8 data segments and 2 repair segments.
constexpr relay_proxy::RelayFec kUdpFec{8, 10};

bool stalled(const RoadScript& script, const char* name) { return script.stalls.count(name) != 0; }

}  // namespace

std::string globalCloudConfig(RoadTransport transport) {
    switch (transport) {
        case RoadTransport::kBsx:
            return "{\"reconnect_enable\":1,\"udp_enable_rate\":1}";
        case RoadTransport::kStream:
            return "{\"reconnect_enable\":1,\"multi_enable_rate\":1,\"mctp_tcp_enable_rate\":0}";
        case RoadTransport::kTcp:
            break;
    }
    return "{\"reconnect_enable\":1}";
}

TestbedServices::TestbedServices(const RoadScript& script) : m_script(script) {}

TestbedServices::~TestbedServices() { stop(); }

int TestbedServices::framesSent() const { return m_streamer ? m_streamer->sent() : 0; }

uint64_t TestbedServices::udpDropped() const {
    return m_streamProxy ? m_streamProxy->udpDropped() : m_proxy.bsxDropped();
}

uint64_t TestbedServices::fecRebuilt() {
    return m_streamProxy ? m_streamProxy->clientRebuiltSegments() : m_proxy.bsxClientRebuilt();
}

FrameFigures TestbedServices::frameFigures() {
    FrameFigures figures;
    // Offsets in the record message less the 16-byte frame start and
    // header that the server strips: frame index (u64), receive time,
    // decode end and presentation time (i64 ms), the loss byte;
    // little-endian.
    constexpr size_t kIndexOffset = 20 - 16;
    constexpr size_t kReceiveOffset = 76 - 16;
    constexpr size_t kDecodedOffset = 100 - 16;
    constexpr size_t kShownOffset = 108 - 16;
    constexpr size_t kLossOffset = 142 - 16;
    auto u64 = [](const game_server::Bytes& b, size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
        return v;
    };
    std::map<uint64_t, int> byIndex;
    for (const game_server::ClientFrame& frame : m_gameServer.framesOf(kClientFrameInfoType)) {
        if (frame.plain.size() <= kLossOffset) continue;
        const int loss = frame.plain[kLossOffset];
        ++figures.byLoss[loss];
        ++byIndex[u64(frame.plain, kIndexOffset)];
        if (u64(frame.plain, kDecodedOffset) != 0) ++figures.decoded;
        if (loss == 0) {
            const auto shownMs = static_cast<int64_t>(u64(frame.plain, kShownOffset));
            figures.receiveToShownMs.push_back(shownMs -
                                               static_cast<int64_t>(u64(frame.plain, kReceiveOffset)));
            figures.shownAtMs.push_back(shownMs);
        }
    }
    // Records are sent as each frame's fate is known (a frame the client
    // drops is recorded before the ones still decoding), so their order is
    // not the frames' order: each frame from the first to the last must have
    // exactly one.
    if (!byIndex.empty()) {
        figures.firstIndex = byIndex.begin()->first;
        figures.lastIndex = byIndex.rbegin()->first;
        for (const auto& [index, count] : byIndex) figures.recordedTwice += count - 1;
        figures.neverRecorded = static_cast<int64_t>(figures.lastIndex - figures.firstIndex + 1) -
                                static_cast<int64_t>(byIndex.size());
        uint64_t expected = figures.firstIndex;
        for (const auto& entry : byIndex) {
            for (; expected < entry.first && figures.unrecordedIndices.size() < kMaxNamedUnrecorded;
                 ++expected)
                figures.unrecordedIndices.push_back(expected);
            expected = entry.first + 1;
        }
    }
    return figures;
}

int64_t recordsLostInFlight(const FrameFigures& figures, const std::set<int64_t>& inFlight) {
    if (figures.neverRecorded != static_cast<int64_t>(figures.unrecordedIndices.size())) return 0;
    int64_t lost = 0;
    for (const uint64_t index : figures.unrecordedIndices)
        lost += inFlight.count(static_cast<int64_t>(index));
    return lost;
}

bool TestbedServices::start(std::string& why) {
    // The game server first: the proxy hands its connections over, and the
    // schedule service's allocation names the proxy's port.
    m_gameServer.enableHandshake();
    m_proxy.backend = m_gameServer.backend();
    // What the relay proxy offers decides, with the cloud configuration's
    // rates, which transport the session takes: UDP for BSX; for the
    // stream, multi-channel without UDP (an offered UDP wins over it). The
    // TCP road keeps the proxy's full answer, which a rate of 0 turns down.
    switch (m_script.transport) {
        case RoadTransport::kBsx:
            m_proxy.ability.mask = kAbilityTcp | kAbilityUdp;
            m_proxy.bsxLossPercent = m_script.udpLossPercent;
            m_proxy.bsxLossSeed = kUdpLossSeed;
            m_proxy.bsxFec = kUdpFec;
            break;
        case RoadTransport::kStream:
            m_proxy.ability.mask = kAbilityTcp | kAbilityMulti;
            break;
        case RoadTransport::kTcp:
            break;
    }
    if (!m_proxy.start(m_script.probePort)) {
        why = "the relay proxy cannot listen on port " + std::to_string(m_script.probePort);
        return false;
    }
    if (m_script.transport == RoadTransport::kStream) {
        // The relay proxy then only answers the probe; the session's
        // channels go to the stream proxy in front of the same game server.
        relay_proxy::StreamProxyConfig config;
        config.udpLossPercent = m_script.udpLossPercent;
        config.seed = kUdpLossSeed;
        config.fec = kUdpFec;
        // The game server takes every upstream byte as it comes; a copy
        // kept for the whole road would only grow.
        config.keepUpstream = false;
        // A reconnection comes back over plain TCP to the same address.
        config.relayBackend = m_gameServer.backend();
        m_streamProxy = std::make_unique<relay_proxy::FakeStreamProxy>(config);
        m_gameServer.attach(*m_streamProxy);
        if (!m_streamProxy->start()) {
            why = "the stream proxy cannot listen";
            return false;
        }
    }
    if (!m_rateControl.start()) {
        why = "the rate-control port cannot listen";
        return false;
    }
    m_streamer = std::make_unique<game_server::MediaStreamer>(m_gameServer);
    // The proxy hands the client's IDR requests to the game server, which
    // answers with an IDR as a live encoder would.
    game_server::MediaStreamer* streamer = m_streamer.get();
    m_rateControl.setOnRequest([streamer](const relay_proxy::ProxyRequest& r) {
        if (r.code == cg::client::game::kRateControlIdrRequest) streamer->requestIdr();
    });
    if (!m_speedTest.start(m_script.speedTestPort)) {
        why = "the speed-test server cannot listen on port " + std::to_string(m_script.speedTestPort);
        return false;
    }
    m_speedTest.setRate(kSpeedTestBytesPerSecond);
    if (stalled(m_script, "speed-test")) m_speedTest.setStall(true);

    if (!m_regions.start()) {
        why = "the region list cannot listen";
        return false;
    }
    const std::string speedTest = "127.0.0.1:" + std::to_string(m_speedTest.port());
    if (stalled(m_script, "region-list"))
        m_regions.script({regionlist_peer::Answer::stalled()});
    else
        m_regions.script({regionlist_peer::Answer::zones(
            {{"Region one", kRoadRegions[0], speedTest}, {"Region two", kRoadRegions[1], speedTest}})});

    if (!m_webApi.start()) {
        why = "the web API cannot listen";
        return false;
    }
    m_webApi.setServerTime(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
    if (stalled(m_script, "server-time")) m_webApi.stallServerTime();
    m_webApi.setProvinceSupportReply(
        webapi_peer::provinceSupportReply("0", m_script.regionRefused ? "0" : "1"));
    if (stalled(m_script, "region-support")) m_webApi.stallProvinceSupport();
    m_webApi.setGameThresholds(kRoadGameId, {{"default", kRoadMinBandwidthMbps, kRoadMaxLatencyMs}});
    // The service lets the session reconnect after a dropped connection,
    // and asks for the road's transport with a rate of 1 (always chosen).
    m_webApi.setCloudConfig("game-config-global", globalCloudConfig(m_script.transport));
    if (stalled(m_script, "cloud-config")) m_webApi.stallCloudConfig();
    m_webApi.setClientAddressReply(
        webapi_peer::clientAddressReply("CN", "Guangdong", "Shenzhen", "Nanshan", "telecom", "127.0.0.1"));
    if (stalled(m_script, "client-address")) m_webApi.stallClientAddress();
    http_peer::MaintainStatus online;
    online.gameId = kRoadGameId;
    m_webApi.http().setReply(http_peer::kServiceStatusPath, http_peer::maintainStatusReply(online));
    // The service serves the region list under the same base as the rest
    // of its API: requests for it go on to the region-list fake.
    const int regionPort = std::stoi(m_regions.baseUrl().substr(m_regions.baseUrl().rfind(':') + 1));
    m_webApi.http().route("GET", regionlist_peer::kZonePath, [regionPort](const http_peer::Request& request) {
        httplib::Client client("127.0.0.1", regionPort);
        client.set_read_timeout(3600, 0);  // a stalled answer is held as long as the fake holds it
        client.set_connection_timeout(kLoopbackTimeoutSeconds, 0);
        const std::string target = request.query.empty() ? request.path : request.path + "?" + request.query;
        const httplib::Result result = client.Get(target);
        if (!result) return http_peer::Reply(502, "");
        return http_peer::Reply(result->status, result->body);
    });

    if (!m_signIn.start()) {
        why = "the sign-in service cannot listen";
        return false;
    }
    if (!m_schedule.start()) {
        why = "the schedule service cannot listen";
        return false;
    }
    schedule_peer::Allocation allocation;
    allocation.zone = kRoadRegions[0];
    allocation.proxy = "127.0.0.1:" + std::to_string(sessionProxyPort());
    m_schedule.queueThenAllocate(m_script.queueRounds, allocation);
    if (m_script.scheduleError != 0) {
        std::vector<http_peer::Reply> replies{schedule_peer::errorReply(m_script.scheduleError, "refused")};
        for (int i = 1; i <= m_script.queueRounds; ++i)
            replies.push_back(
                schedule_peer::queueReply("queue-token-" + std::to_string(i), m_script.queueRounds - i + 1));
        replies.push_back(schedule_peer::allocationReply(allocation));
        m_schedule.scriptSchedule(replies);
    }
    if (stalled(m_script, "schedule")) m_schedule.stall(schedule_peer::kSchedulePath);

    if (!m_collector.start()) {
        why = "the analytics collector cannot listen";
        return false;
    }
    if (!m_uploads.start(0)) {
        why = "the upload sink cannot listen";
        return false;
    }
    m_uploads.setDefaultReply(http_peer::Reply(200, "{\"code\":0}"));
    if (!m_zkPlatform.start()) {
        why = "the ZK platform cannot listen";
        return false;
    }
    m_zkPlatform.exportAddress();

    m_started = true;
    m_streamThread = std::thread([this] { stream(); });
    return true;
}

void TestbedServices::stream() {
    auto stopping = [this](int waitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_stopped.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_stopping; });
    };
    while (!m_gameServer.waitForBegin(200)) {
        if (stopping(0)) return;
    }
    const auto sessionBegun = std::chrono::steady_clock::now();
    // Enough frames for the longest road; the stream is stopped at the end.
    game_server::MediaStreamConfig config =
        benchStreamConfig(kRoadWidth, kRoadHeight, kRoadFps, (m_script.timeoutSeconds + 10) * kRoadFps);
    if (!m_streamer->start(config)) return;
    const auto begun = std::chrono::steady_clock::now();
    m_serverStartMs = std::chrono::duration_cast<std::chrono::milliseconds>(begun - sessionBegun).count();

    // The sound: stream-in (stream id, codec 1 = AAC, channels, 0, rate),
    // then one second of the tone over and over, paced as it plays.
    game_server::Bytes streamIn{1, 1, static_cast<uint8_t>(kRoadChannels), 0, 0, 0, 0, 0};
    game_server::putU32(streamIn, 4, static_cast<uint32_t>(kRoadSampleRate));
    m_gameServer.send(game_server::bodyFrame(3, 5, streamIn));
    const std::vector<game_server::Bytes> tone =
        media::aacToneFrames(kRoadSampleRate, kRoadChannels, 440.0, kRoadSampleRate / 1024);
    const auto frameTime = std::chrono::microseconds(1024LL * 1000000 / kRoadSampleRate);
    auto next = std::chrono::steady_clock::now();
    bool dropped = false;
    for (size_t i = 0; !tone.empty(); ++i) {
        m_gameServer.send(game_server::audioFrame(1, tone[i % tone.size()]));
        ++m_audioSent;
        if (!dropped && m_script.dropAfterSeconds > 0 &&
            std::chrono::steady_clock::now() - begun >= std::chrono::seconds(m_script.dropAfterSeconds)) {
            dropped = true;
            // The stream's channels go all at once, as a network that
            // went away; TCP and BSX lose the game server's connection.
            if (m_streamProxy)
                m_streamProxy->dropAllChannels();
            else
                m_gameServer.resetConnection();
            ++m_resets;
        }
        next += frameTime;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (stopping(static_cast<int>(std::max<int64_t>(0, wait.count())))) break;
    }
    if (tone.empty()) {
        while (!stopping(1000)) {
        }
    }
}

void TestbedServices::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    if (m_streamThread.joinable()) m_streamThread.join();
    if (m_streamer) m_streamer->stop();
    if (!m_started) return;
    m_started = false;
    m_webApi.stop();
    m_regions.stop();
    m_signIn.stop();
    m_schedule.stop();
    m_speedTest.stop();
    m_proxy.stop();
    if (m_streamProxy) m_streamProxy->stop();
    m_gameServer.stop();
    m_rateControl.stop();
    m_collector.stop();
    m_uploads.stop();
    m_zkPlatform.stop();
}

}  // namespace testbed
