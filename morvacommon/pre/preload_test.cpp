#include "morvacommon/pre/preload.h"

#include "gamelink/report/report_log.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_logLock;
std::vector<std::string> g_lines;

int captureLog(int level, const char* file, int line, const char* function, const char* message) {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_lines.push_back(std::string(function) + ": " + message);
    return 0;
}

TEST(Preload, LoadsWhatExistsSkipsWhatDoesNotAndKeepsItLoaded) {
    int loaded =
        preload::loadLibraries({"libmorva_no_such_library.so", PRELOAD_PROBE_LIB, "/nonexistent/lib.so"});
    EXPECT_EQ(loaded, 1);
    void* handle = dlopen(PRELOAD_PROBE_LIB, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);  // still loaded
    auto* loads = static_cast<int*>(dlsym(handle, "preload_probe_loads"));
    ASSERT_NE(loads, nullptr);
    EXPECT_EQ(*loads, 1);
    dlclose(handle);  // the reference NOLOAD took
}

TEST(Preload, TwoCallsRunOneThreadThatEndsWithoutTheMissingLibraries) {
    report_set_log_hook(&captureLog);
    preLoadLibrary();
    preLoadLibrary();
    waitPreLoadLibrary();
    waitPreLoadLibrary();
    report_set_log_hook(nullptr);
    std::lock_guard<std::mutex> lock(g_logLock);
    std::vector<std::string> own;  // the probe logs lines of its own after these
    for (const std::string& line : g_lines) {
        if (line.rfind("preLoadLibrary: ", 0) == 0) own.push_back(line);
    }
    EXPECT_EQ(own, (std::vector<std::string>{"preLoadLibrary: pre load library in",
                                             "preLoadLibrary: pre load library out"}));
}

}  // namespace
