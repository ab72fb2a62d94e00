/*
 * Answers every ReportFacts question from a public field of the matching name, so a test can set
 * one fact and recognise it in the finished report. A test installs an object with setReportFacts
 * and adjusts its fields, and the getters read them at the moment of the call. Nothing is computed
 * or cached, and no lock guards the fields, so they must not change while a report may be reading
 * them.
 */
#pragma once

// Facts with fixed, plainly recognisable values for tests of the report
// modules. Change the fields before the report that should carry them; the
// report modules read them on the reporting thread.

#include "gamelink/report/services/report_facts.h"

namespace cg {
namespace client {
namespace report {

// The report modules do not own the installed object: it must outlive every report call, or be
// replaced through setReportFacts before it goes away.
class FakeReportFacts : public ReportFacts {
public:
    std::string deviceId = "dev-1";
    std::string processId = "proc-1";
    std::string manufacturer = "Acme";
    std::string model = "Model X";
    std::string locale = "en_US";
    std::string osVersion = "Debian 12";
    int32_t osBit = 64;
    std::string cpu = "Acme CPU";
    int32_t cpuMhz = 3200;
    int32_t cpuCount = 8;
    int64_t memory = 17179869184;  // 16 GiB
    // Counted in whole GiB, unlike memory above, which is in bytes.
    int64_t romSize = 512;
    std::string gpuInfo = "Acme GPU";
    std::string resolutionText = "1920x1080";
    // The text and the two numbers below are independent fields; a test that changes one must
    // change the others if they are to agree.
    std::string maxResolutionText = "3840x2160";
    int32_t maxResolutionWidth = 3840;
    int32_t maxResolutionHeight = 2160;
    int32_t curRefreshRate = 60;
    std::string dpi = "96";
    int32_t powerBattery = 0;
    int32_t powerAcLine = 1;
    bool dwmEnabled = true;
    int32_t netType = 3;
    // Empty unless a test fills it, even though netType says wireless.
    RouterInfoMap routerInfo;
    std::string userId = "user-1";
    std::string openId = "open-1";
    std::string versionNumber = "5.6.7";
    std::string versionChannel = "beta";
    std::string productName = "Morva";

    // Strings are returned as copies, so text already handed out keeps its value when a field
    // changes later.
    std::string getDeviceId() override { return deviceId; }
    std::string getProcessId() override { return processId; }
    std::string getManufacturer() override { return manufacturer; }
    std::string getModel() override { return model; }
    std::string getLocale() override { return locale; }
    std::string getOsVersion() override { return osVersion; }
    int32_t getOsBit() override { return osBit; }
    std::string getCpu() override { return cpu; }
    int32_t getCpuMhz() override { return cpuMhz; }
    int32_t getCpuCount() override { return cpuCount; }
    int64_t getMemory() override { return memory; }
    int64_t getRomSize() override { return romSize; }
    std::string getGpuInfo() override { return gpuInfo; }
    std::string getResolutionText() override { return resolutionText; }
    std::string getMaxResolutionText() override { return maxResolutionText; }
    int32_t getMaxResolutionWidth() override { return maxResolutionWidth; }
    int32_t getMaxResolutionHeight() override { return maxResolutionHeight; }
    int32_t getCurRefreshRate() override { return curRefreshRate; }
    std::string getDpi() override { return dpi; }
    int32_t getPowerBattery() override { return powerBattery; }
    int32_t getPowerAcLine() override { return powerAcLine; }
    bool isDwmEnabled() override { return dwmEnabled; }
    int32_t getNetType() override { return netType; }
    // Assignment replaces whatever the caller's map held, so no earlier entries remain; the
    // default facts likewise clear it.
    void copyRouterInfo(RouterInfoMap& out) override { out = routerInfo; }
    std::string getUserId() override { return userId; }
    std::string getOpenId() override { return openId; }
    std::string getVersionNumber() override { return versionNumber; }
    std::string getVersionChannel() override { return versionChannel; }
    std::string getProductName() override { return productName; }
};

}  // namespace report
}  // namespace client
}  // namespace cg
