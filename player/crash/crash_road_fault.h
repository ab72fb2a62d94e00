#pragma once

// The crash road's fault: a player that crashes on purpose right after its
// first game frame was shown, so that a test run can follow a real crash
// through the crash report tool and the restart it makes.
//
// Compiled in only where MORVA_TEST_FAULTS is on (every preset but
// release). There, the setting "test:crash_after_first_frame" (a bool of
// the settings file, off by default) arms it: the crash client's block then
// carries the restart command line (the player's own arguments less the
// launch data), and after the first frame the crash flags become "no user
// interface, restart allowed" and the main thread writes to an unmapped
// address (SIGSEGV). The tool reports, lets the process end with status
// 128 + 11 and starts the player again; with no launch data the restarted
// player stops at its login page with 6-50209-2. In a build without the
// faults the setting is never read and nothing here faults.
//
// Launch data: "-s"/"--sd" (the descriptor of the credentials block, which
// holds the session key and launch token) and "-m"/"--mbsig" (the mibao
// signature), in every form the player's parser takes ("-s 5", "-s=5",
// "--sd 5", "--sd=5", "-s5"). Game id, name and zone stay.
//
// Threads: the main thread.

#include <string>
#include <vector>

// True when this build has the fault and the setting asks for it; the
// setting is read on the first call.
bool crash_road_fault_armed();

// `arguments` (after the program name) less the launch data, as one line
// the crash report tool splits back into the same arguments: each one in
// double quotes, separated by one space. An argument that the line cannot
// carry (empty, or holding a double quote) ends it: the arguments before it
// still go.
std::string crash_road_restart_command_line(const std::vector<std::string>& arguments);

// This process's arguments after the program name, as it was started
// (/proc/self/cmdline, untouched by Qt's own option parsing); empty when
// they cannot be read.
std::vector<std::string> crash_road_own_arguments();

// When armed: faults from the event loop's next turn, once the frame that
// called this has been drawn. Does nothing otherwise.
void crash_road_after_first_frame();
