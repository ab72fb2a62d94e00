#pragma once

// What GameManager uses of the client core's session factory, reports,
// clock and debug channel, and of the player's sound output, in one
// process-wide table. The defaults are the real services; tests put their
// own entries in place with ScopedGameManagerServices to script a session or
// to record reports.
//
// The debug channel's entries are the player's DebugHelper by default. The
// sound output has no default here: it sits above this library, so the
// player program sets it at start-up.
//
// Threads: read from any thread; replaced only while no GameManager runs.

#include "gamelink/game/process.h"
#include "morvacommon/game/game_audio_output.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// The environment record of the debug channel: the client version, the
// machine, the user and the schedule.
struct GameDebugEnvRecord {
    std::string version, devId, openId, userId, session, processId, threadId, gameId, proxyIp;
    int proxyPort = 0;
    std::string cgsIp, option;
};

// The performance record of the debug channel: the eight frame periods in
// ms (pts_ets, ets_dts, dts_sts, rtt, rts_rts0, rts0_dts0, dts0_dts1,
// dts1_pts0), their total (left 0), frame rate, bit rate in Mbit/s, CPU %,
// memory MiB and handle count.
struct GameDebugPerfRecord {
    int64_t period[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t total = 0;
    int fps = 0;
    int bitrate = 0;
    int64_t cpu = 0, ram = 0, handle = 0;
};

struct GameManagerServices {
    std::function<cg::client::game::IProcess*()> createProcess;
    std::function<void(cg::client::game::IProcess*)> destroyProcess;
    // report_error(module, code, subCode, msg).
    std::function<void(int, int, int, const std::string&)> reportError;
    // IReport::report(event, parameters).
    std::function<void(const std::string&, const std::map<std::string, std::string>&)> report;
    // IReport::reportCommon(id, code, data, ext).
    std::function<void(int, int, const std::string&, const std::string&)> reportCommon;
    // IZdReport::reportGameInfo(game id, thread id, begin s, end s, total s).
    std::function<void(const std::string&, const std::string&, int64_t, int64_t, int64_t)> reportGameInfo;
    // time_ms(): ms of the client clock.
    std::function<int64_t()> nowMs;
    // Whether the global cloud configuration exists and allows a broken
    // session to be reconnected.
    std::function<bool()> reconnectEnabled;

    // The debug channel; an empty entry reads as false or does nothing.
    std::function<bool()> debugEnabled;
    std::function<bool()> debugAuto;
    std::function<bool()> debugConnected;
    std::function<std::string()> debugUri;
    std::function<void(const std::string& threadId)> debugStartSend;
    std::function<void()> debugStopSend;
    std::function<void(const GameDebugEnvRecord&)> debugSendEnv;
    std::function<void(const GameDebugPerfRecord&)> debugSendPerf;

    // One audio stream's output, closed; null when none can be made. Left
    // empty, the session plays no sound.
    std::function<std::unique_ptr<IGameAudioOutput>()> createAudioOutput;
};

// The real services.
GameManagerServices defaultGameManagerServices();
// The table in use.
const GameManagerServices& gameManagerServices();

// Replaces the entries that `services` sets (the others stay as they were)
// while it lives.
class ScopedGameManagerServices {
public:
    explicit ScopedGameManagerServices(const GameManagerServices& services);
    ~ScopedGameManagerServices();
    ScopedGameManagerServices(const ScopedGameManagerServices&) = delete;
    ScopedGameManagerServices& operator=(const ScopedGameManagerServices&) = delete;

private:
    GameManagerServices m_saved;
};
