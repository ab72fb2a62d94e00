// The faulting child of crash_bench. It writes the CLOCK_MONOTONIC time in
// nanoseconds (8 bytes, host order) to descriptor <fd> just before a write
// to a page without access, so the parent can time the crash from the
// fault itself.
//
// Usage: crash_bench_child <fd> bare
//        crash_bench_child <fd> hooked <crashpost>
//        crash_bench_child <fd> stop
//   bare     no crash hooks: the kernel ends the process with SIGSEGV
//   hooked   the crash client set up the way the player does it, with
//            <crashpost> as its reporter, no dialog and no restart; the
//            process ends at the tool's hand-off with status 128 + 11
//   stop     no fault: a crash information block of this process (its pid,
//            thread and registers) is forged, its address written to <fd>
//            (8 bytes) in place of the time, and the process stops itself
//            (SIGSTOP) for the tool's dump writer to read it

#include "crashpost/info/forged_block_test_support.h"

#include "morvacommon/crashpost/crash_post.h"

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

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const int fd = atoi(argv[1]);
    const bool hooked = strcmp(argv[2], "hooked") == 0;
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
