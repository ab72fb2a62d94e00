// GameManager against the loopback testbed: a fake relay proxy and game
// server, the real client-core session and a small fake game window.
#include "morvacommon/game/game_manager.h"

#include <gtest/gtest.h>

TEST(GameManagerLifecycle, StopWithoutStartIsHarmlessTwice) {
    GameManager manager(nullptr);
    manager.stopGame();
    manager.stopGame();
    EXPECT_FALSE(manager.showGameWindow());
}
