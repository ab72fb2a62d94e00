#include "gamelink/env/deferred_text.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace cg::client::env {

struct DeferredText::State {
    std::chrono::steady_clock::time_point deadline;
    std::mutex mutex;
    std::condition_variable changed;
    bool settled = false;   // guarded by mutex; never goes back to false
    bool answered = false;  // guarded by mutex; written with settled
    std::string text;       // guarded by mutex until settled, then fixed
    Settled then;           // guarded by mutex; taken by the settler
    bool closing = false;   // guarded by mutex: the owner is going

    // Waits for the probe's answer until the deadline, then settles on ""
    // if it has not come.
    void settle() {
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_until(lock, deadline, [this] { return settled; })) return;
        settled = true;
        changed.notify_all();
    }
};

DeferredText::DeferredText(Probe probe, int budgetMs) : m_state(std::make_shared<State>()) {
    m_state->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
    // The settler's thread is made first: once the probe loads its driver,
    // it holds the loader's lock, and a thread made meanwhile waits for it.
    try {
        m_settler = std::thread([state = m_state] {
            Settled then;
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->changed.wait(lock, [&] { return state->then || state->closing; });
                if (!state->then) return;
                then = std::move(state->then);
            }
            state->settle();
            then(state->text, state->answered);
        });
    } catch (const std::system_error&) {
        // whenSettled runs its callback on the caller's thread instead.
    }
    try {
        std::thread([state = m_state, probe = std::move(probe)] {
            std::string text;
            try {
                if (probe) text = probe();
            } catch (...) {
                text.clear();
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->settled) return;  // too late: the readers have "" already
            state->text = std::move(text);
            state->answered = true;
            state->settled = true;
            state->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->settled = true;
        m_state->changed.notify_all();
    }
}

DeferredText::~DeferredText() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->closing = true;
        m_state->changed.notify_all();
    }
    join();
}

void DeferredText::join() {
    if (m_settler.joinable()) m_settler.join();
}

const std::string& DeferredText::get() const {
    m_state->settle();
    return m_state->text;
}

bool DeferredText::answered() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->answered;
}

void DeferredText::whenSettled(Settled then) {
    if (!then) return;
    if (!m_settler.joinable()) {
        m_state->settle();
        then(m_state->text, m_state->answered);
        return;
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->then = std::move(then);
    m_state->changed.notify_all();
}

}  // namespace cg::client::env
