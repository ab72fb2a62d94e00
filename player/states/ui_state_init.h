#pragma once

// State 0, the first of every run: checks that the machine has a network
// and that the service serves the player's region (GET <web pages base>
// "/gapi/game/province_support"), all inside Enter, and leaves with result
// 0 (to Login) or, after an error page, 8 (to Exit).
//
// Reply: {"code": <integer or decimal text>, "data": {"status": <the
// same>}}; code 0 with a non-zero status means the region is served.
//
//   condition                          report              page, code label
//   no network (no request is sent)    (2, 201, 0)         init_error, 2-201-0
//   request failed (HTTP, transport)   (2, 203, error)     init_error, 2-203-error
//   reply not JSON                     (2, 203, 0)         init_error, 2-203-0
//   code missing, not 0, wrong type;
//   data or status missing or wrong    (1, 400, 0, why)    region_no_access
//   status 0                           none                region_no_access
// A reply that is not JSON is a failed request, not an unsupported region:
// the service never sends one.
//
// Pages are modal: while one is open "ui_back" or "app_exit" may end and
// delete this state; Enter then returns without touching it.
//
// Threads: the player's main thread only; the request blocks it (5 s at
// most).

#include "player/states/ui_state.h"

class CUIStateInit : public CfVaultState::IState {
public:
    CUIStateInit(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
        : IState(id, context, dispatcher) {}

    void Enter() override;
    void Leave() override {}

    static constexpr const char* kRegionPath = "/gapi/game/province_support";
    static constexpr const char* kErrorPage = "ui/xml/init_error.xml";
    static constexpr const char* kRegionPage = "ui/xml/region_no_access.xml";

private:
    // Each shows its own page before it answers false.
    static bool checkNetwork();
    static bool checkRegion();
};
