// The faulting child of crash_bench. It writes the CLOCK_MONOTONIC time in
// nanoseconds (8 bytes, host order) to descriptor <fd> just before a write
// to a page without access, so the parent can time the crash from the
// fault itself.
//
// Usage: crash_bench_child <fd> bare
//        crash_bench_child <fd> hooked <crashpost>
//        crash_bench_child <fd> hooked-gl <crashpost>
//        crash_bench_child <fd> stop
//   bare     no crash hooks: the kernel ends the process with SIGSEGV
//   hooked   the crash client set up the way the player does it, with
//            <crashpost> as its reporter, no dialog and no restart; the
//            process ends at the tool's hand-off with status 128 + 11
//   hooked-gl  the same with a current software OpenGL context made through
//            EGL the way the player's probe makes one, kept to the fault:
//            Mesa's renderer and disk-cache threads, which block every
//            signal, run beside it. Exit status 70 when no thread of the
//            process blocks the crash client's park signal (no such
//            renderer here), 71 when no context could be made
//   stop     no fault: a crash information block of this process (its pid,
//            thread and registers) is forged, its address written to <fd>
//            (8 bytes) in place of the time, and the process stops itself
//            (SIGSTOP) for the tool's dump writer to read it

#include "crashpost/info/forged_block_test_support.h"

#include "morvacommon/crashpost/crash_post.h"
#include "platform/crash/thread_suspend.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dirent.h>
#include <fcntl.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A current OpenGL context without a window: Mesa's surfaceless platform,
// else the default display. Kept for the life of the process.
bool makeSoftwareGlContext() {
    EGLDisplay display = EGL_NO_DISPLAY;
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (extensions != nullptr && strstr(extensions, "EGL_MESA_platform_surfaceless") != nullptr) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay != nullptr)
            display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return false;
    EGLConfig config = nullptr;
    EGLint count = 0;
    const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    if (!eglBindAPI(EGL_OPENGL_API) || !eglChooseConfig(display, attributes, &config, 1, &count))
        return false;
    EGLContext context = eglCreateContext(display, count > 0 ? config : nullptr, EGL_NO_CONTEXT, nullptr);
    return context != EGL_NO_CONTEXT && eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
}

// How many threads of this process have `signal` in their blocked set.
int threadsBlocking(int signal) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%s/status", entry->d_name);
        FILE* status = fopen(path, "re");
        if (status == nullptr) continue;
        char line[256];
        unsigned long long mask = 0;
        while (fgets(line, sizeof(line), status) != nullptr) {
            if (sscanf(line, "SigBlk: %llx", &mask) == 1) break;
        }
        fclose(status);
        if ((mask >> (signal - 1)) & 1) ++count;
    }
    closedir(tasks);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const int fd = atoi(argv[1]);
    const bool withGl = strcmp(argv[2], "hooked-gl") == 0;
    const bool hooked = withGl || strcmp(argv[2], "hooked") == 0;
    if (strcmp(argv[2], "stop") == 0) {
        crashpost::testing::ForgedTexts texts;
        texts.appName = "crashbench";
        static crashpost::testing::ForgedBlock block = crashpost::testing::forgeBlock(
            texts, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(syscall(SYS_gettid)));
        ucontext_t context;
        getcontext(&context);
        memcpy(block.info()->context.gregs, context.uc_mcontext.gregs, sizeof(block.info()->context.gregs));
        block.info()->crashThreadPointer = static_cast<uint64_t>(pthread_self());
        const uint64_t address = reinterpret_cast<uintptr_t>(block.info());
        if (write(fd, &address, sizeof(address)) != static_cast<ssize_t>(sizeof(address))) return 69;
        close(fd);
        raise(SIGSTOP);
        return 0;
    }
    if (!hooked && strcmp(argv[2], "bare") != 0) return 64;
    if (hooked) {
        if (argc != 4) return 64;
        char path[PATH_MAX] = {};
        const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        path[n > 0 ? n : 0] = '\0';
        CrashPost::InitCrashPost("morvagamelink", "Morva Cloud Game Client", path, "", 1, 2, 3, 1, 1, 2052, 0,
                                 CrashPost::noLogCallback());
        CrashPost::SetCrashPostUin(5, 0);
        CrashPost::SetCrashPostFlag(CRASHPOST_FLAG_NO_RESTART | CRASHPOST_FLAG_NO_UI);
        if (CrashPost::SetCrashPostPath(argv[3]) != 1) return 65;
        CrashPost::SetExtInfo(7, 9, "uid:42|gid:1234");
    }
    if (withGl) {
        if (!makeSoftwareGlContext()) return 71;
        if (threadsBlocking(morva::platform::crash::suspendSignal()) == 0) return 70;
    }
    // Mapped before the clock is read: only the fault is timed.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 68;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    if (write(fd, &ns, sizeof(ns)) != static_cast<ssize_t>(sizeof(ns))) return 69;
    // The tool must not inherit it: the parent's read ends with the fault.
    close(fd);
    *static_cast<volatile int*>(page) = 1;
    return 67;
}
