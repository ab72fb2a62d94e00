#include "gamelink/gamebase/game_services.h"

#include <cstdarg>
#include <cstdio>

namespace cg::client::game {

namespace {

// The session's lines carry the qualified function name; the file and line
// of this forwarding unit would tell a reader nothing, so neither is given.
constexpr const char* kSessionLogFile = "game_session";

}  // namespace

void gameLog(int level, const char* function, const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    base::coreLog(level, kSessionLogFile, function, 0, "%s", text);
}

int64_t gameTimeMs() { return base::coreTimeMs(); }

void gameReportError(int module, int code, int subCode, const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    base::coreReportError(module, code, subCode, "%s", text);
}

bool gameGlobalCloudConfig(GameCloudConfig* out) { return base::coreGlobalCloudConfig(out); }

bool gameH265Supported() { return base::coreH265Supported(); }

}  // namespace cg::client::game
