/*
 * Writes the fixed fields of an outgoing frame into the caller's buffer, around a payload it never
 * touches. The trailer step alone checks its arguments; the other two write through the pointer as
 * given. No function can see the buffer's size, so it must hold at least the total passed.
 */
#include "gamelink/gamebase/frame_writer.h"

#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/game_services.h"

namespace cg::client::game {

void writeFrameStart(uint8_t* frame) {
    frame::writeU32(frame + frame::kOffsetMagic, frame::kMagic);
    frame::writeU32(frame + frame::kOffsetVersion, frame::kVersion);
}

void writeFrameHeader(uint8_t* frame, uint32_t type, uint32_t totalLength) {
    frame::writeU32(frame + frame::kOffsetLength, totalLength);
    frame::writeU32(frame + frame::kOffsetType, type);
}

bool reviseSendMessageData(uint8_t* frame, uint32_t totalLength) {
    static constexpr const char* kFunction = "cg::client::game::ProcessImpl::reviseSendMessageData";
    if (frame == nullptr) return false;
    if (totalLength > frame::kMaxWriteLength) {
        gameLog(kLogError, kFunction, "_send_cache bytes:%u,超过 %u bytes", totalLength,
                frame::kMaxWriteLength);
        return false;
    }
    // Must precede the subtractions below, where a total under 8 would wrap around as unsigned.
    if (totalLength <= frame::kEnvelopeLength) {
        gameLog(kLogError, kFunction, "totalSize is too small,%u", totalLength);
        return false;
    }
    frame::writeU32(frame + totalLength - 8, totalLength);
    frame::writeU32(frame + totalLength - 4, frame::kTailMagic);
    return true;
}

}  // namespace cg::client::game
