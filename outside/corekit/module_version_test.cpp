/*
 * Checks that a version lookup answers for the module containing the calling code, not for the
 * program as a whole. The test program carries one note, and two libraries loaded at run time call
 * the same corekit function from their own code, one with a note and one without.
 */
#include "outside/corekit/module_version.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

COREKIT_MODULE_VERSION(3, 14, 15, 926);

namespace {

using VersionCall = corekit::VersionInfoError (*)(unsigned*, unsigned*, unsigned*, unsigned*);

TEST(ModuleVersion, EachModuleReportsItsOwnNote) {
    unsigned v[4] = {0, 0, 0, 0};
    EXPECT_EQ(corekit::GetCurrentModuleVersionInfo(&v[0], &v[1], &v[2], &v[3]), corekit::kVersionInfoOk);
    EXPECT_EQ(v[0], 3u);
    EXPECT_EQ(v[1], 14u);
    EXPECT_EQ(v[2], 15u);
    EXPECT_EQ(v[3], 926u);

    // A library with a version of its own, and one without.
    for (auto lib :
         {std::make_pair(MODULE_VERSION_LIB, true), std::make_pair(MODULE_NO_VERSION_LIB, false)}) {
        SCOPED_TRACE(lib.first);
        void* handle = dlopen(lib.first, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto ask = reinterpret_cast<corekit::VersionInfoError (*)(unsigned*)>(dlsym(handle, "ask_version"));
        ASSERT_NE(ask, nullptr);
        // Zeros let the branch without a note show that the failed call wrote nothing.
        unsigned w[4] = {0, 0, 0, 0};
        if (lib.second) {
            EXPECT_EQ(ask(w), corekit::kVersionInfoOk);
            EXPECT_EQ(w[0], 1u);
            EXPECT_EQ(w[3], 77u);
        } else {
            EXPECT_EQ(ask(w), corekit::kVersionInfoNoVersion);
            EXPECT_EQ(w[0], 0u);  // untouched
        }
        dlclose(handle);
    }
    // One null output is enough for the call to be refused.
    EXPECT_EQ(corekit::GetCurrentModuleVersionInfo(nullptr, &v[1], &v[2], &v[3]),
              corekit::kVersionInfoBadArgument);
}

}  // namespace
