/*
 * Answers each report getter by calling the matching IInfo getter through a member pointer, with
 * one helper for texts and one for numbers and flags. Both helpers first ask info(), which gives
 * null on the thread that is filling the instance, and then fall back to an empty value.
 * installReportFacts hands the getters to the report modules and the device id alone to the log.
 */
#include "gamelink/env/report_facts_over_info.h"

#include <string>

#include "gamelink/env/info.h"
#include "gamelink/env/info_impl.h"
#include "gamelink/report/report_log_internal.h"

namespace cg::client::env {

namespace {

// Null while this thread fills the instance (see the header).
IInfo* info() { return InfoImpl::buildingOnThisThread() ? nullptr : InfoFactory::instance(); }

// A missing instance and a null from the getter both end as an empty string, since building a
// std::string from null is not allowed. The caller gets its own copy of the text.
std::string text(const char* (IInfo::*getter)()) {
    IInfo* facts = info();
    const char* value = facts ? (facts->*getter)() : nullptr;
    return value ? std::string(value) : std::string();
}

// T follows from the getter's return type, so one helper serves int32_t, int64_t and bool; T() is
// then 0 or false.
template <typename T>
T number(T (IInfo::*getter)()) {
    IInfo* facts = info();
    return facts ? (facts->*getter)() : T();
}

// A free function, because the log's source is installed as a plain function address. Going
// through text() keeps it from asking for the instance while this thread fills it.
std::string deviceIdOfInfo() { return text(&IInfo::getDeviceId); }

}  // namespace

std::string InfoReportFacts::getDeviceId() { return text(&IInfo::getDeviceId); }
std::string InfoReportFacts::getProcessId() { return text(&IInfo::getProcessId); }
std::string InfoReportFacts::getManufacturer() { return text(&IInfo::getManufacturer); }
std::string InfoReportFacts::getModel() { return text(&IInfo::getModel); }
std::string InfoReportFacts::getLocale() { return text(&IInfo::getLocale); }
std::string InfoReportFacts::getOsVersion() { return text(&IInfo::getOsVersion); }
int32_t InfoReportFacts::getOsBit() { return number(&IInfo::getOsBit); }
std::string InfoReportFacts::getCpu() { return text(&IInfo::getCpu); }
int32_t InfoReportFacts::getCpuMhz() { return number(&IInfo::getCpuMhz); }
int32_t InfoReportFacts::getCpuCount() { return number(&IInfo::getCpuCount); }
int64_t InfoReportFacts::getMemory() { return number(&IInfo::getMemory); }
int64_t InfoReportFacts::getRomSize() { return number(&IInfo::getRomSize); }
std::string InfoReportFacts::getGpuInfo() { return text(&IInfo::getGpuInfo); }
std::string InfoReportFacts::getResolutionText() { return text(&IInfo::getResolutionText); }
std::string InfoReportFacts::getMaxResolutionText() { return text(&IInfo::getMaxResolutionText); }
int32_t InfoReportFacts::getMaxResolutionWidth() { return number(&IInfo::getMaxResolutionWidth); }
int32_t InfoReportFacts::getMaxResolutionHeight() { return number(&IInfo::getMaxResolutionHeight); }
int32_t InfoReportFacts::getCurRefreshRate() { return number(&IInfo::getCurRefreshRate); }
std::string InfoReportFacts::getDpi() { return text(&IInfo::getDpi); }
int32_t InfoReportFacts::getPowerBattery() { return number(&IInfo::getPowerBattery); }
int32_t InfoReportFacts::getPowerAcLine() { return number(&IInfo::getPowerAcLine); }
// T is bool here, so false also stands for an instance that cannot be asked yet.
bool InfoReportFacts::isDwmEnabled() { return number(&IInfo::isDwmEnabled); }
int32_t InfoReportFacts::getNetType() { return number(&IInfo::getNetType); }

void InfoReportFacts::copyRouterInfo(cg::client::report::RouterInfoMap& out) {
    // Cleared first, so the caller's old entries do not survive when there is no instance to ask.
    out.clear();
    if (IInfo* facts = info()) facts->copyRouterInfo(out);
}

void installReportFacts() {
    // Never freed: report calls may come until the process ends.
    static InfoReportFacts* const facts = new InfoReportFacts;
    // The static above is built once even when threads race, so a repeated call installs the same
    // object again.
    cg::client::report::setReportFacts(facts);
    gamelink::report::report_log_set_device_id_source(&deviceIdOfInfo);
}

}  // namespace cg::client::env
