#pragma once

// Which transport a session runs, drawn from the proxy's abilities and the
// rates of the cloud configuration. A rate N picks its transport with
// probability 1 in N (0 never):
//   - UDP offered: UDP (2) when its draw hits, else TCP (1); the
//     multi-channel transports are not considered;
//   - else multi-channel offered: with TCP channel (3) when the
//     multi-with-TCP draw hits, else without it (4) when the multi-channel
//     draw hits, else TCP;
//   - else TCP. Without a cloud configuration, TCP.

#include "gamelink/gamebase/game_services.h"
#include "netrelay/net_relay_types.h"

#include <functional>

namespace cg::client::game {

// Returns a number in [0, rate) for a rate above 0; the transport is chosen
// when it returns 0.
using ProtoDraw = std::function<unsigned(unsigned rate)>;

// config null: no cloud configuration.
int chooseProto(const NetRelay::ProxyAbility& ability, const GameCloudConfig* config, const ProtoDraw& draw);

// The product's draw: a generator seeded with the current time in seconds,
// its first number modulo rate.
unsigned drawSeededByTime(unsigned rate);

}  // namespace cg::client::game
