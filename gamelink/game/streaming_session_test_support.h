#pragma once

// Test helpers: a recording owner of a session, and a session brought to the
// streaming state (14, the game running) against the fake relay proxy and
// the fake game server with its server-side handshake. Tests of the session
// and of what joins it (video, audio) start from here:
//
//     StreamingSession s;            // encryption negotiated, keyboard and
//     ASSERT_TRUE(s.start());        // mouse encrypted
//     s.server.send(game_server::audioFrame(...));
//     ... s.process, s.owner ...
//
// Threads: the owner's notices come on session threads; every accessor
// locks.

#include "gamelink/game/process.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/gamebase/game_test_support.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cg::client::game::testing {

// Records every notice as an event: its name, integers and text.
class RecordingOwner : public ProcessCallback {
public:
    struct Event {
        // Events name only what they carry: the fields after are optional.
        Event(std::string n, std::vector<int> v = {}, std::string t = {}, std::vector<uint8_t> b = {},
              std::vector<float> f = {})
            : name(std::move(n)),
              values(std::move(v)),
              text(std::move(t)),
              bytes(std::move(b)),
              floats(std::move(f)) {}
        std::string name;
        std::vector<int> values;
        std::string text;
        std::vector<uint8_t> bytes;
        std::vector<float> floats;
    };

    void onProcessState(int state) override { add({"state", {state}}); }
    void onProcessConnect(int m, int c, int s, const char* msg) override {
        add({"connect", {m, c, s}, str(msg)});
    }
    void onProcessDisconnect(int m, int c, int s, const char* msg) override {
        add({"disconnect", {m, c, s}, str(msg)});
    }
    void onProcessRecv(const unsigned char*, unsigned) override {}
    void onProcessAuth(int m, int c, int s, const char* msg) override { add({"auth", {m, c, s}, str(msg)}); }
    void onProcessBegin(int m, int c, int s, const char* msg) override {
        add({"begin", {m, c, s}, str(msg)});
    }
    void onProcessEnd(int m, int c, int s, const char* msg) override { add({"end", {m, c, s}, str(msg)}); }
    void onProcessDocDownload(int m, int c, int s, const char* msg) override {
        add({"download", {m, c, s}, str(msg)});
    }
    void onProcessDocUpload(int m, int c, int s, const char* msg) override {
        add({"upload", {m, c, s}, str(msg)});
    }
    void onProcessAudioStreamIn(int id, int codec, int v2, int ch, int v3, int v0, int rate,
                                int bits) override {
        add({"audio in", {id, codec, v2, ch, v3, v0, rate, bits}});
    }
    void onProcessAudioStreamOut(int id) override { add({"audio out", {id}}); }
    void onProcessAudioData(int id, int flag, int v2, int ch, int v3, int v0, int rate, int bits,
                            const void** data, int* length) override {
        Event e{"audio data", {id, flag, v2, ch, v3, v0, rate, bits}};
        if (data && length && data[0] && length[0] > 0) {
            const auto* p = static_cast<const uint8_t*>(data[0]);
            e.bytes.assign(p, p + length[0]);
        }
        add(std::move(e));
    }
    // Takes each decoded picture and its record (decode thread); set before
    // the session opens. Without it the record is freed here.
    std::function<void(frame_info_t*, uint8_t**, int*)> videoFrameHandler;
    void onProcessVideoFrame(frame_info_t* info, uint8_t** planes, int* strides) override {
        if (videoFrameHandler)
            videoFrameHandler(info, planes, strides);
        else
            FrameInfoManager::freeInfo(info);
        add({"video frame"});
    }
    void onProcessCursorVisibility(bool v) override { add({"cursor visibility", {v ? 1 : 0}}); }
    void onProcessCursorPos(float x, float y) override { add({"cursor pos", {}, "", {}, {x, y}}); }
    void onProcessGameControllerVibration(int index, const uint16_t* s) override {
        add({"vibration", {index, s ? s[0] : -1, s ? s[1] : -1}});
    }
    void onProcessCgsInfo(int main, int sub) override { add({"cgs info", {main, sub}}); }
    void onProcessEncrypt(int m, int c, int s, const char* msg) override {
        add({"encrypt", {m, c, s}, str(msg)});
    }
    void onProcessHardwareInfo(int kind, const void*, int length) override {
        add({"hardware", {kind, length}});
    }
    void onProcessImeEnableStat(bool on) override { add({"ime enable", {on ? 1 : 0}}); }
    void onProcessImeCompositionPos(float x, float y, float h) override {
        add({"ime pos", {}, "", {}, {x, y, h}});
    }
    void onProcessVideoLagging() override { add({"video lagging"}); }
    void onProcessCursorImageNew(const void* data, int length) override {
        Event e{"cursor image", {length}};
        if (data && length > 0)
            e.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        add(std::move(e));
    }
    void onProcessCursorImageIndex(int index) override { add({"cursor index", {index}}); }
    void onProcessHiJackUrl(const void* data, int length) override {
        Event e{"url", {length}};
        if (data && length > 0)
            e.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        add(std::move(e));
    }
    void onProcessMicrophoneState(bool on) override { add({"microphone", {on ? 1 : 0}}); }

