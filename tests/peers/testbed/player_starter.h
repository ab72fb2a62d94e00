#pragma once

// Who starts the player that the road runner watches, and what happens
// around it: the launcher stand-in (launcher_stand_in.h), which starts the
// player itself, or the real launcher driven through its window
// (launcher_road.h), whose player is not the runner's child. The runner
// only follows the player by its pid, its log folder and its windows.
//
// Threads: the runner's thread calls every method.

#include "tests/peers/testbed/testbed_services.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testbed {

struct RoadPrinter {
    // A line of the road as it stands ("road: ...").
    std::function<void(const std::string&)> say;
    // A step of the starter's, printed with its time among the state lines.
    std::function<void(const std::string&)> step;
};

class PlayerStarter {
public:
    virtual ~PlayerStarter() = default;

    // Makes the private folders, signs in and starts the player on
    // `display`; its pid, or -1 with the reason (no secret in it) in `why`,
    // "<state or step>: <what failed>".
    virtual pid_t start(TestbedServices& services, const std::string& playerPath, const std::string& display,
                        const RoadPrinter& print, std::string& why) = 0;
    // After a failed start: true when the testbed could not be set up (the
    // road's code 2), false when a step of the road itself failed (code 1).
    virtual bool failedInSetUp() const { return true; }
    // Whether the player has ended; its status, as waitpid gives it, then
    // in `status`. Never blocks for long.
    virtual bool playerEnded(pid_t pid, int& status) = 0;
    // Ends the player after a time-out and returns its status.
    virtual int endPlayer(pid_t pid) = 0;
    // After the player's end: the starter's own last steps; "" when they
    // went through, else the failure ("in <step>: ...").
    virtual std::string finish(const RoadPrinter&) { return std::string(); }

    // Where the player writes its log files, and its standard output.
    virtual std::string logFolder() const = 0;
    virtual std::string playerOutputFile() const = 0;
    // The texts that must never be shown (empty ones are skipped).
    virtual std::vector<std::string> secrets() const = 0;
    // Ends whatever the starter still runs and deletes the private folders;
    // safe to call twice.
    virtual void cleanUp() = 0;
    // The road's last line when it went through, before " in N s".
    virtual const char* okText() const { return "road ok"; }
    // When a user's click asked for the player (ms since 1970, the system
    // clock); -1 when the starter has no click.
    virtual int64_t clickedWallMs() const { return -1; }
};

}  // namespace testbed
