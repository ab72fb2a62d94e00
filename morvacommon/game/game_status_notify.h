#pragma once

// What the game-running UI state hears from the session driver. Both calls
// arrive on the main thread.

#include <cstdint>

#include "gamelink/game/error_helper.h"
#include "morvacommon/service/maintain_service.h"

class IGameStatusNotify {
public:
    virtual void GameStatusCallbackOnMainThread(int status, const cg::client::error::ErrorHelper& error) = 0;
    virtual void MaintainStatusCallbackOnMainThread(MAINTAINSERVICE_GLOBAL_STATUS globalStatus,
                                                    int64_t globalOffline, int64_t globalOnline,
                                                    MAINTAINSERVICE_GAME_STATUS gameStatus,
                                                    int64_t gameOffline, int64_t gameOnline) = 0;

protected:
    // Never owned through this interface: deleting through it does not compile.
    ~IGameStatusNotify() = default;
};
