#pragma once

// The one implementation of IReport: every operation ends in lumeta_report
// or another lumeta_* call. Its lock is held across each lumeta_report call
// that report and reportRaw make, so events of concurrent callers are queued
// whole and in the order their calls took the lock.

#include <map>
#include <mutex>
#include <string>

#include "gamelink/report/events/lumeta_report.h"
#include "outside/corekit/singleton.h"

namespace cg {
namespace client {
namespace report {

class ReportImpl : public IReport, public corekit::CSingleton<ReportImpl> {
    friend class corekit::CSingleton<ReportImpl>;

public:
    void init(int64_t serverTimeMs) override;
    void setGameId(const std::string& gameId) override;
    void setCommonHeader(const std::string& key, const std::string& value) override;
    void report(const std::string& event, const std::map<std::string, std::string>& parameters) override;
    void reportRaw(const std::string& event) override;
    void reportCommon(int eventId, int eventCode, const std::string& data, const std::string& ext) override;
    void reportErrorCode(int module, int subModule, int code, int subCode,
                         const std::string& message) override;
    void reportSysInfo() override;
    void reportRouterInfo() override;
    void uninit() override;

protected:
    ReportImpl() = default;

private:
    std::mutex m_mutex;  // held across each lumeta_report call
};

}  // namespace report
}  // namespace client
}  // namespace cg
