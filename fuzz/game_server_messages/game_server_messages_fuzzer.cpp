// The session reads the server's control, crypto, IME and output messages
// from peer bytes: any stream of frames, read by the frame reader and
// handed to a session that has no transport, must be handled without
// reading outside a message, crashing or leaking (the negotiation included:
// algorithm messages set up the encryption state, key messages are
// RSA-recovered and checked).
//
// Input: the stream of frames, read in one block.

#include "gamelink/game/frame_reader.h"
#include "gamelink/game/process_impl.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    cg::client::game::ProcessImpl session;
    cg::client::game::GameProtocolListeners lists;
    lists.control.push_back(&session);
    lists.output.push_back(&session);
    lists.crypto.push_back(&session);
    lists.ime.push_back(&session);
    cg::client::game::GameFrameReader reader(lists);
    // An exact-size heap copy, so a read past the input is caught.
    std::vector<uint8_t> copy(data, data + size);
    if (!reader.appendCacheAndCheck(copy.data(), static_cast<int>(size))) std::abort();
    reader.consumeFrames(copy.data(), static_cast<int>(size));
    return 0;
}
