#pragma once

// The test account: signs a user in with a one-time code that a test
// harness hands out, in two web API steps on a worker thread (the code for
// a session key, then the session key for the user's data), and signs out
// through the web API. Outcomes arrive as events of kind 3 (sign-in) and 1
// (sign-out); see user_event_codes.h.
//
// Threads: login and logout serialise on m_mutex. The worker never takes
// m_mutex; it writes the user's strings under m_lock and raises the sign-in
// events on its own thread. Sign-out events come on the thread that calls
// logout. logout stops a running worker: its request in flight is
// abandoned, and from then on it signs nobody in and raises no event.
// logout waits for a stopped worker at most kLogoutWorkerWaitMs (so that a
// sign-in event already under way comes before the sign-out's), and not at
// all on the worker itself; a worker still busy after that (in a step that
// cannot be cancelled, such as the machine facts, or in the host's event)
// ends on its own and is joined by the next login, the destructor or
// stopForExit, never detached. A host may call logout from a sign-in event:
// it signs out without waiting for the worker, or, while another thread's
// logout is already stopping this worker, returns at once and leaves the
// sign-out to that one (which could otherwise wait for the event that waits
// for it).

#include "signkit/login_api.h"
#include "signkit/user_impl_info.h"

#include "outside/corekit/http.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace cg::client::user {

class UserImplTest : public UserImplInfo {
public:
    UserImplTest();
    // Stops and joins a running worker.
    ~UserImplTest() override;

    bool reserved1() override { return false; }
    // False for a null or empty code, while a logout runs, or when called
    // from the worker's own outcome event; true (starting nothing) while
    // signed in or while a worker runs; else starts the worker and returns
    // true. A failure to create the thread throws
    // std::system_error.
    bool login(const char* code) override;
    bool reserved2(int, int) override { return false; }
    bool reserved3() override { return false; }
    // Stops the worker (waiting for it within the bound above), tells the
    // web API when signed in, clears the strings and raises (1, 50501)
    // once. Returns at once when called from a sign-in event while another
    // logout is under way.
    void logout() override;
    void cancel() override {}
    int accountType() override { return USER_ACCOUNT_TEST; }
    // The user id.
    const char* openId() override;
    // For an account that lives until the process ends (the factory's, never
    // destroyed), called once at exit so that no ended worker is left
    // unjoined: stops a running sign-in as logout does (no event follows),
    // waits for its worker at most kLogoutWorkerWaitMs and joins it once it
    // is done; a worker still busy after that ends with the process. From
    // then on login returns false and logout returns at once. Takes m_mutex:
    // not to be called from a sign-out event.
    void stopForExit();

    // The longest a logout waits for a stopped worker, ms.
    static constexpr int kLogoutWorkerWaitMs = 200;

private:
    // The event that ends a sign-in; code 0: none (a logout stopped it).
    struct Outcome {
        int code = 0;
        int subCode = 0;
    };
    // One sign-in, shared with its worker so that a stopped worker that
    // outlives its logout still has what it uses.
    struct Run {
        corekit::HttpCancel cancel;  // abandons the request in flight
        std::mutex lock;             // guards the flags below
        std::condition_variable doneChanged;
        bool stopped = false;  // a logout stopped it: no sign-in, no event any more
        bool ended = false;    // the outcome is decided (set before its event)
        bool done = false;     // the event, if any, has returned
    };
    // The worker's body: the outcome, and with kCodeLoginOk the session.
    Outcome sessionLogin(Run& run, const std::string& code, login_api::SessionReply& session);
    // Runs inside logout with m_mutex held.
    void sessionLogout();
    // With m_mutex held: stops the current sign-in and waits up to waitMs
    // for its worker to be done (not when called on the worker itself).
    void stopWorker(int waitMs);
    // With m_mutex held: a sign-in neither ended nor stopped.
    bool workerRunning();

    std::mutex m_mutex;                   // serialises login and logout
    std::atomic<bool> m_stopping{false};  // a logout (or the destructor) is stopping the worker
    std::atomic<int> m_logouts{0};        // logout calls under way
    std::thread m_worker;                 // guarded by m_mutex
    std::shared_ptr<Run> m_run;           // the latest sign-in; guarded by m_mutex
};

}  // namespace cg::client::user
