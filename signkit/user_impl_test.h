#pragma once

// The test account: signs a user in with a one-time code that a test
// harness hands out, in two web API steps on a worker thread (the code for
// a session key, then the session key for the user's data), and signs out
// through the web API. Outcomes arrive as events of kind 3 (sign-in) and 1
// (sign-out); see user_event_codes.h.
//
// Threads: login and logout serialise on m_mutex, and logout holds it until
// the sign-out is done, so a login meanwhile waits for it. The worker never
// takes m_mutex; it writes the user's strings under m_lock and raises the
// sign-in events on its own thread. Sign-out events come on the thread that
// calls logout. logout stops a running worker (abandoning its request in
// flight) and joins it; the worker is always joined, by logout or before
// the next login starts one, never detached. A host may call logout from a
// sign-in event (on the worker): it signs out without waiting for the
// worker, which is on its way out.

#include "signkit/user_impl_info.h"

#include "outside/corekit/http.h"

#include <atomic>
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
    // Stops and joins the worker, tells the web API when signed in, clears
    // the strings and raises (1, 50501) once.
    void logout() override;
    void cancel() override {}
    int accountType() override { return USER_ACCOUNT_TEST; }
    // The user id.
    const char* openId() override;

private:
    // The event that ends a sign-in; code 0: none (a logout stopped it).
    struct Outcome {
        int code = 0;
        int subCode = 0;
    };
    // The worker's body.
    Outcome sessionLogin();
    // Runs inside logout with m_mutex held.
    void sessionLogout();
    // With m_mutex held: stops a running worker and joins any.
    void releaseWorker();
    bool workerRunning() const { return m_worker.joinable() && !m_workerEnded.load(); }

    std::mutex m_mutex;                   // serialises login and logout
    std::atomic<bool> m_stopping{false};  // a logout is in progress
    std::thread m_worker;                 // guarded by m_mutex
    std::atomic<bool> m_workerEnded{false};
    std::string m_code;            // written by login only while no worker runs
    corekit::HttpCancel m_cancel;  // abandons the worker's request when logout stops it
};

}  // namespace cg::client::user
