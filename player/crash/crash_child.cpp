// A player stand-in for the crash tests: sets the crash hooks up as the
// player does, signs in as user 42, starts game 1234, lets the "game"
// change the pointer speed, leaves the marker, then dies the way argv[1]
// says: segv, abrt, fpe, bus, ill, stack (overflow of the main thread).

#include "player/crash/crash_report.h"

#include "gamelink/user/user_internal.h"

#include <X11/Xlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

__attribute__((noinline, no_sanitize("address", "undefined"))) void writeToLowAddress() {
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

__attribute__((noinline)) void divideByZero() {
    asm volatile("movl $1, %%eax\n\txorl %%edx, %%edx\n\txorl %%ecx, %%ecx\n\tdivl %%ecx" ::
                     : "eax", "ecx", "edx");
}

__attribute__((noinline)) void touchTruncatedMapping() {
    int fd = memfd_create("crash_child", 0);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return;
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED || ftruncate(fd, 0) != 0) return;
    page[0] = 1;  // beyond the end of the file now: SIGBUS
}

// Deeper than any stack; the limit only keeps the compiler from calling it endless.
__attribute__((noinline)) int recurse(long depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth > (1L << 40)) return frame[0];
    return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    init_crash_report();
    cg::client::user_internal::UserInternalFactory::instance()->setUserInfo("", "", "42", "", "", "", "", "",
                                                                            "", "", 0);
    set_crash_report_uid();
    set_crash_report_gid(1234);

    const std::string& marker = crash_report_marker_path();
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
    std::ofstream(marker) << "";

    // The game changes the speed.
    if (Display* display = XOpenDisplay(nullptr)) {
        XChangePointerControl(display, True, True, 3, 1, 1);
        XSync(display, False);
        XCloseDisplay(display);
    }

    std::string mode = argv[1];
    if (mode == "segv") writeToLowAddress();
    if (mode == "abrt") abort();
    if (mode == "fpe") divideByZero();
    if (mode == "bus") touchTruncatedMapping();
    if (mode == "ill") asm volatile("ud2");
    if (mode == "stack") return recurse(0);
    fprintf(stderr, "crash_child: still alive after '%s'\n", mode.c_str());
    return 99;
}
