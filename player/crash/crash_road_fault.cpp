#include "player/crash/crash_road_fault.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/crashpost/crash_post.h"
#include "outside/configvault/storage.h"

#include <QTimer>

#include <cstdint>
#include <fstream>
#include <iterator>

namespace {

// The options whose value is launch data, in their separate-value forms.
bool isLaunchDataOption(const std::string& argument) {
    return argument == "-s" || argument == "--sd" || argument == "-m" || argument == "--mbsig";
}

// The same options with the value attached ("-s=5", "--sd=5", "-s5").
bool holdsLaunchData(const std::string& argument) {
    for (const char* prefix : {"--sd=", "--mbsig="})
        if (argument.rfind(prefix, 0) == 0) return true;
    return argument.size() > 2 && argument[0] == '-' && (argument[1] == 's' || argument[1] == 'm');
}

#if MORVA_TEST_FAULTS
constexpr char kSetting[] = "test:crash_after_first_frame";

__attribute__((noinline, no_sanitize("address", "undefined"))) void writeToUnmappedAddress() {
    // The lowest page is never mapped; volatile keeps the store.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

void faultNow() {
    report_log(REPORT_LOG_INFO, __FILE__, "crash_road_after_first_frame", __LINE__,
               "crash road: faulting after the first frame, restart allowed");
    // No dialog, and the tool may start the player again.
    CrashPost::SetCrashPostFlag(CRASHPOST_FLAG_NO_UI);
    writeToUnmappedAddress();
}
#endif

}  // namespace

bool crash_road_fault_armed() {
#if MORVA_TEST_FAULTS
    static const bool armed = [] {
        bool on = false;
        if (auto* storage = cg::sys::config::StorageFactory::instance()) storage->getBool(kSetting, &on);
        return on;
    }();
    return armed;
#else
    return false;
#endif
}

std::string crash_road_restart_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    bool optionsEnded = false;  // after "--" every argument is a plain value
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!optionsEnded) {
            if (isLaunchDataOption(argument)) {
                ++i;  // and its value, whatever it looks like
                continue;
            }
            if (holdsLaunchData(argument)) continue;
            if (argument == "--") optionsEnded = true;
        }
        // Inside double quotes the tool's splitter keeps every byte but the
        // quote itself; an empty pair reads as nothing at all.
        if (argument.empty() || argument.find('"') != std::string::npos) break;
        if (!line.empty()) line += ' ';
        line += '"' + argument + '"';
    }
    return line;
}

std::vector<std::string> crash_road_own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t end = all.find('\0'); end != std::string::npos; end = all.find('\0', start)) {
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!arguments.empty()) arguments.erase(arguments.begin());  // the program name
    return arguments;
}

void crash_road_after_first_frame() {
#if MORVA_TEST_FAULTS
    if (crash_road_fault_armed()) QTimer::singleShot(0, [] { faultNow(); });
#endif
}
