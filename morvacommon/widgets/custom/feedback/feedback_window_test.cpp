/*
 * Drives the feedback window, and the event registry that opens it, under an X server against an
 * HTTP peer that plays the feedback service. A window starts its fetch when it is built, so a test
 * that needs certain levels sets the reply first. The modal tests run their steps inside the
 * helper's event loop, because exec() blocks the test body until the window closes. What was sent
 * is then read back from the requests the peer recorded. The poster, the URL handlers and the
 * event bindings outlive a single test, so SetUp and TearDown have to stay paired.
 */
#include "morvacommon/widgets/custom/feedback/feedback_window.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "morvacommon/feedback/feedback_poster.h"
#include "morvacommon/feedback/feedback_settings.h"
#include "morvacommon/feedback/feedback_test_support.h"
#include "morvacommon/feedback/ovisk_feedback_helper.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/feedback/feedback_helper.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "tests/peers/http/ovisk_endpoint.h"
#include "tests/support/log_capture.h"

// Receives what the desktop would open, for every scheme a test may try.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // QDesktopServices finds this slot by the name "open" given to setUrlHandler, so it must stay
    // a slot of that name taking one QUrl.
    void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

using cg::ui::custom::EventManager;
using http_peer::OviskEndpoint;
namespace fbtest = feedback::testing;

// Upper bound of a single wait in milliseconds. A wait ends as soon as its condition holds, so the
// large value costs time only when a test fails.
constexpr int kWaitMs = 30000;
const char kKey[] = "feedback_window_test";
// The schemes that must be refused get a handler too: an address that slipped through would land
// in m_opened and fail the test instead of starting a desktop program.
const char* const kSchemes[] = {"http", "https", "file", "mailto", "javascript"};

// Gives "<missing>" when the text does not parse or the member is absent or not a string, so a
// comparison fails with a readable value. Jansson's calls accept the null root that a failed parse
// leaves.
std::string jsonString(const std::string& text, const char* key) {
    json_t* root = json_loads(text.c_str(), 0, nullptr);
    json_t* member = json_object_get(root, key);
    std::string value = json_is_string(member) ? json_string_value(member) : "<missing>";
    // The string value belongs to the tree, so it is copied into value before this release frees
    // it.
    json_decref(root);
    return value;
}

class FeedbackWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
        // As the player does at start-up.
        EventManager::setFeedbackWindowOpener(&openFeedbackWindow);
    }
    static void TearDownTestSuite() { EventManager::setFeedbackWindowOpener(nullptr); }
    void SetUp() override {
        if (!qApp) GTEST_SKIP() << "no X server";
        // The peer comes first because configure() writes its base URL into the configuration, and
        // the poster is initialised once that configuration is loaded.
        ASSERT_TRUE(m_peer.start());
        configure(fbtest::kTestSignPrefix);
        FeedbackPoster::instance()->init();
        // These handlers and the binding below point into this fixture object, so TearDown must
        // remove them before the object goes.
        for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &m_opened, "open");
        EventManager::instance()->bind("ui_back", kKey, [this](std::string) { ++m_backs; });
    }
    void TearDown() override {
        EventManager::instance()->unbind("ui_back", kKey);
        for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
        // The poster is shut down while the peer still runs, the reverse of the order in SetUp.
        FeedbackPoster::instance()->uninit();
        m_peer.stop();
    }
    // Only the signing prefix varies. m_service goes on expecting kTestSignPrefix, so another
    // prefix yields requests whose signature it refuses.
    void configure(const char* signPrefix) {
        ASSERT_TRUE(fbtest::loadConfig({{"feedback:api_base", m_peer.baseUrl()},
                                        {"feedback:sign_prefix", signPrefix},
                                        {"feedback:sign_suffix", fbtest::kTestSignSuffix}}));
    }
    // Runs the helper's modal loop with `drive` called inside it once the
    // window shows; false when drive did not finish.
    static bool runModal(FeedbackHelper& helper, const std::function<void(FeedbackWindow*)>& drive) {
        bool driven = false;
        // The timer can fire only once exec() below runs its event loop, so drive works inside the
        // modal loop and exec() cannot return while it is still busy.
        QTimer::singleShot(0, [&] {
            FeedbackWindow* window = helper.window();
            if (QTest::qWaitFor([&] { return window->isVisible(); }, kWaitMs)) drive(window);
            driven = true;
            // A failed ASSERT in drive returns from drive alone and leaves the window open.
            // Closing it here lets exec() return instead of blocking the whole run.
            if (window->isVisible()) window->close();
        });
        helper.exec();
        return driven;
    }
    template <class T>
    static T* child(QWidget* window, const char* name) {
        T* widget = window->findChild<T*>(name);
        // EXPECT, since an ASSERT returns without a value and cannot be used in a function that
        // has a result.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    http_peer::HttpPeer m_peer;
    // Built on m_peer, so it must be declared after it: members are initialised in the order of
    // declaration.
    OviskEndpoint m_service{m_peer, fbtest::kTestSignPrefix, fbtest::kTestSignSuffix};
    OpenedUrls m_opened;
    // Counts the "ui_back" dispatches seen during one test.
    int m_backs = 0;
};

