/*
 * Makes a short-lived EGL context, reads its GL_VERSION string and cuts that to an API name with
 * major and minor number. The calls build on each other: display, initialise, bind the API,
 * config, context, make current. openGlText gets the string while the context is still current. A
 * step that fails after initialisation skips the inner ones but still reaches the teardown, with
 * the text left empty.
 */
#include "platform/opengl/gl_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>

namespace morva::platform {

namespace {
constexpr unsigned kGlVersion = 0x1F02;  // GL_VERSION
using GetString = const unsigned char* (*)(unsigned);
}  // namespace

std::string openGlText(const char* glVersion) {
    if (!glVersion) return {};
    std::string prefix = "OpenGL ";
    const char* p = glVersion;
    if (std::strncmp(p, "OpenGL ES ", 10) == 0) {
        prefix = "OpenGL ES ";
        p += 10;
    }
    int major = 0, minor = 0;
    // Scanning stops after the second number, so "3.3.0" gives 3 and 3; "Mesa" matches no number
    // and gives "".
    if (std::sscanf(p, "%d.%d", &major, &minor) != 2 || major <= 0) return {};
    return prefix + std::to_string(major) + "." + std::to_string(minor);
}

std::string probeOpenGl() {
    EGLDisplay display = EGL_NO_DISPLAY;
    // Without a display this asks for the client extensions, and is null where EGL has none to
    // report.
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (extensions && std::strstr(extensions, "EGL_MESA_platform_surfaceless")) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay)
            display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) return {};
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) return {};

    std::string text;
    EGLConfig config = nullptr;
    EGLint count = 0;
    const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    // The API is bound before the context is created, since EGL would otherwise make an OpenGL ES
    // one. Finding no match is still a success with count 0, hence the null config below.
    if (eglBindAPI(EGL_OPENGL_API) && eglChooseConfig(display, attributes, &config, 1, &count)) {
        const EGLContext context =
            eglCreateContext(display, count > 0 ? config : nullptr, EGL_NO_CONTEXT, nullptr);
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                auto getString = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
                if (getString) text = openGlText(reinterpret_cast<const char*>(getString(kGlVersion)));
                // A context that is still current would only be marked for destruction, so it is
                // released first.
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    eglReleaseThread();
    return text;
}

}  // namespace morva::platform
