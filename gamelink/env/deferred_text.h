#pragma once

// A text fact whose probe is slow or may never return (an OpenGL context
// made through the system's drivers takes a third of a second on a quiet
// machine, far more under load, and has been seen to hang), kept off the
// thread that gathers the facts.
//
// The probe starts on a thread of its own when the object is made. The text
// settles once: on the probe's answer, or on "" when the budget (counted
// from the probe's start) runs out first; an answer after that is dropped,
// so every reader sees the same text. get() waits until the text settles,
// never past the budget. whenSettled() runs a callback once the text has
// settled, on a thread of this object's, made before the probe's.
//
// Threads: get() and answered() from any thread; whenSettled() (at most
// once) and join() from the owner. The destructor waits for the callback's
// thread (so at most the budget plus the callback's run) but never for the
// probe: a probe that never returns keeps only its own thread and the state
// it shares with this object, not the object.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace cg::client::env {

class DeferredText {
public:
    using Probe = std::function<std::string()>;
    // The settled text, and whether it is the probe's answer (false: the
    // budget ran out, or the probe could not be started).
    using Settled = std::function<void(const std::string& text, bool answered)>;

    DeferredText(Probe probe, int budgetMs);
    ~DeferredText();
    DeferredText(const DeferredText&) = delete;
    DeferredText& operator=(const DeferredText&) = delete;

    // The settled text; waits for it, at most until the budget runs out. The
    // reference stays valid for the life of the object.
    const std::string& get() const;
    // After get() or once the callback of whenSettled ran: whether the text
    // is the probe's answer.
    bool answered() const;
    // Runs `then` once the text has settled, on the object's own thread (or
    // on the caller's when no thread could be started).
    void whenSettled(Settled then);
    // After whenSettled: waits until its callback has run, at most the
    // budget plus the callback's own run. From the owner's thread.
    void join();

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_settler;
};

}  // namespace cg::client::env
