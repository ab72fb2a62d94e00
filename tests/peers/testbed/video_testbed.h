#pragma once

// The video side of the local testbed: the rate control's open parameters
// for a session the testbed opened.

#include "gamelink/game/game_protocol.h"
#include "gamelink/video/rate_control.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/testbed/testbed.h"

namespace testbed {

// The testbed identity and proxy, launch mode 2, frames handed to
// `callback`, IDR requests sent to `rateControlPort`. The strings are
// static; the rest is zero.
cg::client::game::RateControlOpenParam rateControlParam(const Testbed& bed,
                                                        cg::client::game::GameVideoDecoderCallback* callback,
                                                        int rateControlPort, int fps = 60);

// Opens `protocol` over the testbed with `rc` listening for its video, waits
// up to 20 s for the game server's authorisation and then opens the rate
// control on it. False when the session did not reach the game server
// (`error` says why when the open itself failed).
bool openVideoSession(Testbed& bed, cg::client::game::GameProtocol& protocol,
                      cg::client::game::RateControl& rc, cg::client::game::GameVideoDecoderCallback* callback,
                      int rateControlPort, int fps, cg::client::error::ErrorHelper& error);

// The benchmarks' test-pattern stream: an IDR every two seconds at about
// four bits per pixel.
game_server::MediaStreamConfig benchStreamConfig(int width, int height, int fps, int frames);

}  // namespace testbed
