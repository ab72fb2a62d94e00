#include "morvacommon/pre/preload.h"

#include "gamelink/report/report_log.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // One run: the two lines once, in order. What follows them is the client
    // core's hardware probe, whose lines depend on the decoders built here.
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "preLoadLibrary: pre load library in");
    EXPECT_EQ(g_lines[1], "preLoadLibrary: pre load library out");
    EXPECT_EQ(std::count(g_lines.begin(), g_lines.end(), "preLoadLibrary: pre load library in"), 1);
}

}  // namespace
