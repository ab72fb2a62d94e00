#pragma once

// A small event-driven state machine whose actions are member functions of
// its owner T (usually the class deriving from it).
//
// Tables: state entries {id, enter action, exit action} (either action may
// be null) and transition rows {from, event, to}, both kept in the order
// added; lookups take the first match.
//
// The event step, HandleEvent(e), is PostEvent(e) then Step():
//   PostEvent: under the lock, when some row has event e, `pending` becomes
//     e; otherwise it keeps its value. `pending` is never reset.
//   Step: without an owner nothing happens. Otherwise, holding the lock to
//     the end (also while actions run):
//     1. the exit action of the first entry for `current` that has one runs,
//        for every step, also when no transition follows;
//     2. with `pending` -1, stop; find the first row (current, pending); none,
//        or its target -1, stop;
//     3. the enter action of the first entry for the target that has one
//        runs, and only then `current` becomes the target.
//   Start: under the lock `current` = 0, then the enter action of state 0.
//
// The lock is recursive, so an action may call back into the machine on the
// same thread (a nested modal loop delivering the next event, for example).
// Callers deliver events from one thread; the lock keeps the tables
// consistent if others add rows meanwhile.

#include <mutex>
#include <vector>

namespace corekit {

template <class T>
class SimpleStateMachine {
public:
    using Action = void (T::*)();

    explicit SimpleStateMachine(T* owner = nullptr) : m_owner(owner) {}
    virtual ~SimpleStateMachine() = default;
    SimpleStateMachine(const SimpleStateMachine&) = delete;
    SimpleStateMachine& operator=(const SimpleStateMachine&) = delete;

    void SetOwner(T* owner) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_owner = owner;
    }

    bool AddState(int id, Action enter, Action exit) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_states.push_back(StateEntry{id, enter, exit});
        return true;
    }

    bool AddTransition(int from, int event, int to) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_transitions.push_back(Transition{from, event, to});
        return true;
    }

    // Empties both tables; `current` and `pending` keep their values.
    void ClearTables() {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_states.clear();
        m_transitions.clear();
    }

    void Start() {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_current = 0;
        runEnter(0);
    }

    // True when a row has the event.
    bool PostEvent(int event) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (const Transition& row : m_transitions) {
            if (row.event == event) {
                m_pending = event;
                return true;
            }
        }
        return false;
    }

    // True when a transition was taken.
    bool Step() {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_owner == nullptr) return false;
        for (const StateEntry& state : m_states) {
            if (state.id == m_current && state.exit != nullptr) {
                (m_owner->*state.exit)();
                break;
            }
        }
        if (m_pending == -1) return false;
        const Transition* taken = nullptr;
        for (const Transition& row : m_transitions) {
            if (row.from == m_current && row.event == m_pending) {
                taken = &row;
                break;
            }
        }
        if (taken == nullptr || taken->to == -1) return false;
        const int to = taken->to;  // an action may change the tables
        runEnter(to);
        m_current = to;
        return true;
    }

    void HandleEvent(int event) {
        PostEvent(event);
        Step();
    }

    int CurrentState() const {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        return m_current;
    }
    int PendingEvent() const {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        return m_pending;
    }

private:
    struct StateEntry {
        int id;
        Action enter;
        Action exit;
    };
    struct Transition {
        int from;
        int event;
        int to;
    };

    // Caller holds the lock.
    void runEnter(int id) {
        if (m_owner == nullptr) return;
        for (const StateEntry& state : m_states) {
            if (state.id == id && state.enter != nullptr) {
                (m_owner->*state.enter)();
                return;
            }
        }
    }

    mutable std::recursive_mutex m_lock;  // guards everything below
    std::vector<StateEntry> m_states;
    std::vector<Transition> m_transitions;
    int m_current = -1;
    int m_pending = -1;
    T* m_owner;
};

}  // namespace corekit