// Follows one form from the levels reply to the posted request. Level 22 has no "tips" and is
// dropped, so the combo holds the placeholder and two levels, 3 items in all.
TEST_F(FeedbackWindowTest, LevelsShownAndProblemSubmitted) {
    m_service.setLevelsReply(
        http_peer::Reply(200, R"({"code":"0","data":[)"
                              R"({"levelId":"21","levelName":"画面卡顿","tips":"卡顿的场景"},)"
                              R"({"levelId":"22","levelName":"缺少提示"},)"
                              R"({"levelId":"23","levelName":"声音问题","tips":"声音的情况"}]})"));
    FeedbackHelper helper(nullptr, "g-9", "pid-3", "tid-4", {{"error_code", "7-1-2"}});
    ASSERT_NE(helper.window(), nullptr);
    EXPECT_EQ(helper.window()->size(), QSize(633, 500));
    const bool driven = runModal(helper, [&](FeedbackWindow* window) {
        auto* combo = child<QComboBox>(window, "feedback_level_combo");
        // The levels come from the fetch thread through a queued signal, so the combo fills only
        // while events are processed, which qWaitFor does.
        ASSERT_TRUE(QTest::qWaitFor([&] { return combo->count() == 3; }, kWaitMs));
        EXPECT_EQ(combo->itemText(0), "请选择分类");
        EXPECT_EQ(combo->itemText(1), "画面卡顿");
        EXPECT_EQ(combo->itemText(2), "声音问题");
        EXPECT_TRUE(child<QRadioButton>(window, "feedback_type_advice")->isChecked());
        EXPECT_FALSE(cg::ui::custom::testing::saveScreenshot(window, "feedback_window_levels").isEmpty());

        combo->setCurrentIndex(2);  // "声音问题": the placeholder goes
        EXPECT_EQ(combo->count(), 2);
        EXPECT_EQ(combo->currentText(), "声音问题");
        auto* edit = child<QPlainTextEdit>(window, "feedback_msg_edit");
        EXPECT_EQ(edit->placeholderText(), "声音的情况");
        QTest::mouseClick(child<QRadioButton>(window, "feedback_type_problem"), Qt::LeftButton);
        EXPECT_TRUE(child<QRadioButton>(window, "feedback_type_problem")->isChecked());
        // The outer spaces are deliberate: the message has to arrive untrimmed.
        edit->setPlainText("  没有声音  ");
        child<QLineEdit>(window, "zk")->setText("zk 88");
        EXPECT_FALSE(cg::ui::custom::testing::saveScreenshot(window, "feedback_window_filled").isEmpty());
        QTest::mouseClick(child<QPushButton>(window, "submit"), Qt::LeftButton);
        EXPECT_FALSE(window->isVisible());
    });
    ASSERT_TRUE(driven);
    // The request may reach the peer after the window has closed, so the test waits for it before
    // counting the calls.
    ASSERT_TRUE(m_peer.waitForRequests(1, kWaitMs, OviskEndpoint::kFeedbacksPath));
    const auto calls = m_service.feedbackCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].passed) << calls[0].reason;
    // The "data" member is itself JSON held in a string, and "custom" is another one inside it, so
    // each layer is parsed separately.
    const std::string data = jsonString(calls[0].request.body, "data");
    // "2" stands for the problem button clicked above; an untouched form sends "1", as the test of
    // the hints shows.
    EXPECT_EQ(jsonString(data, "fbType"), "2");
    // The chosen level moved from index 2 to 1 when the placeholder went, so this holds only if
    // the id follows the item and not its first position.
    EXPECT_EQ(jsonString(data, "levelId"), "23");
    EXPECT_EQ(jsonString(data, "message"), "  没有声音  ");
    const std::string custom = jsonString(data, "custom");
    EXPECT_EQ(jsonString(custom, "zk"), "zk 88");
    EXPECT_EQ(jsonString(custom, "game_id"), "g-9");
    EXPECT_EQ(jsonString(custom, "process_id"), "pid-3");
    EXPECT_EQ(jsonString(custom, "thread_id"), "tid-4");
    EXPECT_EQ(jsonString(custom, "error_code"), "7-1-2");
    EXPECT_EQ(m_backs, 0);
    // Every levels request was signed as the service expects.
    for (const auto& call : m_service.levelsCalls()) EXPECT_TRUE(call.passed) << call.reason;
}

