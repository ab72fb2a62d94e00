#include "platform/loader/loaded_libraries.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A library that keeps a block in its own global and is then unloaded, as a
// GL driver is when the display closes: the library stays mapped, so under
// AddressSanitizer the leak check still finds the block held. Elsewhere the
// call does nothing and the library goes.
TEST(KeepLoadedLibrariesMapped, UnloadedLibraryStaysForTheLeakCheck) {
    void* library = dlopen(LOADER_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto keep = reinterpret_cast<void (*)()>(dlsym(library, "loader_probe_keep_block"));
    ASSERT_NE(keep, nullptr) << dlerror();
    keep();

    morva::platform::keepLoadedLibrariesMapped();
    ASSERT_EQ(dlclose(library), 0);

    void* still = dlopen(LOADER_PROBE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_NE(still, nullptr) << "the library was unloaded";
    // A check now (and the one at exit) sees the block held by the library.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    EXPECT_EQ(still, nullptr) << "only sanitizer builds keep libraries";
#endif
    if (still != nullptr) dlclose(still);
}

}  // namespace
