#pragma once

// The writing side of the frame envelope (frame_format.h). A sender builds a
// message in a buffer whose first eight bytes already hold magic and version
// (writeFrameStart, once per buffer), sets type and total with
// writeFrameHeader, fills the payload at offset 16, and closes the frame with
// reviseSendMessageData before handing it to the transport. A frame that
// reviseSendMessageData refuses is not sent.
//
// Threads: plain functions on the caller's buffer.

#include <cstdint>

namespace cg::client::game {

// Magic and version at offsets 0 and 4.
void writeFrameStart(uint8_t* frame);
// Type and total length at offsets 12 and 8.
void writeFrameHeader(uint8_t* frame, uint32_t type, uint32_t totalLength);
// The trailer (total length, tail magic) in the last eight bytes. False,
// logged at level 8, for a null frame, a total above 1,048,576 bytes or a
// total of 24 bytes or less (a frame carries at least one payload byte).
bool reviseSendMessageData(uint8_t* frame, uint32_t totalLength);

}  // namespace cg::client::game
