// The Init state against the fake web API, with real pages on a private
// Xvfb, read back as the user sees them.

#include "player/states/ui_state_init.h"
#include "player/states/ui_state_manager.h"
#include "player/states/ui_state_test_support.h"

#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/webapi/fake_web_api.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using state_test::ErrorReport;

const char kErrorTitle[] = "启动失败";
const char kRegionTitle[] = "提示";

// The steps depend on their order: the config directory is redirected before Settings starts, and
// the server runs before the ini is written because its base URL goes into that file. An ASSERT
// that fails here returns at once, so the later steps do not run on a half-made setup.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
        ASSERT_TRUE(webApi.start());
        home.write("configvault.ini", "[setting]\nweb_api = " + webApi.baseUrl() + "\n");
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(home.path("configvault.ini").c_str()));
        ASSERT_TRUE(Singleton<Settings>::instance()->init("Norvane\\Morva", "MorvaCG"));
    }
    void TearDown() override { webApi.stop(); }

    morva::platform::testing::TempTree home;
    webapi_peer::FakeWebApi webApi;
};

// GoogleTest owns the environment and deletes it, so this pointer is borrowed. Registration
// happens during static initialisation; SetUp() runs later, inside RUN_ALL_TESTS().
Environment* g_env = static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

class InitState : public ::testing::Test {
protected:
    void SetUp() override {
        if (cg::ui::custom::testing::xvfbApplication() == nullptr) GTEST_SKIP() << "no X server";
    }
};

