// The four presentation interfaces compile together and a window type can be
// built from the window interface.
#include <gtest/gtest.h>

#include "morvacommon/game/game_message_dispatch_delegate.h"
#include "morvacommon/game/game_shortcuts_interface.h"
#include "morvacommon/game/game_status_notify.h"
#include "morvacommon/game/game_window_interface.h"
#include "morvacommon/game/wnd_message_dispatch_delegate.h"

#include <type_traits>

// The static_asserts are the whole test: a broken rule stops the build, so the run can only
// succeed. is_destructible is false for the delegates because their destructors are protected;
// making one public would fail here. The window interface must stay abstract and keep QMainWindow
// among its bases.
TEST(GameInterfaces, WindowInterfaceIsAMainWindowAndTheDelegatesAreNotDeletable) {
    static_assert(std::is_base_of<QMainWindow, IGameWindowInterface>::value, "");
    static_assert(std::is_abstract<IGameWindowInterface>::value, "");
    static_assert(!std::is_destructible<IGameMessageDispatchDelegate>::value, "");
    static_assert(!std::is_destructible<IWndMessageDispatchDelegate>::value, "");
    static_assert(!std::is_destructible<IGameShortcutsInterface>::value, "");
    static_assert(!std::is_destructible<IGameStatusNotify>::value, "");
    SUCCEED();
}
