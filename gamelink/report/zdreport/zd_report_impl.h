#pragma once

// The one implementation of IZdReport: each operation forwards to the
// zd_report_* function of the same name. No state of its own.

#include "gamelink/report/zdreport/zd_report.h"
#include "outside/corekit/singleton.h"

namespace cg {
namespace client {
namespace report {

class ZdReportImpl : public IZdReport, public corekit::CSingleton<ZdReportImpl> {
    friend class corekit::CSingleton<ZdReportImpl>;

public:
    void init() override;
    void uninit() override;
    void reportSysInfo() override;
    void reportGameInfo(const char* gameId, const char* thread, int64_t begin, int64_t end,
                        int64_t total) override;
    void reportDebugInfo(const char* gameId, const char* thread, const char* fileName,
                         const char* fileHash) override;

protected:
    ZdReportImpl() = default;
};

}  // namespace report
}  // namespace client
}  // namespace cg