TEST_F(InitState, RepliesAndConditionsGiveTheirReportPageAndResult) {
    struct Case {
        const char* what;
        http_peer::Reply reply;
        bool network;
        // The first three numbers return in the page's label where one is checked: {2, 203, 502}
        // is shown as "错误码[2-203-502]".
        std::vector<ErrorReport> reports;
        const char* title;  // null: no page
        // Null leaves the label and the message unchecked; it does not assert that the page lacks
        // them.
        const char* code;   // the page's code label
        int result;
        // In this table "0" goes with the region page and "1" with the start-failure page; the
        // rows that pass without a page expect no report.
        const char* timeCostError;  // the time-cost report's error flag, null: none
        bool stall = false;         // the fake holds the request past the client's limit
    } cases[] = {
        {"code \"0\", status \"2\"",
         webapi_peer::provinceSupportReply("\"0\"", "\"2\""),
         true,
         {},
         nullptr,
         nullptr,
         0,
         nullptr},
        {"code 0, status 1",
         webapi_peer::provinceSupportReply("0", "1"),
         true,
         {},
         nullptr,
         nullptr,
         0,
         nullptr},
        {"code 0, status 0",
         webapi_peer::provinceSupportReply("0", "0"),
         true,
         {},
         kRegionTitle,
         nullptr,
         8,
         "0"},
        {"code 1001",
         webapi_peer::provinceSupportReply("1001", "1"),
         true,
         {{1, 400, 0, "code is 1001"}},
         kRegionTitle,
         nullptr,
         8,
         "0"},
        {"code 1.5",
         webapi_peer::provinceSupportReply("1.5", "1"),
         true,
         {{1, 400, 0, "json code type is error"}},
         kRegionTitle,
         nullptr,
         8,
         "0"},
        {"no code",
         {200, "{\"data\":{\"status\":1}}"},
         true,
         {{1, 400, 0, "json code is not exist"}},
         kRegionTitle,
         nullptr,
         8,
         "0"},
        {"no data",
         {200, "{\"code\":0}"},
         true,
         {{1, 400, 0, "data is null"}},
         kRegionTitle,
         nullptr,
         8,
         "0"},
        {"status true",
         webapi_peer::provinceSupportReply("0", "true"),
         true,
         {{1, 400, 0, "status type is error"}},
         kRegionTitle,
         nullptr,
         8,
         "0"},
        {"200, not JSON (was: region_no_access)",
         {200, "<html>busy</html>", "text/html"},
         true,
         {{2, 203, 0, "network access failed. see sub code."}},
         kErrorTitle,
         "错误码[2-203-0]",
         8,
         "1"},
        {"HTTP 502",
         {502, "{\"code\":0}"},
         true,
         {{2, 203, 502, "network access failed. see sub code."}},
         kErrorTitle,
         "错误码[2-203-502]",
         8,
         "1"},
        {"no network",
         webapi_peer::provinceSupportReply("0", "1"),
         false,
         {{2, 201, 0, "network is not ok."}},
         kErrorTitle,
         "错误码[2-201-0]",
         8,
         "1"},
        {"stall: the client's 5 s limit (curl 28)",
         webapi_peer::provinceSupportReply("0", "1"),
         true,
         {{2, 203, 28, "network access failed. see sub code."}},
         kErrorTitle,
         "错误码[2-203-28]",
         8,
         "1",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_env->webApi.setProvinceSupportReply(c.reply);
        if (c.stall) g_env->webApi.stallProvinceSupport();
        // The fake counts requests across all rows, so each row compares against its own starting
        // value.
        const size_t requestsBefore = g_env->webApi.provinceSupportRequests();
        state_test::ScopedStateServices services;
        services.networkOk = c.network;
        test_support::LogCapture log;
        state_test::PageWatcher watcher;
        CUIStateManager manager;
        ASSERT_TRUE(manager.init());
        EXPECT_EQ(state_test::runToEnd(manager), 0);
        // A stalled request stays held until the run is over, so the client's own limit ends it.
        // The release then frees the fake for the next row.
        manager.uninit();
        g_env->webApi.release();

        EXPECT_EQ(services.errors, c.reports);
        if (c.title == nullptr) {
            EXPECT_TRUE(watcher.pages.empty());
        } else {
            ASSERT_EQ(watcher.pages.size(), 1u);
            EXPECT_EQ(watcher.pages[0].title, c.title);
            EXPECT_TRUE(watcher.pages[0].modal);
            if (c.code != nullptr) {
                EXPECT_EQ(watcher.pages[0].code, c.code);
                // The two expected messages differ in the final full stop alone: the page for a
                // missing network has it, the one for a failed request does not.
                EXPECT_EQ(watcher.pages[0].msg,
                          c.network ? "启动失败，请检查网络连接" : "启动失败，请检查网络连接。");
            }
        }
        // The target state is left off, so the text matches whichever state follows, for example
        // "state change from 0 result 8 to ".
        const std::string left = "state change from 0 result " + std::to_string(c.result) + " to ";
        EXPECT_TRUE(log.has(left)) << log.dump();
        // A held request is recorded once released.
        if (c.network) {
            EXPECT_TRUE(g_env->webApi.http().waitForRequests(requestsBefore + 1, 30000,
                                                             webapi_peer::kProvinceSupportPath));
        }
        // Without a network the state must fail before it sends anything, hence zero requests.
        EXPECT_EQ(g_env->webApi.provinceSupportRequests() - requestsBefore, c.network ? 1u : 0u);
        if (c.timeCostError == nullptr) {
            EXPECT_TRUE(services.report.timeCostErrors.empty());
        } else {
            EXPECT_EQ(services.report.timeCostErrors, std::vector<std::string>{c.timeCostError});
        }
    }
}

// Status 0 brings up the region page, and the watcher's callback sends the back event while that
// page is still modal. The state is thus ended from inside its own page's event loop, and the code
// after that loop must not use it.
TEST_F(InitState, UiBackDuringTheModalPageEndsInExitWithoutTouchingTheDeletedState) {
    g_env->webApi.setProvinceSupportReply(webapi_peer::provinceSupportReply("0", "0"));
    state_test::ScopedStateServices services;
    test_support::LogCapture log;
    // The page stays open; the back event ends the state under it.
    state_test::PageWatcher watcher([](cg::ui::custom::CommonDialog*) {
        cg::ui::custom::EventManager::instance()->dispatch("ui_back", "");
    });
    CUIStateManager manager;
    ASSERT_TRUE(manager.init());
    EXPECT_EQ(state_test::runToEnd(manager), 0);
    manager.uninit();
    ASSERT_EQ(watcher.pages.size(), 1u);
    EXPECT_TRUE(log.has("state change from 0 result 8 to 7")) << log.dump();
    // Exactly one change out of state 0 shows that the page's return does not request a second one
    // after the back event.
    EXPECT_EQ(log.count("state change from 0 "), 1u);
    // The run ended with the page still open: it is gone all the same.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        EXPECT_EQ(qobject_cast<cg::ui::custom::CommonDialog*>(w), nullptr);
    }
}

}  // namespace
