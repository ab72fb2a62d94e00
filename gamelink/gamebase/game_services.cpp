#include "gamelink/gamebase/game_services.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace cg::client::game {

namespace {

// Each hook is swapped whole under the mutex and called outside it, so a
// hook may log or report itself.
std::mutex g_mutex;
std::shared_ptr<const GameLogHook> g_logHook;
std::shared_ptr<const GameReportHook> g_reportHook;
std::shared_ptr<const GameCloudConfigSource> g_cloudSource;
std::shared_ptr<const std::function<bool()>> g_h265Probe;

template <typename T>
std::shared_ptr<const T> load(const std::shared_ptr<const T>& slot) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return slot;
}

template <typename T>
void store(std::shared_ptr<const T>& slot, T value) {
    auto next = value ? std::make_shared<const T>(std::move(value)) : nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    slot = std::move(next);
}

std::string format(const char* fmt, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    return text;
}

}  // namespace

void gameLog(int level, const char* function, const char* fmt, ...) {
    auto hook = load(g_logHook);
    if (!hook) return;
    va_list args;
    va_start(args, fmt);
    const std::string text = format(fmt, args);
    va_end(args);
    (*hook)(level, function, text);
}

int64_t gameTimeMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void gameReportError(int module, int code, int subCode, const char* fmt, ...) {
    auto hook = load(g_reportHook);
    if (!hook) return;
    va_list args;
    va_start(args, fmt);
    const std::string text = format(fmt, args);
    va_end(args);
    (*hook)(module, code, subCode, text);
}

bool gameGlobalCloudConfig(GameCloudConfig* out) {
    auto source = load(g_cloudSource);
    return source && out && (*source)(out);
}

bool gameH265Supported() {
    auto probe = load(g_h265Probe);
    return probe && (*probe)();
}

void setGameLogHook(GameLogHook hook) { store(g_logHook, std::move(hook)); }
void setGameReportHook(GameReportHook hook) { store(g_reportHook, std::move(hook)); }
void setGameCloudConfigSource(GameCloudConfigSource source) { store(g_cloudSource, std::move(source)); }
void setGameH265Probe(std::function<bool()> probe) { store(g_h265Probe, std::move(probe)); }

}  // namespace cg::client::game