// Counts the queued calls delivered to the object it filters.
class QueuedCalls : public QObject {
public:
    int count = 0;
    // Returning false lets the event travel on to the window, whose own slot still has to run.
    bool eventFilter(QObject*, QEvent* event) override {
        // Qt delivers a queued signal as a MetaCall event posted to the receiving object.
        if (event->type() == QEvent::MetaCall) ++count;
        return false;
    }
};

// Each failing answer is tried again, at most three times in all.
TEST_F(FeedbackWindowTest, LevelsFetchTries) {
    // The items include the placeholder: one usable level gives 2, an empty or unreadable reply
    // gives 1.
    const struct {
        const char* name;
        const char* signPrefix;
        http_peer::Reply reply;
        size_t tries;
        int items;  // combo items once the fetch has ended
    } cases[] = {
        {"integer code 0", fbtest::kTestSignPrefix,
         http_peer::Reply(200, R"({"code":0,"data":[{"levelId":"1","levelName":"A","tips":"t"}]})"), 1, 2},
        {"no code", fbtest::kTestSignPrefix, http_peer::Reply(200, R"({"data":[]})"), 3, 1},
        {"not JSON", fbtest::kTestSignPrefix, http_peer::Reply(200, "<html>"), 3, 1},
        {"bad signature", "Wrong123", http_peer::Reply(200, R"({"code":0,"data":[]})"), 3, 1},
        // A refusing code still hands over its array once the tries are used up.
        {"code 1 with data", fbtest::kTestSignPrefix,
         http_peer::Reply(200, R"({"code":1,"data":[{"levelId":"1","levelName":"A","tips":"t"}]})"), 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer serves all the cases, so the requests of the previous round must go before this
        // round's tries are counted.
        m_peer.clearRequests();
        // Set anew in each round, so the wrong prefix of the "bad signature" case does not carry
        // over to the next one.
        configure(c.signPrefix);
        m_service.setLevelsReply(c.reply);
        // The window dies at the end of the round and its destructor joins the fetch thread, so a
        // late try cannot be counted in the next round.
        auto window =
            std::make_unique<FeedbackWindow>(nullptr, "g", "p", "t", std::map<std::string, std::string>{});
        // The fetch thread starts in the constructor and may emit before any
        // connection made here exists; the window's own queued refresh,
        // connected before that thread started, is delivered here as a
        // posted call whenever the emit came.
        QueuedCalls refreshed;
        window->installEventFilter(&refreshed);
        // Three times the usual limit, because the refresh may come only after three tries made
        // one after the other.
        ASSERT_TRUE(QTest::qWaitFor([&] { return refreshed.count >= 1; }, kWaitMs * 3));
        QCoreApplication::processEvents();
        EXPECT_EQ(m_peer.requests(OviskEndpoint::kLevelsPath).size(), c.tries);
        EXPECT_EQ(window->findChild<QComboBox*>("feedback_level_combo")->count(), c.items);
    }
}

// A submit that lacks a category or a text keeps the window open and shows the hint for what is
// lacking. The three clicks cover nothing filled, text only, and both.
TEST_F(FeedbackWindowTest, SubmitNeedsCategoryAndText) {
    m_service.setLevelsReply(
        http_peer::Reply(200, R"({"code":0,"data":[{"levelId":"5","levelName":"A","tips":"t"}]})"));
    FeedbackHelper helper(nullptr, "g", "p", "t", {});
    const bool driven = runModal(helper, [&](FeedbackWindow* window) {
        auto* combo = child<QComboBox>(window, "feedback_level_combo");
        ASSERT_TRUE(QTest::qWaitFor([&] { return combo->count() == 2; }, kWaitMs));
        auto* levelTip = child<QLabel>(window, "feedback_level_tip");
        auto* msgTip = child<QLabel>(window, "feedback_msg_tip");
        auto* edit = child<QPlainTextEdit>(window, "feedback_msg_edit");
        auto* submit = child<QPushButton>(window, "submit");
        EXPECT_FALSE(levelTip->isVisible());
        EXPECT_FALSE(msgTip->isVisible());

        QTest::mouseClick(submit, Qt::LeftButton);  // nothing filled: both hints
        EXPECT_TRUE(levelTip->isVisible());
        EXPECT_TRUE(msgTip->isVisible());
        EXPECT_FALSE(cg::ui::custom::testing::saveScreenshot(window, "feedback_window_hints").isEmpty());
        // Typing alone takes the message hint away; no new submit is needed.
        edit->setPlainText("   ");  // spaces count as text
        EXPECT_FALSE(msgTip->isVisible());
        QTest::mouseClick(submit, Qt::LeftButton);  // still no category
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(levelTip->isVisible());
        // Index 0 is the placeholder and counts as no category; index 1 is level A. Choosing it
        // hides the hint and removes the placeholder, so the count falls from 2 to 1.
        combo->setCurrentIndex(1);
        EXPECT_FALSE(levelTip->isVisible());
        EXPECT_EQ(combo->count(), 1);
        QTest::mouseClick(submit, Qt::LeftButton);
        EXPECT_FALSE(window->isVisible());
    });
    ASSERT_TRUE(driven);
    ASSERT_TRUE(m_peer.waitForRequests(1, kWaitMs, OviskEndpoint::kFeedbacksPath));
    const auto calls = m_service.feedbackCalls();
    // Exactly one call also shows that the two refused clicks sent nothing.
    ASSERT_EQ(calls.size(), 1u);
    const std::string data = jsonString(calls[0].request.body, "data");
    EXPECT_EQ(jsonString(data, "message"), "   ");
    EXPECT_EQ(jsonString(data, "fbType"), "1");
}

// Closing resets the form from the loaded levels and never fires "ui_back";
// the next run shows a blank form.
TEST_F(FeedbackWindowTest, CloseResetsTheFormWithoutBack) {
    // No levels reply is set here, so the test leans on the service's default one, which must give
    // two usable levels for the count of 3.
    FeedbackHelper helper(nullptr, "g", "p", "t", {});
    auto* window = helper.window();
    // Looked up once and used in both runs, which relies on the helper keeping the same window
    // between them.
    auto* combo = window->findChild<QComboBox*>("feedback_level_combo");
    auto* edit = window->findChild<QPlainTextEdit*>("feedback_msg_edit");
    ASSERT_TRUE(runModal(helper, [&](FeedbackWindow* w) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return combo->count() == 3; }, kWaitMs));
        combo->setCurrentIndex(1);
        QTest::mouseClick(child<QRadioButton>(w, "feedback_type_problem"), Qt::LeftButton);
        edit->setPlainText("draft");
        child<QLineEdit>(w, "zk")->setText("123");
        QTest::mouseClick(child<QPushButton>(w, "title_close"), Qt::LeftButton);
        EXPECT_FALSE(w->isVisible());
    }));
    ASSERT_TRUE(runModal(helper, [&](FeedbackWindow* w) {
        // No wait is needed: the close rebuilt the form from the levels already loaded. The first
        // run had left 2 items after its choice, so 3 shows that the placeholder is back.
        EXPECT_EQ(combo->count(), 3);
        EXPECT_EQ(combo->currentIndex(), 0);
        EXPECT_EQ(combo->itemText(0), "请选择分类");
        EXPECT_TRUE(child<QRadioButton>(w, "feedback_type_advice")->isChecked());
        EXPECT_TRUE(edit->toPlainText().isEmpty());
        EXPECT_EQ(edit->placeholderText(), "请填写内容");
        EXPECT_TRUE(child<QLineEdit>(w, "zk")->text().isEmpty());
        // The first run closed by the title button and this one closes through the helper, so the
        // "ui_back" check below covers both ways.
        helper.close();
        EXPECT_FALSE(w->isVisible());
    }));
    EXPECT_EQ(m_backs, 0);
    // The draft of the first run must be dropped by the close, not posted.
    EXPECT_TRUE(m_service.feedbackCalls().empty());
}

