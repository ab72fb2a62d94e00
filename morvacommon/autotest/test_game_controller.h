#pragma once

// Four virtual game controllers the harness plugs, drives and unplugs. Each
// slot is unplugged (all zero) until plug; setState and setValue only act on
// a plugged slot; unplug clears it, so a new plug reads zero until the next
// setState. Indexes are unsigned: a negative index from the wire is out of
// range, and out-of-range indexes change nothing.
//
// The object is also a controller source of the client core's controller
// manager (getState), which reads it from its poll thread beside the
// machine's own devices; the vibration setter does nothing (no motors).
//
// Threads: any. One lock guards the slots, since the agent writes on the
// main thread while the manager's poll thread reads.

#include "gamelink/game/controller/game_controller.h"

#include <cstdint>
#include <mutex>

class TestGameController : public cg::client::device::GameController {
public:
    using State = cg::client::device::state;  // the 12-byte gamepad record
    static constexpr unsigned kSlots = 4;

    // The process-wide object, never destroyed (the poll thread may read it
    // up to the end).
    static TestGameController* instance();

    TestGameController() = default;
    ~TestGameController() override = default;

    static bool isValidIndex(unsigned index) { return index < kSlots; }
    void plug(unsigned index);
    void unplug(unsigned index);
    void setState(unsigned index, const State* state);
    // True with the slot's state in `out` when the index is valid, `out` is
    // not null and the slot is plugged; else false and `out` untouched.
    bool getState(unsigned index, State* out) override;
    void setValue(unsigned index, const int* value);
    bool isPlugged(unsigned index);

    // No motors.
    void setState(unsigned, const cg::client::device::vibration*) override {}

private:
    std::mutex m_lock;  // guards the three arrays
    uint8_t m_plugged[kSlots] = {};
    State m_state[kSlots] = {};
    int32_t m_value[kSlots] = {};
};
