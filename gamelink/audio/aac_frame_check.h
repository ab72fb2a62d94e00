#pragma once

// What an ADTS frame must look like before libavcodec's AAC decoder is given
// it. That decoder allocates a channel element (about 530 KiB) for every
// element that a frame's header or program configuration names, up to 64 of
// them, and keeps them until it is closed; it also decodes whatever follows
// the end of a frame's data in the same packet as one more frame. Junk
// behind a frame header names elements at random: checked here, a frame
// configures no more than the stream's own channels need.
//
// A frame fits a stream of at most maxChannels channels when:
//  - its header names one raw data block and a channel configuration of at
//    most maxChannels channels (configuration 0 leaves it to a program
//    configuration element);
//  - before its first channel element come only data stream elements, fill
//    elements that are fill (no dynamic range or SBR data, which belong
//    after a channel element) and at most one program configuration
//    element, which names at most maxChannels channels in at most
//    maxChannels elements;
//  - its first channel element is the one its configuration begins with: a
//    channel pair for stereo, a single channel otherwise, either after a
//    program configuration.
// What follows the first channel element is not looked at: it is reached
// only when that element decodes, which random bytes rarely do.

#include <cstddef>
#include <cstdint>

namespace cg::client::game {

// frame: the frame, header included, of length bytes (the header's frame
// length), available of them there (at least the 7 of the header). With
// part of the frame there, true also when what is there may begin a frame
// that fits: the start of a frame is held only while it may.
bool aacFrameFitsStream(const uint8_t* frame, size_t available, size_t length, int maxChannels);

}  // namespace cg::client::game
