#pragma once

// The crash road on one machine: the player road's testbed and launcher
// stand-in, a fake crash-report service (https, with a certificate of a
// throw-away authority the road makes and hands down to the player and the
// tool through SSL_CERT_FILE), and a player built with the test faults
// that is told (setting "test:crash_after_first_frame") to crash right
// after its first frame. The crash report tool beside the player
// reports to the fake service (pointed at it through the CRASHPOST_*
// variables the player hands down) and starts the player again; the
// restarted player has no launch data and shows its login page with
// 6-50209-2, which the runner closes as a window manager would.
//
// One line per step with its time since the start, then "crash road ok in
// N s" or "FAILED in <step>: <reason>". The steps, each checked:
//   GameRunning  the first frame shown (a page before it fails the road)
//   Crash        the player ended with exit status 128 + SIGSEGV; the
//                time from its fault to the tool's hand-off (from the
//                player's log and the tool's), printed against 1 s
//   CMD3         the summary decoded at the fake service (over https):
//                fields in byte order, "Version" last, the player's name
//                and extra text
//   CMD4         the details decoded: the report text, the mid dump of
//                the detail archive read back (SIGSEGV, the fault address,
//                the crashed process's id), and its log-file list (the
//                player's log folder, its files with MD5 sums and sizes
//                that match the files)
//   Restart      the tool started the player program again, without the
//                launch data on its command line
//   Login        the restarted player's page and code
//   Exit         the restarted player ended by itself
//
// The runner makes itself the subreaper of its descendants, so the tool
// and the player it restarts come back to it when their parents end and
// are collected here. Nothing is left behind: at the end or on a time-out
// every process of the road still there is ended by its pid.
//
// Threads: runCrashRoad on one thread.

#include "tests/peers/testbed/road_script.h"

#include <cstdio>

namespace testbed {

// 0 when the crash road went through, 1 when it failed, 2 when the testbed
// itself could not be set up. Lines go to `out`.
int runCrashRoad(const RoadScript& script, std::FILE* out);

// The --crash-road line of testbed_service's help.
const char* crashRoadUsage();

}  // namespace testbed
