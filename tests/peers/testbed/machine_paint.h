#pragma once

// How much of a stream this machine's display can paint right now, and the
// share of the decoded frames a road's game window must show in its light.
//
// A software rasteriser on a busy machine paints fewer pictures a second
// than the stream brings, whatever the player does; a fixed floor then
// measures the machine, not the player. So a road also runs the toolkit's
// own yardstick (paint_reference: a bare OpenGL widget of the renderer's
// design) on its display for a few seconds right after the play, and the
// road's floor applies to the share of the stream the yardstick painted: a
// window asked for 60 % must show 60 % of the decoded frames where the
// machine paints the whole stream, and 30 % where it paints half of it. A
// player that shows 2 of 453 frames fails on a busy machine as on an idle
// one.

#include <string>

namespace testbed {

// What one run of the yardstick gave.
struct MachinePaint {
    bool measured = false;       // false: `failure` says why
    double paintsPerSecond = 0;  // paints whose buffers were swapped
    double cpuPerPaintMs = 0;    // the yardstick's CPU time per paint
    double openMs = 0;           // from its window's show to its first picture
    std::string failure;         // the run's FAILED line or what stopped it
};

// Runs `program` (paint_reference) on `display` for `seconds` at the
// picture size width x height, window of that size, and reads its summary
// line. The child gets the standard streams only; its output is bounded, and
// it is ended when it has not finished 20 s past its seconds.
MachinePaint measureMachinePaint(const std::string& program, const std::string& display, int seconds,
                                 int width, int height);

// What the road judges the window's share of the decoded frames against.
struct ShownFloor {
    // The machine's paints as a share of the stream's rate, tenths of a
    // percent, at most 1000; -1 when not measured.
    int machinePermille = -1;
    // The share the window must show, tenths of a percent.
    int floorPermille = 0;
};

// minShownPercent of the machine's share of `streamFps`; without a
// measurement, minShownPercent itself.
ShownFloor shownFloor(int minShownPercent, const MachinePaint& machine, int streamFps);

}  // namespace testbed
