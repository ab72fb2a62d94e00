// A program that sets the crash client up the way the player does (names,
// version, flags, the extra information "uid:<id>|gid:<game>") with the
// real crashpost as its reporter, and then fails.
//
// Usage: crashpost_crash_child <crashpost> segv|segv-no-ui|segv-thread-ended|report-no-tick
//        crashpost_crash_child <crashpost> segv-restart|segv-no-ui-restart <marker> [flags [uin]]
//        crashpost_crash_child <crashpost> segv-patched <module>
//        crashpost_crash_child --marker <marker>
//   segv             a write to a page without access (SIGSEGV)
//   segv-no-ui       the same with flag 0x2 (no dialog)
//   segv-thread-ended the fault once a thread has ended that nothing
//                    joined (as a worker left for the exit handlers)
//   report-no-tick   an explicit report with a text over three pages, flag 0x4
//   segv-restart     the fault with the flags given (decimal or 0x..., 0 by
//                    default) and without flag 0x1, started again as
//                    "--marker <marker>"; segv-no-ui-restart adds flag 0x2;
//                    the uin is 5 unless given
//   segv-patched     loads <module> and inverts the first byte of its
//                    crash_hook_target_entry in memory, as a hook would,
//                    then the fault of segv
//   --marker         the restarted program: writes its pid to <marker>

#include "morvacommon/crashpost/crash_post.h"

#include "platform/crash/code_patch_test_support.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Starts a thread that ends at once and returns when it is gone from the
// process; the thread is left unjoined. False when it did not end in time.
bool leaveAnEndedThread() {
    static std::atomic<long> tid{0};
    // Never destroyed: a joinable thread's destructor would end the program.
    static std::thread* const ended = new std::thread([] { tid = syscall(SYS_gettid); });
    static_cast<void>(ended);
    for (int i = 0; i < 10000; ++i) {
        struct stat info;
        const long id = tid.load();
        if (id != 0 && stat(("/proc/self/task/" + std::to_string(id)).c_str(), &info) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--marker") == 0) {
        FILE* marker = fopen(argv[2], "w");
        if (marker == nullptr) return 69;
        fprintf(marker, "%d\n", static_cast<int>(getpid()));
        return fclose(marker) == 0 ? 0 : 69;
    }
    const bool restart = argc >= 4 && strstr(argv[2], "-restart") != nullptr;
    const bool patched = argc == 4 && strcmp(argv[2], "segv-patched") == 0;
    if (argc != 3 && !(restart && argc <= 6) && !patched) return 64;
    if (patched) {
        namespace patch = morva::platform::crash::testing;
        void* module = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
        const auto entry =
            reinterpret_cast<uintptr_t>(module ? dlsym(module, patch::kHookTargetEntry) : nullptr);
        if (entry == 0 || !patch::patchCode(entry, static_cast<unsigned char>(patch::codeByte(entry) ^ 0xFF)))
            return 71;
    }
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[n > 0 ? n : 0] = '\0';
    const bool noTick = strcmp(argv[2], "report-no-tick") == 0;
    const std::string again = restart ? "--marker \"" + std::string(argv[3]) + "\"" : std::string();
    CrashPost::InitCrashPost("morvagamelink", "Morva Cloud Game Client", path, again.c_str(), 1, 2, 3, 1, 1,
                             2052, 0, CrashPost::noLogCallback());
    CrashPost::SetCrashPostUin(
        restart && argc == 6 ? static_cast<uint32_t>(strtoul(argv[5], nullptr, 10)) : 5u, 0);
    const bool noUi = strcmp(argv[2], "segv-no-ui") == 0 || strcmp(argv[2], "segv-no-ui-restart") == 0;
    uint32_t flags =
        (noTick ? uint32_t{CRASHPOST_FLAG_NO_TICK} : 0u) | (noUi ? uint32_t{CRASHPOST_FLAG_NO_UI} : 0u);
    if (restart)
        flags |= argc >= 5 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)) : 0u;
    else
        flags |= CRASHPOST_FLAG_NO_RESTART;
    CrashPost::SetCrashPostFlag(flags);
    if (CrashPost::SetCrashPostPath(argv[1]) != 1) return 65;
    CrashPost::SetExtInfo(7, 9, "uid:42|gid:1234");
    if (noTick) {
        static std::string text;
        for (int i = 0; text.size() < 3 * 4096 + 100; ++i) text += "line " + std::to_string(i) + "\n";
        CrashPost::DoCrashPost(nullptr, text.c_str());
        return 66;  // reached only when the tool did not hand the crash over
    }
    if (strcmp(argv[2], "segv-thread-ended") == 0 && !leaveAnEndedThread()) return 70;
    // A page we may not touch: a real fault, which the sanitizers' checks of
    // null stores would otherwise catch first.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 68;
    *static_cast<volatile int*>(page) = 1;
    return 67;
}
