#pragma once

// The facts the report modules carry, read from the machine facts (IInfo),
// and the device id of uploaded log lines. The report modules sit below the
// machine facts, so the client core's start installs these from above with
// installReportFacts.
//
// Every getter asks InfoFactory::instance() when it is called, so installing
// costs nothing and the machine is only looked at once something is
// reported. A getter called on the thread that is filling the instance (an
// error report raised by the fill itself) answers "" or 0 rather than wait
// for itself.
//
// Threads: any thread.

#include "gamelink/report/services/report_facts.h"

namespace cg::client::env {

class InfoReportFacts final : public cg::client::report::DefaultReportFacts {
public:
    std::string getDeviceId() override;
    std::string getProcessId() override;
    std::string getManufacturer() override;
    std::string getModel() override;
    std::string getLocale() override;
    std::string getOsVersion() override;
    int32_t getOsBit() override;
    std::string getCpu() override;
    int32_t getCpuMhz() override;
    int32_t getCpuCount() override;
    int64_t getMemory() override;
    int64_t getRomSize() override;
    std::string getGpuInfo() override;
    std::string getResolutionText() override;
    std::string getMaxResolutionText() override;
    int32_t getMaxResolutionWidth() override;
    int32_t getMaxResolutionHeight() override;
    int32_t getCurRefreshRate() override;
    std::string getDpi() override;
    int32_t getPowerBattery() override;
    int32_t getPowerAcLine() override;
    bool isDwmEnabled() override;
    int32_t getNetType() override;
    void copyRouterInfo(cg::client::report::RouterInfoMap& out) override;
};

// Installs one process-wide InfoReportFacts with setReportFacts and the
// device id of InfoFactory::instance() as report_log's device-id source.
// Idempotent; meant for the library's load, before any report.
void installReportFacts();

}  // namespace cg::client::env
