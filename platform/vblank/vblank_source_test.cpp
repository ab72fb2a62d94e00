#include "platform/vblank/vblank_source.h"

#include <gtest/gtest.h>

#include <string>

namespace morva::platform {
namespace {

TEST(VBlankSource, NodesThatCannotWaitAreUnsupported) {
    // A missing node and a node that is no DRM device (ioctl fails) alike.
    for (const char* path : {"/nonexistent/dri/card0", "/dev/null"}) {
        auto source = openDrmVBlank(path);
        ASSERT_NE(source, nullptr) << path;
        EXPECT_STREQ(source->kind(), "unsupported") << path;
        EXPECT_FALSE(source->init()) << path;
        EXPECT_FALSE(source->waitForVBlank()) << path;
    }
}

TEST(VBlankSource, SystemSourceWaitsOnlyWhenItIsDrm) {
    auto source = openSystemVBlank();
    ASSERT_NE(source, nullptr);
    const std::string kind = source->kind();
    ASSERT_TRUE(kind == "drm" || kind == "unsupported") << kind;
    if (kind == "unsupported") {
        EXPECT_FALSE(source->init());
    }
}

}  // namespace
}  // namespace morva::platform
