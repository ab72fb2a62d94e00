#pragma once

// The time each step of the road from process start to a running game
// takes, sent as one analytics event "EVENT_CLIENT_TIMECOST_BEFORE_GAME".
//
// A passive record: the player flow stamps the begin and end of each step
// (signed milliseconds of time_ms, 0 clears a stamp), sets how far the road
// has come and the outcome values, and asks for the report when the road is
// over. Steps, with their index in the step count:
//   0 start-up, 1 login, 2 environment check, 3 network test, 4 queue,
//   5 game start-up (to the first video frame).
// A step's duration is end - begin when begin > 0 and end > begin, else 0.
//
// Threads: the player's main thread only; no lock.

#include "morvacommon/setting/singleton.h"

#include <cstdint>
#include <map>
#include <string>

namespace cg {
namespace client {
namespace report {
class IReport;
}
}  // namespace client
}  // namespace cg

class TimeCost : public Singleton<TimeCost> {
    friend Singleton<TimeCost>;

public:
    // The event goes to report, or to LumetaReport::instance() when null.
    explicit TimeCost(cg::client::report::IReport* report = nullptr);

    void setGameId(const std::string& gameId) { m_gameId = gameId; }
    // How far the road has come; 5 and above count all six steps, a
    // negative step the start-up alone.
    void setStep(int step) { m_step = step; }
    void setStartupBegin(int64_t ms) { m_times[kStartup].begin = ms; }
    void setStartupEnd(int64_t ms) { m_times[kStartup].end = ms; }
    void setLoginBegin(int64_t ms) { m_times[kLogin].begin = ms; }
    void setLoginEnd(int64_t ms) { m_times[kLogin].end = ms; }
    void setEnvCheckBegin(int64_t ms) { m_times[kEnvCheck].begin = ms; }
    void setEnvCheckEnd(int64_t ms) { m_times[kEnvCheck].end = ms; }
    void setNetTestBegin(int64_t ms) { m_times[kNetTest].begin = ms; }
    void setNetTestEnd(int64_t ms) { m_times[kNetTest].end = ms; }
    void setQueueBegin(int64_t ms) { m_times[kQueue].begin = ms; }
    void setQueueEnd(int64_t ms) { m_times[kQueue].end = ms; }
    void setGameStartupBegin(int64_t ms) { m_times[kGameStartup].begin = ms; }
    void setGameStartupEnd(int64_t ms) { m_times[kGameStartup].end = ms; }
    // Whether every environment check passed.
    void setEnvCheckState(bool passed) { m_envCheckPassed = passed; }
    // 0 a new test ran, 1 an earlier result was reused, 2 no test.
    void setNetTestState(int state) { m_netTestState = state; }

    // The event's twelve parameters from the record as it is now: "game_id",
    // "client_step", "client_has_error" ("1"/"0"), "time_total" and the six
    // "time_*" durations (ms), "state_envcheck" ("0" when every check
    // passed, else "1") and "state_nettest".
    std::map<std::string, std::string> timeCostParameters(bool hasError) const;
    // Sends one event with those parameters; changes nothing, so every call
    // sends one.
    void reportTimeCostBeforeGame(bool hasError);

private:
    enum Step { kStartup, kLogin, kEnvCheck, kNetTest, kQueue, kGameStartup, kStepCount };
    struct Span {
        int64_t begin = 0;
        int64_t end = 0;
    };

    cg::client::report::IReport* m_report;
    std::string m_gameId;
    int m_step = 0;
    Span m_times[kStepCount];
    bool m_envCheckPassed = false;
    int m_netTestState = 0;
};
