// What the measuring side takes from the service and the game server: the
// cloud configuration's "game_lowest_fps" text and the body of the server's
// auto-tuning reply. The first byte picks the reader, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gamelink/measure/adapt_frame_rate_controller.h"
#include "gamelink/measure/video_auto_tuning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    if (data[0] % 2 == 0) {
        const std::string text(reinterpret_cast<const char*>(body), length);
        for (const char* game : {"g1", "", "1001"}) {
            const int rate = cg::client::game::lowestFpsFromList(text, game);
            if (rate < -1 || rate > 1000) __builtin_trap();
        }
    } else {
        cg::client::game::VideoAutoTuning tuning({});
        tuning.parseControlVideoAutoTuning(body, static_cast<int>(length));
        if (length >= 8 && tuning.fps() != (body[0] | (body[1] << 8))) __builtin_trap();
    }
    return 0;
}
