/*
 * Checks the preload from two sides: loadLibraries against a small probe library that counts its
 * own initialisations, and the start and wait pair through the log lines the preload thread
 * writes.
 */
#include "morvacommon/pre/preload.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

TEST(Preload, LoadsWhatExistsSkipsWhatDoesNotAndKeepsItLoaded) {
    int loaded =
        preload::loadLibraries({"libmorva_no_such_library.so", PRELOAD_PROBE_LIB, "/nonexistent/lib.so"});
    EXPECT_EQ(loaded, 1);
    // RTLD_NOLOAD gives a handle only for a library that is already loaded, so null would mean
    // that loadLibraries had closed it.
    void* handle = dlopen(PRELOAD_PROBE_LIB, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);  // still loaded
    auto* loads = static_cast<int*>(dlsym(handle, "preload_probe_loads"));
    ASSERT_NE(loads, nullptr);
    EXPECT_EQ(*loads, 1);
    dlclose(handle);  // the reference NOLOAD took
}

TEST(Preload, TwoCallsRunOneThreadThatEndsWithoutTheMissingLibraries) {
    test_support::LogCapture log;
    preLoadLibrary();
    preLoadLibrary();
    waitPreLoadLibrary();
    // The first wait joined the thread, so this one finds it no longer joinable and returns.
    waitPreLoadLibrary();
    std::vector<std::string> own;  // the probe logs lines of its own after these
    for (const test_support::LoggedLine& line : log.lines()) {
        if (line.function == "preLoadLibrary") own.push_back(line.function + ": " + line.message);
    }
    EXPECT_EQ(own, (std::vector<std::string>{"preLoadLibrary: pre load library in",
                                             "preLoadLibrary: pre load library out"}));
}

}  // namespace
