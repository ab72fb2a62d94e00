#include "morvacommon/pre/preload.h"

#include "gamelink/report/report_log.h"
#include "gamelink/video/video_decoder.h"

#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <thread>

namespace {

std::atomic<bool> g_started{false};
std::mutex g_threadLock;
// Heap-held and never freed: a preload that nobody waited for must not be
// destroyed (std::terminate) while it still runs at exit.
std::thread* g_thread = nullptr;

constexpr int kCodecHevc = 2;

void runPreload() {
    report_log(REPORT_LOG_INFO, __FILE__, "preLoadLibrary", __LINE__, "pre load library in");
    preload::loadLibraries(preload::libraryNames());
    report_log(REPORT_LOG_INFO, __FILE__, "preLoadLibrary", __LINE__, "pre load library out");
    // Warms the client core's hardware decoding path; the answer is not used.
    video_decoder_hw_support(kCodecHevc);
}

}  // namespace

void preLoadLibrary() {
    if (g_started.exchange(true)) return;
    std::lock_guard<std::mutex> lock(g_threadLock);
    g_thread = new std::thread(runPreload);
}

void waitPreLoadLibrary() {
    std::lock_guard<std::mutex> lock(g_threadLock);
    if (g_thread != nullptr && g_thread->joinable()) g_thread->join();
}

namespace preload {

const std::vector<std::string>& libraryNames() {
    static const std::vector<std::string> names = {"libGL.so.1", "libEGL.so.1", "libffdxva2.so"};
    return names;
}

int loadLibraries(const std::vector<std::string>& names) {
    int loaded = 0;
    for (const std::string& name : names) {
        // Kept open for the life of the process on purpose.
        if (dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) ++loaded;
    }
    return loaded;
}

}  // namespace preload
