// The game-error state on a private Xvfb: the page it shows from the
// context, read back, and the games whose 60406 it does not show.

#include "player/states/state_context.h"
#include "player/states/ui_state_factory.h"
#include "player/states/ui_state_game_error.h"
#include "player/states/ui_state_manager.h"
#include "player/states/ui_state_test_support.h"

#include "morvacommon/widgets/custom/qt_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

using namespace CfVaultState;

// The run begins at the game-error state.
class GameErrorFirst : public CUIStateFactory {
public:
    IState* createState(int stateId, StateContext* context, IStateMsgDispatcher* dispatcher) override {
        // The manager asks for Init first and gets the game-error state instead. It is built with
        // its usual id, GameError, so the change is logged as leaving state 6. Later requests go
        // to the real factory.
        if (stateId == Init) return new (std::nothrow) CUIStateGameError(GameError, context, dispatcher);
        return CUIStateFactory::createState(stateId, context, dispatcher);
    }
};

// A page is left out only when both game and code match: 500001 is silent with 60406 but shows its
// page with 60405. 5000011 begins with a listed id and still shows its page, so ids are compared
// whole.
TEST(GameErrorState, TheIgnoreRuleAndThePageFollowGameAndCode) {
    if (cg::ui::custom::testing::xvfbApplication() == nullptr) GTEST_SKIP() << "no X server";
    struct Case {
        const char* gameId;
        int code;
        bool page;
    } cases[] = {
        {"500001", 60406, false}, {"110002", 60406, false}, {"500022", 60406, false},
        {"500001", 60405, true},  {"500002", 60406, true},  {"5000011", 60406, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gameId) + " " + std::to_string(c.code));
        // Log, watcher and manager are new in each round, so a page or log line from one case
        // cannot satisfy the next.
        test_support::LogCapture log;
        state_test::PageWatcher watcher;
        CUIStateManager manager([] { return new GameErrorFirst; });
        ASSERT_TRUE(manager.init());
        StateContext* context = manager.context();
        context->gameId = QString::fromLatin1(c.gameId);
        context->setErrorPage("ui/xml/game_error_common.xml", QString::fromUtf8("游戏连接已断开"),
                              QString::fromUtf8("请稍后重试"));
        context->setErrorCode(7, c.code, 0);
        EXPECT_EQ(state_test::runToEnd(manager), 0);
        manager.uninit();
        // Checked for both kinds of case: an ignored error skips the page but leaves by the same
        // way, result 8 to state 7.
        EXPECT_TRUE(log.has("state change from 6 result 8 to 7")) << log.dump();
        if (!c.page) {
            EXPECT_TRUE(watcher.pages.empty());
            EXPECT_TRUE(log.has("ignore sub_module 7, code 60406, sub_code 0")) << log.dump();
            continue;
        }
        ASSERT_EQ(watcher.pages.size(), 1u);
        EXPECT_FALSE(watcher.pages[0].modal);
        EXPECT_EQ(watcher.pages[0].title, "游戏异常");
        EXPECT_EQ(watcher.pages[0].msg, "游戏连接已断开");
        EXPECT_EQ(watcher.pages[0].brief, "请稍后重试");
        // Module, code and sub-code as set above, so the second 500001 case reads 7-60405-0.
        EXPECT_EQ(watcher.pages[0].code, "错误码[7-" + std::to_string(c.code) + "-0]");
    }
}

}  // namespace
