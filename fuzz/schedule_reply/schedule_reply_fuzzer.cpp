// The scheduling service's answers are peer bytes: a schedule answer and an
// instance-id answer must take any text without crashing or leaking, and
// what they accept must be usable as it stands (twelve keys, a relay proxy
// port of 1..65535 or none, a decimal queue index, one of the three failure
// codes otherwise).
//
// Input: the answer body, read both ways.

#include "gamelink/report/events/lumeta_report.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/schedule/game_schedule_helper.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Takes the reports and drops them.
class QuietReport : public cg::client::report::IReport {
public:
    void init(int64_t) override {}
    void setGameId(const std::string&) override {}
    void setCommonHeader(const std::string&, const std::string&) override {}
    void report(const std::string&, const std::map<std::string, std::string>&) override {}
    void reportRaw(const std::string&) override {}
    void reportCommon(int, int, const std::string&, const std::string&) override {}
    void reportErrorCode(int, int, int, int, const std::string&) override {}
    void reportSysInfo() override {}
    void reportRouterInfo() override {}
    void uninit() override {}
};

bool isDecimal(const std::string& text, bool allowMinus) {
    size_t at = (allowMinus && !text.empty() && text[0] == '-') ? 1 : 0;
    if (at == text.size()) return false;
    for (; at < text.size(); ++at)
        if (text[at] < '0' || text[at] > '9') return false;
    return true;
}

GameScheduleHelper& helper() {
    static QuietReport report;
    static GameScheduleHelper* instance = [] {
        ScheduleServices services;
        services.report = &report;
        services.reportError = [](int, int, int, const std::string&) {};
        services.addExtraInfo = [](const std::string&, const std::string&) {};
        return new GameScheduleHelper(services);
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace cg::client::player;
    if (size > 1 << 20) return 0;
    const std::string answer(reinterpret_cast<const char*>(data), size);

    int code = 0, subCode = 0;
    std::string message;
    ScheduleResult result;
    if (helper().parseScheduleResult("game", answer, code, subCode, message, result)) {
        if (result.size() != static_cast<size_t>(kScheduleResultKeyCount) || code != 0 || subCode != 0)
            std::abort();
        const std::string& port = result[PROXY_PORT];
        if (port.empty() != result[PROXY_IP].empty()) std::abort();
        if (!port.empty() && (!isDecimal(port, false) || std::stol(port) < 1 || std::stol(port) > 65535))
            std::abort();
        if (!isDecimal(result[QUEUE_INDEX], true)) std::abort();
    } else {
        if (!result.empty() || message.empty() || message.size() > 1024) std::abort();
        if (code != kScheduleBadAnswer && code != kScheduleAnswerMalformed && code != kScheduleRefused)
            std::abort();
        if (code != kScheduleRefused && subCode != 0) std::abort();
    }

    const GameScheduleHelper::InstanceIdAnswer id = GameScheduleHelper::readInstanceIdAnswer(answer);
    if (id.ok && (id.subCode != 0 || !id.message.empty())) std::abort();
    if (!id.ok && (id.message.empty() && id.subCode == 0)) std::abort();
    if (!id.ok && !id.instanceId.empty()) std::abort();
    return 0;
}
