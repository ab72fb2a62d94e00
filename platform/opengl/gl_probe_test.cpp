#include "platform/opengl/gl_probe.h"

#include <gtest/gtest.h>

namespace morva::platform {
namespace {

TEST(GlProbe, VersionTextFromGlVersion) {
    const std::pair<const char*, const char*> cases[] = {
        {"4.5 (Compatibility Profile) Mesa 22.3.6", "OpenGL 4.5"},
        {"3.3.0 NVIDIA 535.104.05", "OpenGL 3.3"},
        {"OpenGL ES 3.2 Mesa 22.3.6", "OpenGL ES 3.2"},
        {"", ""},
        {"Mesa", ""},
    };
    for (const auto& [version, text] : cases) EXPECT_EQ(openGlText(version), text) << version;
    EXPECT_EQ(openGlText(nullptr), "");
}

// With Mesa installed (the build machine has it) a surfaceless context is
// made without any X server; the probe must leave nothing behind either way.
TEST(GlProbe, ContextWithoutAWindow) {
    const std::string text = probeOpenGl();
    if (text.empty()) GTEST_SKIP() << "no EGL driver on this machine";
    EXPECT_EQ(text.rfind("OpenGL ", 0), 0u) << text;
    EXPECT_EQ(probeOpenGl(), text);
}

}  // namespace
}  // namespace morva::platform