// "app_feedback" opens the feedback window once its dispatch has returned,
// modally, with the shown error code; the registry stays usable meanwhile.
TEST_F(FeedbackWindowTest, AppFeedbackOpensTheWindowAfterTheDispatch) {
    // Stays false while the dispatch is on the stack. A window opened from inside the dispatch
    // would run its modal loop there, and the timer would find the flag still false.
    bool dispatchReturned = false;
    bool checked = false;
    // The opener creates the window out of the test's reach, so a timer looks for it; its ticks
    // are also delivered inside the window's modal loop.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* window = qobject_cast<FeedbackWindow*>(QApplication::activeModalWidget());
        if (window == nullptr || !window->isVisible()) return;
        // Stopped before the checks, so that a later tick cannot run them a second time.
        poll.stop();
        EXPECT_TRUE(dispatchReturned);
        EXPECT_TRUE(window->isModal());
        EXPECT_EQ(window->processId(), "morva_inner_pid");
        EXPECT_EQ(window->threadId(), "morva_inner_tid");
        const std::map<std::string, std::string> expected{
            {"error_code", "6-50805-22022"}, {"last_cgs_ip", ""},   {"last_game_id", ""},
            {"last_game_start_time", ""},    {"last_proxy_ip", ""}, {"last_proxy_port", ""}};
        // Comparing whole maps also catches a surplus entry. The dispatched text must come back as
        // "error_code".
        EXPECT_EQ(window->extra(), expected);
        // Another thread binds, dispatches and unbinds while the window runs.
        auto other = std::async(std::launch::async, [] {
            int calls = 0;
            EventManager::instance()->bind("ui_probe", kKey, [&calls](std::string) { ++calls; });
            EventManager::instance()->dispatch("ui_probe", "x");
            // The handler refers to a local of this thread's function, so it has to be unbound
            // before the return.
            EventManager::instance()->unbind("ui_probe", kKey);
            return calls;
        });
        // Were the registry held for as long as the window runs, the bind would block and this
        // wait would time out.
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        EXPECT_EQ(other.get(), 1);
        QTest::mouseClick(window->findChild<QPushButton*>("title_close"), Qt::LeftButton);
        checked = true;
    });
    poll.start();
    EventManager::instance()->dispatch("app_feedback", "6-50805-22022");
    dispatchReturned = true;
    // Waiting runs the event loop in which the window opens; the window's modal loop is nested in
    // this call.
    EXPECT_TRUE(QTest::qWaitFor([&] { return checked; }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, kWaitMs));
    EXPECT_EQ(m_backs, 0);
}

