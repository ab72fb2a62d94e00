#pragma once

// The ZK account's callback thread: a hidden message window (corekit's
// CMessageMapUtils thread) that runs the account's handlers one at a time,
// in posting order.
//
// launch() starts the thread and waits until it reports ready, or until it
// has ended without doing so; it never waits for a thread that cannot
// answer. stop() ends the thread and drops what is still queued.
//
// Threads: launch and stop from the owner's thread, never from the window
// thread (stop joins it: a debug check stops the process there); post from
// any thread. Handlers run on the window thread, which windowThread() names
// for the owner's own checks.

#include "outside/corekit/message_map_utils.h"
#include "platform/threads/run_on.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace cg::client::user {

class UserImplZKOpenSDK;

class CallbackWindow : public corekit::CMessageMapUtils<CallbackWindow> {
public:
    using Handler = long (UserImplZKOpenSDK::*)(unsigned int message, uintptr_t wParam, intptr_t lParam);

    explicit CallbackWindow(UserImplZKOpenSDK* owner) : m_owner(owner) {}
    ~CallbackWindow() override;

    // False when a window runs already, its thread cannot be made, or the
    // thread ended before it was ready.
    bool launch();
    // Ends the thread (joining it) and clears the handler. Returns true.
    bool stop();
    bool running() { return HasMessageWindow(); }

    // Bound to the window thread from its ready answer until stop; unbound
    // while no window runs.
    morva::platform::ThreadChecker& windowThread() { return m_windowThread; }

    // Messages reach the owner only once a handler is set.
    void setHandler(Handler handler);
    // False when no window runs.
    bool post(unsigned int message, uintptr_t wParam, intptr_t lParam);

    // The window procedure: the handler's answer for messages of a running
    // window with a handler, else 0.
    long OnWindowMessage(unsigned int message, uintptr_t wParam, intptr_t lParam);

    // Test seam: runs on the window thread before it reports ready, in the
    // place where the thread makes its window; false ends the thread as a
    // window that cannot be made does. Null (the default) makes it always.
    using WindowMaker = bool (*)();
    static void setWindowMakerForTesting(WindowMaker maker);

private:
    // Answered by the thread itself: the first message of every launch.
    static constexpr unsigned int kReadyMessage = 0;

    UserImplZKOpenSDK* const m_owner;
    morva::platform::ThreadChecker m_windowThread{morva::platform::ThreadChecker::kBindOnFirstUse};
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_readyChanged;
    enum class Start { kIdle, kWaiting, kReady, kFailed } m_start = Start::kIdle;
    Handler m_handler = nullptr;
};

}  // namespace cg::client::user
