#pragma once

// The video side of the local testbed: the rate control's open parameters
// for a session the testbed opened.

#include "gamelink/video/rate_control.h"
#include "tests/peers/testbed/testbed.h"

namespace testbed {

// The testbed identity and proxy, launch mode 2, frames handed to
// `callback`, IDR requests sent to `rateControlPort`. The strings are
// static; the rest is zero.
cg::client::game::RateControlOpenParam rateControlParam(const Testbed& bed,
                                                        cg::client::game::GameVideoDecoderCallback* callback,
                                                        int rateControlPort, int fps = 60);

}  // namespace testbed
