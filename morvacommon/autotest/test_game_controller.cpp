/*
 * Keeps a plugged flag, a state and a value per slot in arrays guarded by m_lock. Methods check
 * index and pointer before locking, then touch the slot under the lock, so a reader gets a whole
 * record and never half of a write. State and value writes to an unplugged slot are dropped.
 */
#include "morvacommon/autotest/test_game_controller.h"

TestGameController* TestGameController::instance() {
    // Built on the first call, once even when threads race.
    static TestGameController* controller = new TestGameController;
    return controller;
}

// Sets only the flag, so plugging a slot twice keeps its state.
void TestGameController::plug(unsigned index) {
    if (!isValidIndex(index)) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_plugged[index] = 1;
}

void TestGameController::unplug(unsigned index) {
    if (!isValidIndex(index)) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_plugged[index] = 0;
    m_state[index] = State{};
    m_value[index] = 0;
}

void TestGameController::setState(unsigned index, const State* state) {
    if (!isValidIndex(index) || state == nullptr) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_plugged[index]) m_state[index] = *state;
}

bool TestGameController::getState(unsigned index, State* out) {
    if (!isValidIndex(index) || out == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_plugged[index]) return false;
    *out = m_state[index];
    return true;
}

void TestGameController::setValue(unsigned index, const int* value) {
    if (!isValidIndex(index) || value == nullptr) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_plugged[index]) m_value[index] = *value;
}

bool TestGameController::isPlugged(unsigned index) {
    if (!isValidIndex(index)) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_plugged[index] != 0;
}
