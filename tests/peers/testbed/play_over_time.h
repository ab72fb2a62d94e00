#pragma once

// What a road judges of the play over its time, as a user sees it: how long
// the picture stood still, how soon video came back after each
// reconnection, and which transport each session ran.
//
// The share of the decoded frames the window showed says how well it kept
// pace; it cannot see a game that stopped: frames never decoded are outside
// both of its numbers (a player stopped for half the play still showed
// 95 % of what it decoded). So the road also takes the times of the
// pictures shown and counts the stills: the gaps between consecutive
// pictures longer than a threshold, from the first frame to the moment the
// road closed the game window. A still that holds a reconnection is the
// reconnection's: that one is judged by how soon its video came back.
//
// All times are ms on one clock (the road's, since its start).

#include "tests/peers/testbed/machine_paint.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

// A gap between pictures shown longer than this is a still: a second, or
// three of the machine's own paint intervals where its bare window paints
// slower than one in a third of a second.
constexpr int64_t kStillMs = 1000;
int64_t stillThresholdMs(const MachinePaint& machine);

// The play's first gap, from the first frame to the next picture, is the
// game window's opening: it maps, sets up its renderer and paints once,
// with the decoder and the game server's encoder on the same cores. A
// software rasteriser on a starved machine takes over a second for it
// (1.2-1.8 s where a bare window opened in 0.3 s), a cost paid once and no
// frozen game. So the opening may take this many times the yardstick's own
// opening before it is a still, and never longer than kMaxOpeningMs: a
// game stopped in its opening is still a frozen game.
constexpr int kOpeningTimes = 8;
constexpr int64_t kMaxOpeningMs = 4000;

struct StillRule {
    int64_t thresholdMs = kStillMs;
    int64_t openingMs = kStillMs;  // the opening's allowance, at least the threshold
};
StillRule stillRule(const MachinePaint& machine);

// The share of the play the picture may stand still outside
// reconnections, tenths of a percent.
constexpr int kMaxStillPermille = 250;

// After every reconnection (the player's "reconnecting ..."), its session's
// first frame must come within this long.
constexpr int64_t kVideoBackLimitMs = 10000;

struct PlayStills {
    int64_t playMs = 0;         // first frame to the window's close
    int64_t stillMs = 0;        // in stills outside reconnections
    int64_t longestMs = 0;      // the longest of them
    int64_t longestFromMs = 0;  // where it began, ms into the play
    int64_t openingMs = 0;      // the play's first gap, whatever its length
    int stills = 0;
    // stillMs of playMs, tenths of a percent (0 for an empty play).
    int permille() const;
};

// `shownMs`: when each picture was shown, in any order; pictures outside
// [playStartMs, playEndMs] do not count. The play's start and end bound the
// first and the last gap. `reconnectingMs`: when each reconnection began.
// The opening is a still when it took longer than rule.openingMs, or when
// no second picture came.
PlayStills playStills(std::vector<int64_t> shownMs, int64_t playStartMs, int64_t playEndMs,
                      const std::vector<int64_t>& reconnectingMs, const StillRule& rule);

// One reconnection: when it began, and when its session's first frame came
// (-1: none came).
struct Reconnection {
    int64_t atMs = 0;
    int64_t videoBackMs = -1;
};

// The first reconnection whose video did not come back within
// kVideoBackLimitMs, as "after reconnection N ..."; "" when all did.
std::string videoBackFailure(const std::vector<Reconnection>& reconnections);

// The protocol type a session after a reconnection runs, whatever the
// transport: the player's reconnection opens a plain TCP client.
constexpr int kReconnectionProtoType = 1;

// Each session's protocol type, in order: the first must be `firstExpected`,
// every later one (after a reconnection) kReconnectionProtoType. The first
// session that breaks its rule, as "... the session ran ..."; "" when none.
std::string transportRuleFailure(int firstExpected, const std::vector<int>& protoTypes);

const char* protoTypeName(int protoType);

}  // namespace testbed
