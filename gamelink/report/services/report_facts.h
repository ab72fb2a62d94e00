#pragma once

// What the report modules read about the machine, the process, the signed-in
// user and the program's version: the facts that error reports, analytics
// events and signed reports carry.
//
// The machine facts come from a module that sits above the report modules
// (it reports its own failures through report_error), so they are installed
// from above: the client core's start-up installs an implementation over
// its machine facts with setReportFacts. Until then, and in tests that
// install their own, DefaultReportFacts answers: the version record and the
// user strings from the client core's base and user modules, every machine
// fact "" or 0.
//
// Threads: getters may be called from any thread, several at once. The
// installed object is never freed by the report modules and must outlive
// every report call.

#include <cstdint>
#include <map>
#include <string>

namespace cg {
namespace client {
namespace report {

// Access point address -> property name -> text.
using RouterInfoMap = std::map<std::string, std::map<std::string, std::string>>;

class ReportFacts {
public:
    virtual ~ReportFacts() = default;

    // Machine and process.
    virtual std::string getDeviceId() = 0;
    virtual std::string getProcessId() = 0;
    virtual std::string getManufacturer() = 0;
    virtual std::string getModel() = 0;
    virtual std::string getLocale() = 0;
    virtual std::string getOsVersion() = 0;
    virtual int32_t getOsBit() = 0;
    virtual std::string getCpu() = 0;
    virtual int32_t getCpuMhz() = 0;
    virtual int32_t getCpuCount() = 0;
    virtual int64_t getMemory() = 0;   // bytes
    virtual int64_t getRomSize() = 0;  // whole GiB
    virtual std::string getGpuInfo() = 0;
    virtual std::string getResolutionText() = 0;
    virtual std::string getMaxResolutionText() = 0;
    virtual int32_t getMaxResolutionWidth() = 0;
    virtual int32_t getMaxResolutionHeight() = 0;
    virtual int32_t getCurRefreshRate() = 0;  // Hz
    virtual std::string getDpi() = 0;
    virtual int32_t getPowerBattery() = 0;
    virtual int32_t getPowerAcLine() = 0;
    virtual bool isDwmEnabled() = 0;
    virtual int32_t getNetType() = 0;  // 2 wired, 3 wireless, others as the facts give them
    virtual void copyRouterInfo(RouterInfoMap& out) = 0;

    // The signed-in user.
    virtual std::string getUserId() = 0;
    virtual std::string getOpenId() = 0;

    // The version record.
    virtual std::string getVersionNumber() = 0;
    virtual std::string getVersionChannel() = 0;
    virtual std::string getProductName() = 0;
};

class DefaultReportFacts : public ReportFacts {
public:
    std::string getDeviceId() override { return std::string(); }
    std::string getProcessId() override { return std::string(); }
    std::string getManufacturer() override { return std::string(); }
    std::string getModel() override { return std::string(); }
    std::string getLocale() override { return std::string(); }
    std::string getOsVersion() override { return std::string(); }
    int32_t getOsBit() override { return 0; }
    std::string getCpu() override { return std::string(); }
    int32_t getCpuMhz() override { return 0; }
    int32_t getCpuCount() override { return 0; }
    int64_t getMemory() override { return 0; }
    int64_t getRomSize() override { return 0; }
    std::string getGpuInfo() override { return std::string(); }
    std::string getResolutionText() override { return std::string(); }
    std::string getMaxResolutionText() override { return std::string(); }
    int32_t getMaxResolutionWidth() override { return 0; }
    int32_t getMaxResolutionHeight() override { return 0; }
    int32_t getCurRefreshRate() override { return 0; }
    std::string getDpi() override { return std::string(); }
    int32_t getPowerBattery() override { return 0; }
    int32_t getPowerAcLine() override { return 0; }
    bool isDwmEnabled() override { return false; }
    int32_t getNetType() override { return 0; }
    void copyRouterInfo(RouterInfoMap& out) override { out.clear(); }

    std::string getUserId() override;
    std::string getOpenId() override;

    std::string getVersionNumber() override;
    std::string getVersionChannel() override;
    std::string getProductName() override;
};

// Installs the facts every report module reads from now on; null returns to
// the default. Meant for start-up (and tests), before reports are made.
void setReportFacts(ReportFacts* facts);
ReportFacts& reportFacts();

}  // namespace report
}  // namespace client
}  // namespace cg
