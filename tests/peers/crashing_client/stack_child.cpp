// A program that faults in f3, called by f2, called by f1, with the real
// crashpost as its reporter. Built twice: with frame pointers and without,
// so the walk meets both a whole frame chain and none.
//
// A second thread waits on a pipe meanwhile, for the dumps' thread lists.
//
// Usage: crashpost_stack_child <crashpost> <application name> [frames]
//
// With `frames`, f1 is reached through that many more frames of this
// program. The walk goes on past main into the C library, whose frames
// keep no frame pointer, and the scan there can meet a stale return address
// in one run and not in the next; a test that needs the same crash
// signature twice asks for enough frames of its own to fill it.

#include "morvacommon/crashpost/crash_post.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void* g_page = nullptr;
volatile int g_sink = 0;

}  // namespace

// Plain names, so the test finds them in the symbol table.
extern "C" {

__attribute__((noinline)) void crashpost_stack_f3(int depth) {
    g_sink = depth;
    *static_cast<volatile int*>(g_page) = depth;  // the fault
    g_sink = depth + 1;
}

__attribute__((noinline)) void crashpost_stack_f2(int depth) {
    crashpost_stack_f3(depth + 1);
    g_sink = g_sink + 2;  // keeps the call from becoming a jump
}

__attribute__((noinline)) void crashpost_stack_f1(int depth) {
    crashpost_stack_f2(depth + 1);
    g_sink = g_sink + 3;
}

__attribute__((noinline)) void crashpost_stack_deeper(int frames, int depth) {
    if (frames > 0)
        crashpost_stack_deeper(frames - 1, depth);
    else
        crashpost_stack_f1(depth);
    g_sink = g_sink + 4;
}

}  // extern "C"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 64;
    const int frames = argc == 4 ? std::atoi(argv[3]) : 0;
    if (frames < 0 || frames > 64) return 64;
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[n > 0 ? n : 0] = '\0';
    CrashPost::InitCrashPost(argv[2], "Stack Child", path, "", 3, 4, 5, 1, 1, 2052, 0,
                             CrashPost::noLogCallback());
    CrashPost::SetCrashPostFlag(CRASHPOST_FLAG_NO_RESTART | CRASHPOST_FLAG_NO_UI);
    if (CrashPost::SetCrashPostPath(argv[1]) != 1) return 65;
    // A page without access: a real fault that the sanitizers do not catch first.
    g_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (g_page == MAP_FAILED) return 68;
    // The fault waits until the second thread is past its start: parked in
    // the middle of the sanitizer's allocator, it would hold a lock the
    // report step's own sanitizer calls then wait for.
    int never[2], ready[2];
    if (pipe(never) != 0 || pipe(ready) != 0) return 69;
    std::thread waiter([wait = never[0], told = ready[1]] {
        char byte = 1;
        (void)!write(told, &byte, 1);
        (void)!read(wait, &byte, 1);
    });
    waiter.detach();
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) return 70;
    if (frames > 0)
        crashpost_stack_deeper(frames - 1, argc);
    else
        crashpost_stack_f1(argc);
    return 67;
}
