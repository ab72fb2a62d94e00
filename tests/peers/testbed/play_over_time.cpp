/*
 * Judges a finished play from recorded times and protocol types: how long the picture stood still,
 * whether video returned after each reconnection, and which transports ran. stillRule() derives
 * the allowed gaps from the machine's measured paint speed, and playStills() applies them to the
 * times at which pictures were shown. The two failure functions return an empty string when their
 * rule holds, otherwise a sentence about the first breach. Nothing is kept between calls.
 */
#include "tests/peers/testbed/play_over_time.h"

#include <algorithm>
#include <cmath>

namespace testbed {

int64_t stillThresholdMs(const MachinePaint& machine) {
    if (!machine.measured || machine.paintsPerSecond <= 0) return kStillMs;
    // The time of three paints, rounded up: at 33 paints a second 3000 / 33 gives 91 ms. A slow
    // machine thus raises the threshold, but a fast one cannot take it below kStillMs.
    const auto threePaints = static_cast<int64_t>(std::ceil(3000.0 / machine.paintsPerSecond));
    return std::max(kStillMs, threePaints);
}

StillRule stillRule(const MachinePaint& machine) {
    StillRule rule;
    rule.thresholdMs = stillThresholdMs(machine);
    // The opening gets no extra allowance unless openMs was measured. With a measurement it grows
    // up to kMaxOpeningMs, yet it is never shorter than the ordinary threshold.
    rule.openingMs = rule.thresholdMs;
    if (machine.measured && machine.openMs > 0)
        rule.openingMs = std::max(
            rule.thresholdMs,
            std::min(kMaxOpeningMs, static_cast<int64_t>(std::ceil(kOpeningTimes * machine.openMs))));
    return rule;
}

int PlayStills::permille() const {
    // 250 ms still in a play of 10000 ms gives 25. An empty play gives 0 and avoids the division.
    return playMs > 0 ? static_cast<int>(std::min<int64_t>(stillMs * 1000 / playMs, 1000)) : 0;
}

PlayStills playStills(std::vector<int64_t> shownMs, int64_t playStartMs, int64_t playEndMs,
                      const std::vector<int64_t>& reconnectingMs, const StillRule& rule) {
    PlayStills out;
    if (playEndMs <= playStartMs) return out;
    out.playMs = playEndMs - playStartMs;
    // Pictures outside the play would stretch gaps beyond its limits, so they go before the limits
    // are added.
    shownMs.erase(std::remove_if(shownMs.begin(), shownMs.end(),
                                 [&](int64_t t) { return t < playStartMs || t > playEndMs; }),
                  shownMs.end());
    std::sort(shownMs.begin(), shownMs.end());
    // With start and end added as marks, a wait before the first picture or after the last counts
    // as a gap too. For a play from 0 to 1000 with pictures at 100, 200 and 900, the gaps are 100,
    // 100, 700 and 100; a threshold of 300 leaves one still of 700 starting at 200.
    shownMs.insert(shownMs.begin(), playStartMs);
    shownMs.push_back(playEndMs);
    bool opening = true;
    for (size_t i = 1; i < shownMs.size(); ++i) {
        const int64_t from = shownMs[i - 1], to = shownMs[i];
        // Skipped before `opening` is cleared, so a picture exactly at the start does not use up
        // the opening's allowance.
        if (to == from) continue;
        const int64_t still = to - from;
        int64_t allowedMs = rule.thresholdMs;
        if (opening) {
            opening = false;
            out.openingMs = still;
            // A window that never showed a second picture did not open: it froze.
            if (to != playEndMs) allowedMs = std::max(rule.thresholdMs, rule.openingMs);
        }
        if (still <= allowedMs) continue;
        // A reconnection inside the gap or on either edge excuses the whole gap, not just the part
        // after it.
        const bool reconnection = std::any_of(reconnectingMs.begin(), reconnectingMs.end(),
                                              [&](int64_t at) { return at >= from && at <= to; });
        if (reconnection) continue;
        out.stillMs += still;
        // Strictly longer, so the earliest of equally long stills is the one reported.
        if (still > out.longestMs) {
            out.longestMs = still;
            out.longestFromMs = from - playStartMs;
        }
        ++out.stills;
    }
    return out;
}

std::string videoBackFailure(const std::vector<Reconnection>& reconnections) {
    char text[160];
    for (size_t i = 0; i < reconnections.size(); ++i) {
        const Reconnection& r = reconnections[i];
        // A negative videoBackMs means that video did not return; a return exactly at the limit
        // still passes.
        if (r.videoBackMs >= 0 && r.videoBackMs - r.atMs <= kVideoBackLimitMs) continue;
        if (r.videoBackMs < 0)
            std::snprintf(text, sizeof(text), "after reconnection %zu no video came back (limit %.1f s)",
                          i + 1, kVideoBackLimitMs / 1000.0);
        else
            std::snprintf(text, sizeof(text),
                          "after reconnection %zu video came back after %.1f s (limit %.1f s)", i + 1,
                          (r.videoBackMs - r.atMs) / 1000.0, kVideoBackLimitMs / 1000.0);
        return text;
    }
    return std::string();
}

const char* protoTypeName(int protoType) {
    switch (protoType) {
        case 1:
            return "tcp";
        case 2:
            return "bsx";
        case 3:
            return "stream with its TCP channel";
        case 4:
            return "stream";
        default:
            return "unknown";
    }
}

// The first entry is the session's opening transport; each later entry belongs to the reconnection
// with the same number as its index. Expecting 4 but finding {1} gives "the session ran tcp
// (protocol type 1), not stream".
std::string transportRuleFailure(int firstExpected, const std::vector<int>& protoTypes) {
    auto ran = [](int type) {
        return std::string(protoTypeName(type)) + " (protocol type " + std::to_string(type) + ")";
    };
    if (protoTypes.empty())
        return std::string("the session ran no transport the player's log names, not ") +
               protoTypeName(firstExpected);
    if (protoTypes[0] != firstExpected)
        return "the session ran " + ran(protoTypes[0]) + ", not " + protoTypeName(firstExpected);
    for (size_t i = 1; i < protoTypes.size(); ++i)
        if (protoTypes[i] != kReconnectionProtoType)
            return "after reconnection " + std::to_string(i) + " the session ran " + ran(protoTypes[i]) +
                   ", not " + protoTypeName(kReconnectionProtoType) + " as the player's reconnection does";
    return std::string();
}

}  // namespace testbed