    std::vector<Event> events(const std::string& name = std::string()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Event> out;
        for (const auto& e : m_events)
            if (name.empty() || e.name == name) out.push_back(e);
        return out;
    }
    std::vector<int> states() {
        std::vector<int> out;
        for (const auto& e : events("state")) out.push_back(e.values[0]);
        return out;
    }
    // Waits until count events of the name were recorded.
    bool waitFor(const std::string& name, size_t count = 1, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const auto& e : m_events) n += e.name == name ? 1 : 0;
            return n >= count;
        });
    }
    bool waitForState(int state, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& e : m_events)
                if (e.name == "state" && e.values[0] == state) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    static std::string str(const char* s) { return s ? s : "(null)"; }
    void add(Event e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// open's arguments for a session against 127.0.0.1.
struct SessionArgs {
    std::string deviceId = "device", userId = "user", sessionKey = "session-key", threadId = "thread-1";
    std::string proxyAddress = "127.0.0.1";
    int proxyPort = 0;
    std::string gameServerAddress = "10.0.0.7", option = "gid=42", gameId = "game";
    int audioFlag = 1, audioChannels = 2, audioSampleRate = 48000, audioBitRate = 128000;
    int videoCodec = 1, width = 1920, height = 1080, fps = 60;
    int launchMode = 1, launchParam = 0, renderWindow = 0;
    std::string launchText;

    bool openOn(IProcess& p, ProcessCallback* owner, cg::client::error::ErrorHelper* error = nullptr) const {
        return p.open(deviceId.c_str(), userId.c_str(), sessionKey.c_str(), threadId.c_str(),
                      proxyAddress.c_str(), proxyPort, gameServerAddress.c_str(), option.c_str(),
                      gameId.c_str(), audioFlag, audioChannels, audioSampleRate, audioBitRate, videoCodec,
                      width, height, fps, launchMode, launchParam, renderWindow, owner, launchText.c_str(),
                      error);
    }
};

// A session, its owner, the proxy and the game server with its handshake.
class StreamingSession {
public:
    static constexpr int kWaitMs = 20000;

    StreamingSession() = default;
    // A session whose close hands its debug folder to `uploader` (not owned).
    explicit StreamingSession(cg::client::debug::IDebuggerFileUploader* uploader) : process(uploader) {}
    ~StreamingSession() { process.close(); }
    StreamingSession(const StreamingSession&) = delete;
    StreamingSession& operator=(const StreamingSession&) = delete;

    // Starts proxy and server, points the session's settings at the
    // server's key (plus extraSettings, INI text without a [game] header
    // of its own: lines under [game]) and opens the session. With
    // waitForGame, waits for onProcessBegin and the server's begin.
    bool start(game_server::HandshakeScript script = game_server::HandshakeScript(),
               const std::string& extraGameSettings = std::string(), bool waitForGame = true) {
        server.enableHandshake(std::move(script));
        settings = std::make_unique<ScopedSettings>(server.clientSettings() + extraGameSettings);
        proxy.backend = server.backend();
        if (!proxy.start()) return false;
        setenv("NETRELAY_ABILITY_PORT", std::to_string(proxy.port()).c_str(), 1);
        args.proxyPort = proxy.port();
        if (!args.openOn(process, &owner)) return false;
        if (!waitForGame) return true;
        return owner.waitFor("begin", 1, kWaitMs) && server.waitForBegin(kWaitMs);
    }

    game_server::FakeGameServer server;
    relay_proxy::FakeRelayProxy proxy;
    std::unique_ptr<ScopedSettings> settings;
    SessionArgs args;
    RecordingOwner owner;
    ProcessImpl process;  // closed before the peers stop
};

}  // namespace cg::client::game::testing