// Without the opener a program hands in, "app_feedback" opens nothing and
// says so.
TEST_F(FeedbackWindowTest, AppFeedbackWithoutAnOpenerOpensNothing) {
    // The opener is set once for the whole suite, so it is put back below for the tests that
    // follow.
    EventManager::setFeedbackWindowOpener(nullptr);
    test_support::LogCapture log;
    EventManager::instance()->dispatch("app_feedback", "6-50805-22022");
    // The opening is put off until after the dispatch, so events must be processed before a
    // missing window proves anything.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EventManager::setFeedbackWindowOpener(&openFeedbackWindow);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(log.has("no feedback window to open")) << log.dump();
}

// Web addresses are opened in percent-encoded form: a space becomes %20 and the character in the
// query its three UTF-8 bytes, %E4%BD%A0. Other schemes, a relative path and an empty text open
// nothing.
TEST_F(FeedbackWindowTest, AppUrlAndGuideOpenOnlyWebAddresses) {
    const struct {
        const char* event;
        const char* parameter;
        const char* opened;  // start of the opened address, null: nothing opens
    } cases[] = {
        {"app_url", "https://example.com/a b?q=你", "https://example.com/a%20b?q=%E4%BD%A0"},
        {"app_url", "http://example.com/", "http://example.com/"},
        {"app_url", "file:///etc/passwd", nullptr},
        {"app_url", "mailto:a@b.c", nullptr},
        {"app_url", "javascript:alert(1)", nullptr},
        {"app_url", "/relative/page", nullptr},
        {"app_url", "", nullptr},
        {"app_guide", "https://guide.example.com/start?", "https://guide.example.com/start?data="},
        {"app_guide", "/guide#top", nullptr},
        {"app_guide", "file:///tmp/guide.html", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.parameter);
        m_opened.urls.clear();
        EventManager::instance()->dispatch(c.event, std::string(c.parameter));
        if (c.opened == nullptr) {
            EXPECT_TRUE(m_opened.urls.empty());
            continue;
        }
        // An ASSERT, because the next line reads element 0.
        ASSERT_EQ(m_opened.urls.size(), 1u);
        // Only the start is compared, since "app_guide" appends data whose content this table does
        // not fix.
        EXPECT_TRUE(m_opened.urls[0].toString(QUrl::FullyEncoded).startsWith(c.opened))
            << m_opened.urls[0].toString(QUrl::FullyEncoded).toStdString();
    }
}

// "app_exit" and "app_update" reach the registry's own (empty) handlers
// first, then the UI state manager's.
TEST_F(FeedbackWindowTest, AppExitAndUpdateReachLaterBindings) {
    std::vector<std::string> calls;
    for (const char* event : {"app_exit", "app_update"}) {
        // event is captured by value because the loop variable changes, calls by reference so that
        // both handlers fill one list in order.
        EventManager::instance()->bind(event, "ui_state_manager", [&calls, event](std::string p) {
            // The inner parentheses make a std::string first; two plain character pointers could
            // not be added.
            calls.push_back(event + (":" + p));
        });
    }
    EventManager::instance()->dispatch("app_exit", "");
    EventManager::instance()->dispatch("app_update", "1");
    EventManager::instance()->unbind("app_exit", "ui_state_manager");
    EventManager::instance()->unbind("app_update", "ui_state_manager");
    EXPECT_EQ(calls, (std::vector<std::string>{"app_exit:", "app_update:1"}));
}

}  // namespace

#include "feedback_window_test.moc"
