// The network-test state's schedule request, queue and error pages against
// the fake scheduling service on loopback, with the real dialog and pages
// on a private Xvfb. Timers are short; every check waits on an event (a
// request the service received, a page shown, a result requested).

#include "player/states/state_context.h"
#include "player/states/net_test_state.h"
#include "player/states/ui_state_test_support.h"
#include "player/ui/net_test/net_test_dialog.h"

#include "gamelink/base/version.h"
#include "gamelink/env/info.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/schedule/game_schedule_helper.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/common_dialog.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/schedule/fake_schedule_server.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using schedule_peer::Allocation;
using schedule_peer::FakeScheduleServer;
using schedule_peer::kInstanceIdPath;
using schedule_peer::kQueueExitPath;
using schedule_peer::kSchedulePath;

// Runs the network-test state from its schedule request to the result it asks for, with a scripted
// scheduling service, short timers and a clock the tests set by hand. A test scripts the replies,
// starts the state, and waits in the Qt event loop until a page, a request or a result shows up.
// The fixture owns the server, the context, the dispatcher and the settings, and its release()
// takes a state down before the next one is built. Replies, request counts and the log capture
// last for a whole test, so table rows compare counts with a value taken at their start.
constexpr const char* kLaunchToken = "launch-SECRET-51";
constexpr const char* kUserId = "user-42";
constexpr const char* kSessionKey = "sk-SECRET-77";
// An upper bound, not a delay: the waits return as soon as their condition holds.
constexpr int kWaitMs = 30000;

// The state with the fields the roads before scheduling would have set.
class ScheduleNetTest : public StateNetTest {
public:
    // Most tests call startScheduleGame() without Enter(), so the dialog, its cancel connection
    // and the game fields that scheduling relies on are set up here by hand.
    ScheduleNetTest(StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
        : StateNetTest(CfVaultState::NetTest, context, dispatcher) {
        // The dialog has no parent, so no widget deletes it. It goes away with the state's own
        // handling, or through the fixture once the state has passed it to the context.
        netTestDialog = new NetTestDialog(nullptr);
        netTestDialog->show();
        // As the state's own createUI connects it.
        connect(netTestDialog, &NetTestDialog::toCancelQueue, this, &ScheduleNetTest::onCancelQueue);
        gameId = "g1";
        gameName = "Game One";
    }
    NetTestDialog* dialog() const { return netTestDialog; }
    using StateNetTest::chosenResults;
    using StateNetTest::directConnect;
    using StateNetTest::retrySchedule;
    using StateNetTest::startScheduleGame;
    using StateNetTest::stopScheduleGame;
};

// Keeps every requested result instead of changing state. A second request from the same state
// therefore appears as a second entry and fails the comparisons with a one-element vector.
struct Dispatcher : CfVaultState::IStateMsgDispatcher {
    void onStart() override {}
    void onStop() override {}
    void requestChangeState(CfVaultState::IState* state) override { results.push_back(state->result); }
    std::vector<int> results;
};

// Max, min and average share one figure, so a check does not depend on which of them the state
// passes on; the regions differ in their figures so that a result shows which one was taken.
NetTestResult chosen(const std::string& zone, int64_t latency, int64_t download, int64_t upload) {
    NetTestResult r;
    r.zoneId = zone;
    r.name = "name " + zone;
    r.proxyIp = "127.0.0.1";
    r.proxyPort = 1000;
    r.latency = latency;
    r.dl_max = r.dl_min = r.dl_avg = download;
    r.ul_max = r.ul_min = r.ul_avg = upload;
    return r;
}

// A page on screen: its file and its "code" label.
struct Page {
    std::string file;
    std::string code;
};
// Hidden dialogs are passed over, and a page without a "code" label gives an empty code. The
// object name serves as the file, since the tests compare it with paths such as
// "ui/xml/net_test_error_common.xml".
std::vector<Page> pages() {
    std::vector<Page> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<cg::ui::custom::CommonDialog*>(w) == nullptr || !w->isVisible()) continue;
        auto* label = w->findChild<QLabel*>(QStringLiteral("code"));
        out.push_back({w->objectName().toStdString(), label != nullptr ? label->text().toStdString() : ""});
    }
    return out;
}
// Unlike pages(), this takes hidden dialogs too, so none is left over for the next state.
// topLevelWidgets() returns a list of its own, which the deletions do not alter.
void closePages() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<cg::ui::custom::CommonDialog*>(w)) delete w;
}

// Records the order in which the dialog's pages are shown, with the count
// of schedule requests the service had seen at that moment.
class PageOrder : public QObject {
public:
    // Filters the two page widgets themselves, so the pages must exist in the dialog's form by
    // now. The server is held by reference and must outlive this object.
    PageOrder(NetTestDialog* dialog, FakeScheduleServer& server) : m_server(server) {
        const Ui_NetTestDialog& ui = dialog->form();
        m_names[ui.content_testing_success] = "passed";
        m_names[ui.content_schedule_queue] = "queue";
        for (auto& entry : m_names) entry.first->installEventFilter(this);
    }
    // An entry joins page and request count: "queue@1" means that the queue page appeared when one
    // schedule request had arrived. Returning false lets the widget handle the event as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto it = m_names.find(watched);
            if (it != m_names.end())
                shown.push_back(it->second + "@" + std::to_string(m_server.arrived(kSchedulePath)));
        }
        return false;
    }
    std::vector<std::string> shown;

private:
    FakeScheduleServer& m_server;
    std::map<QObject*, std::string> m_names;
};

class NetTestSchedule : public ::testing::Test {
protected:
    // The current services are saved before anything changes them. The server starts before
    // configure(), which writes its base URL into the ini, and fresh() comes last because the
    // state needs the finished context and services.
    void SetUp() override {
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
        m_saved = NetTestServices::current();
        setenv("XDG_CONFIG_HOME", m_tree.root().c_str(), 1);
        ASSERT_TRUE(server.start());
        cg::client::user_internal::UserInternalFactory::instance()->setUserInfo(
            "", "open-1", "user-store", "", "", "", "", "", "", "pay-1", 1);
        configure("");
        NetTestServices& s = NetTestServices::current();
        // The queue page is due after 20 ms and the next query after 300 ms, which leaves time for
        // the page to appear, and for a test to act, before the second request.
        s.showQueueDelayMs = 20;
        s.queryIndexDelayMs = 300;
        // Time stands still at `now` until a test changes it, so queue durations come out exact.
        s.nowMs = [this] { return now; };
        context.setGame(QStringLiteral("g1"), QStringLiteral("Game One"), 0);
        context.credentials.sessionKey = kSessionKey;
        context.credentials.morvaToken = kLaunchToken;
        context.credentials.userId = kUserId;
        context.credentials.payChannel = "pay-1";
        context.credentials.deviceId = cg::client::env::InfoFactory::instance()->getDeviceId();
        fresh();
    }
    // Leave requests can outlast their state and still use the schedule helper that this fixture
    // owns. They are waited for before the saved services return and before the members are
    // destroyed.
    void TearDown() override {
        release();
        server.stop();
        EXPECT_TRUE(StateNetTest::waitForQueueExits(kWaitMs));
        NetTestServices::current() = m_saved;
        cg::client::user_internal::UserInternalFactory::instance()->reset();
    }
    // A new state with two chosen regions, nothing recorded yet.
    void fresh() {
        // The old state goes first, so anything its Leave() requests or reports is wiped by the
        // clears that follow. Context, server and log are kept, which is why later checks work
        // with differences.
        release();
        dispatcher.results.clear();
        m_services.report.timeCostErrors.clear();
        state = std::make_unique<ScheduleNetTest>(&context, &dispatcher);
        dialog = state->dialog();
        order = std::make_unique<PageOrder>(state->dialog(), server);
        state->chosenResults = {chosen("za", 12, 40 * 1048576, 4 * 1048576),
                                chosen("zb", 20, 30 * 1048576, 3 * 1048576)};
    }
    // The page recorder goes before the dialog it watches, and Leave() runs before the state is
    // destroyed.
    void release() {
        order.reset();
        if (state) {
            state->Leave();
            state.reset();
        }
        // The state hands a dialog on with result 6; the test is its owner then.
        delete context.getNetTestDialog();
        // Clearing the pointer keeps a later call from deleting the same dialog twice, since both
        // fresh() and TearDown() come through here.
        context.setNetTestDialog(nullptr);
        closePages();
    }
    // Rebuilds storage, settings and helper from a new ini file, then points the current services
    // at them. The extra text follows the [setting] section and can open sections of its own, such
    // as [game].
    void configure(const std::string& extraIni) {
        const std::string path = m_tree.path("configvault.ini");
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when load() reads it.
        std::ofstream(path) << "[setting]\nschedule_api = " << server.baseUrl() << "\n" << extraIni;
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
        m_settings = std::make_unique<Settings>();
        ASSERT_TRUE(m_settings->init("Norvane\\Morva", "MorvaCG"));
        ScheduleServices services;
        services.settings = m_settings.get();
        services.report = &m_report;
        services.reportError = [](int, int, int, const std::string&) {};
        services.addExtraInfo = [](const std::string&, const std::string&) {};
        // A helper still in use by a leave-queue request is not replaced.
        ASSERT_TRUE(StateNetTest::waitForQueueExits(kWaitMs));
        m_helper = std::make_unique<GameScheduleHelper>(services);
        NetTestServices::current().storage = cg::sys::config::StorageFactory::instance();
        NetTestServices::current().settings = m_settings.get();
        NetTestServices::current().schedule = m_helper.get();
    }
    // qWaitFor() keeps processing events, so timers and queued signals of the state go on working
    // during the wait. It returns false when the time is up.
    bool waitFor(std::function<bool()> done) { return QTest::qWaitFor(std::move(done), kWaitMs); }
    bool waitForResult() {
        return waitFor([this] { return !dispatcher.results.empty(); });
    }
    bool waitForPage() {
        return waitFor([] { return !pages().empty(); });
    }
    // The option text as the game server must read it, from the facts the
    // request carried and the service's allocation.
    std::string expectedOptions(const std::string& instanceId, const Allocation& a) {
        cg::client::env::IInfo* info = cg::client::env::InfoFactory::instance();
        // The comparison is on the whole string, so the order of the fields counts as much as
        // their values. Resources are taken by position: the first is the CPU, the second the GPU.
        return std::string("GameId=g1&UserId=") + kUserId + "&DevId=" + info->getDeviceId() +
               "&CPUId=" + a.resources[0].second + "&GPUId=" + a.resources[1].second +
               "&ProcessId=" + info->getProcessId() + "&InstanceId=" + instanceId +
               "&DevType=" + std::to_string(info->getDeviceType()) +
               "&NetType=" + std::to_string(info->getNetType()) +
               "&ClientType=0&ClientVersion=" + version_number_get() + "&MorvaToken=" + kLaunchToken +
               "&ResourceToken=" + a.resToken;
    }
    std::map<std::string, std::string> timeCost() { return m_services.timeCost().timeCostParameters(false); }

    FakeScheduleServer server;
    state_test::ScopedStateServices m_services;
    StateContext context{nullptr};
    Dispatcher dispatcher;
    // Declared after the context and the dispatcher, to which it holds pointers, so it is
    // destroyed before them.
    std::unique_ptr<ScheduleNetTest> state;
    // A QPointer turns null when the dialog is deleted, which lets a test check the deletion
    // without touching freed memory.
    QPointer<NetTestDialog> dialog;
    std::unique_ptr<PageOrder> order;
    int64_t now = 5000;
    test_support::LogCapture log;

private:
    morva::platform::testing::TempTree m_tree;
    state_test::RecordingReport m_report;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<GameScheduleHelper> m_helper;
    NetTestServices m_saved;
};

TEST_F(NetTestSchedule, AQueuedPlayerSeesTheQueueThenGetsTheServer) {
    Allocation allocation;
    // "zb" is the second chosen region, so the figures checked below cannot come from simply
    // taking the first one.
    allocation.zone = "zb";
    server.scriptSchedule(
        {schedule_peer::queueReply("qt-1", 12), schedule_peer::allocationReply(allocation)});
    ASSERT_TRUE(state->startScheduleGame());
    ASSERT_TRUE(waitFor([this] { return order->shown.size() >= 2; }));
    // The passed-test page first, the queue page after the show timer,
    // both before the next request.
    EXPECT_EQ(order->shown, (std::vector<std::string>{"passed@1", "queue@1"}));
    EXPECT_EQ(dialog->form().successLabel->text().toStdString(), "测速完成，即将进入等待队列...");
    EXPECT_NE(dialog->form().queue_index_label->text().toStdString().find("12"), std::string::npos);
    // The queue began at 5000 on the test clock; moving it to 9000 before the allocation arrives
    // makes the queue time 4000.
    now = 9000;
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(dispatcher.results, std::vector<int>{StateNetTest::kResultGameRunning});

    const auto requests = server.received(kSchedulePath);
    ASSERT_EQ(requests.size(), 2u);
    // The first request has no token to send. The one that follows the queue reply carries the
    // token from that reply and asks for the same zones.
    EXPECT_FALSE(requests[0].has("queue_token"));
    EXPECT_EQ(requests[1].text("queue_token"), "qt-1");
    EXPECT_EQ(requests[0].text("cgs_zone"), "za,zb");
    EXPECT_EQ(requests[1].text("cgs_zone"), "za,zb");
    const std::string instance = requests[1].text("thread_id");
    EXPECT_FALSE(instance.empty());

    EXPECT_EQ(context.getNetTestDialog(), dialog.data()) << "the dialog goes on to the game state";
    QString id, proxy, cgs, options;
    int port = 0;
    int64_t download = 0, upload = 0, latency = 0;
    context.getScheduleResult(id, proxy, port, cgs, options, download, upload, latency);
    // The id handed to the game state has to be the one the service saw as thread_id, as the
    // option text repeats it as InstanceId.
    EXPECT_EQ(id.toStdString(), instance);
    EXPECT_EQ(proxy.toStdString(), "10.0.0.5");
    EXPECT_EQ(port, 20008);
    EXPECT_EQ(cgs.toStdString(), "10.0.1.9");
    EXPECT_EQ(options.toStdString(), expectedOptions(instance, allocation)) << "byte for byte";
    EXPECT_EQ(std::vector<int64_t>({download, upload, latency}),
              std::vector<int64_t>({30 * 1048576, 3 * 1048576, 20}))
        << "the allocated region's figures";
    EXPECT_EQ(timeCost().at("time_queue"), "4000") << "queue begin and end stamped";
    EXPECT_EQ(timeCost().at("client_step"), "5");
    // The launch token, the queue token and the resource token all pass through this run, and none
    // of them may appear in the log.
    EXPECT_FALSE(log.has(kLaunchToken)) << log.dump();
    EXPECT_FALSE(log.has("qt-1"));
    EXPECT_FALSE(log.has(allocation.resToken));
}

TEST_F(NetTestSchedule, AnAllocationAtOnceStartsAndAnUnknownZoneTakesTheFirstRegion) {
    Allocation allocation;
    // "zz" is neither "za" nor "zb", so no chosen region matches and the figures of the first one,
    // 40 and 4 Mbps with 12 ms, are expected.
    allocation.zone = "zz";
    server.scriptSchedule({schedule_peer::allocationReply(allocation)});
    ASSERT_TRUE(state->startScheduleGame());
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(dispatcher.results, std::vector<int>{StateNetTest::kResultGameRunning});
    EXPECT_EQ(dialog->form().successLabel->text().toStdString(), "测速完成，正在启动Game One...");
    QString id, proxy, cgs, options;
    int port = 0;
    int64_t download = 0, upload = 0, latency = 0;
    context.getScheduleResult(id, proxy, port, cgs, options, download, upload, latency);
    EXPECT_EQ(std::vector<int64_t>({download, upload, latency}),
              std::vector<int64_t>({40 * 1048576, 4 * 1048576, 12}));
    EXPECT_EQ(timeCost().at("time_queue"), "0") << "begin and end at the allocation";
    EXPECT_EQ(server.received(kSchedulePath).size(), 1u);
}

TEST_F(NetTestSchedule, ScheduleErrorsShowTheirPages) {
    Allocation injected;
    // The option text separates its fields with "&", so this CPU value would bring in a second
    // UserId. The whole allocation is refused with 50803, whereas an error code from the service
    // gives 50805 with that code as the last part.
    injected.resources = {{"cpu", "4&UserId=x"}, {"gpu", "g"}};
    Allocation controlByte;
    controlByte.resToken = "res\ntoken";
    struct Case {
        const char* name;
        http_peer::Reply reply;
        std::string file;
        std::string code;  // "" : the page has no code set
    } cases[] = {
        {"22001", schedule_peer::errorReply(22001, "session"), "ui/xml/net_test_error_session.xml",
         "错误码[6-50805-22001]"},
        {"22004", schedule_peer::errorReply(22004, "session"), "ui/xml/net_test_error_session.xml",
         "错误码[6-50805-22004]"},
        {"22009", schedule_peer::errorReply(22009, "signature"), "ui/xml/net_test_signiture_invalid.xml", ""},
        {"22022", schedule_peer::errorReply(22022, "uploading"), "ui/xml/game_doc_uploading.xml",
         "错误码[6-50805-22022]"},
        {"30001", schedule_peer::errorReply(30001, "busy"), "ui/xml/net_test_error_common.xml",
         "错误码[6-50805-30001]"},
        // A value that would add a field to the option text (was: accepted).
        {"cpu with &", schedule_peer::allocationReply(injected), "ui/xml/net_test_error_common.xml",
         "错误码[6-50803-0]"},
        {"token with a newline", schedule_peer::allocationReply(controlByte),
         "ui/xml/net_test_error_common.xml", "错误码[6-50803-0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state also closes the previous row's page, so the check for exactly one page holds
        // in each row.
        fresh();
        const size_t before = server.arrived(kSchedulePath);
        server.scriptSchedule({c.reply});
        ASSERT_TRUE(state->startScheduleGame());
        ASSERT_TRUE(waitForPage());
        const std::vector<Page> shown = pages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].file, c.file);
        if (!c.code.empty()) {
            EXPECT_EQ(shown[0].code, c.code);
        } else {
            EXPECT_EQ(shown[0].code.find("错误码"), std::string::npos) << shown[0].code;
        }
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_TRUE(dispatcher.results.empty());
        EXPECT_EQ(m_services.report.timeCostErrors, std::vector<std::string>{"1"});
        // These players have not been queued, so even code 30001 ends at the first answer; the
        // same code is retried once a queue reply has come.
        EXPECT_EQ(server.arrived(kSchedulePath), before + 1) << "no repetition";
    }
}

TEST_F(NetTestSchedule, AQueuedPlayerRetriesTwiceAndAQueueAnswerResetsTheCount) {
    const auto busy = schedule_peer::errorReply(30001, "busy");
    // Seven requests follow: the first is queued, two busy answers are retried, and the fourth is
    // queued again, which restores both retries. Two more busy answers use those up and the
    // seventh request's answer is final.
    server.scriptSchedule({schedule_peer::queueReply("qt-1", 5), busy, busy,
                           schedule_peer::queueReply("qt-2", 4), busy, busy, busy});
    ASSERT_TRUE(state->startScheduleGame());
    ASSERT_TRUE(waitForPage());
    EXPECT_EQ(server.received(kSchedulePath).size(), 7u);
    const std::vector<Page> shown = pages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].file, "ui/xml/net_test_error_common.xml");
    EXPECT_EQ(shown[0].code, "错误码[6-50805-30001]");
    const auto requests = server.received(kSchedulePath);
    // Index 3 is the request whose reply brings "qt-2", so it still carries "qt-1"; the new token
    // shows in the requests after it.
    EXPECT_EQ(requests[3].text("queue_token"), "qt-1");
    EXPECT_EQ(requests[6].text("queue_token"), "qt-2");
    // A final error after queueing stamps the queue's end.
    EXPECT_EQ(m_services.report.timeCostErrors, std::vector<std::string>{"1"});

    // The retry asks again with the same regions and queue token.
    closePages();
    server.scriptSchedule({schedule_peer::allocationReply(Allocation())});
    state->retrySchedule();
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(dispatcher.results, std::vector<int>{StateNetTest::kResultGameRunning});
    EXPECT_EQ(server.received(kSchedulePath).back().text("queue_token"), "qt-2");
    EXPECT_EQ(server.received(kSchedulePath).back().text("cgs_zone"), "za,zb");
}

TEST_F(NetTestSchedule, DirectConnectionNeedsAGameServer) {
    // With no chosen region and no game server configured, directConnect() returns false and asks
    // for the exit itself.
    state->chosenResults.clear();
    EXPECT_FALSE(state->directConnect());
    EXPECT_EQ(dispatcher.results, std::vector<int>{StateNetTest::kResultExit});
    // An absence cannot be waited for as an event, so this short wait gives a stray request the
    // time to arrive.
    QTest::qWait(50);
    EXPECT_EQ(server.arrived(kInstanceIdPath) + server.arrived(kSchedulePath), 0u) << "no request";

    fresh();
    configure("[game]\ncgs_ip = 10.9.9.9\nproxy_ip = 10.9.9.8\nproxy_port = 20009\n");
    // Emptied so that the single region found afterwards must be the one directConnect() built
    // from the settings.
    state->chosenResults.clear();
    server.scriptSchedule({schedule_peer::allocationReply(Allocation())});
    ASSERT_TRUE(state->directConnect());
    ASSERT_TRUE(waitForResult());
    ASSERT_EQ(state->chosenResults.size(), 1u);
    const NetTestResult& region = state->chosenResults[0];
    EXPECT_EQ(region.proxyIp, "10.9.9.8");
    EXPECT_EQ(region.proxyPort, 20009);
    // The configured region gets given figures, not measured ones: 3 ms, 33554432 bit/s (32 Mbps)
    // down and 3145728 bit/s (3 Mbps) up.
    EXPECT_EQ(std::vector<int64_t>({region.latency, region.dl_avg, region.ul_avg}),
              std::vector<int64_t>({3, 33554432, 3145728}));
    EXPECT_EQ(server.received(kSchedulePath).size(), 1u);
}

// The whole state from Enter: a configured game server is a start like any
// other. Nothing is reported as failed on the way, so the one time-cost
// event of the run is the game state's; without a game server the run ends
// as a failed start, reported once.
TEST_F(NetTestSchedule, DirectConnectionFromEnterIsAStartAndReportsNoFailure) {
    struct Case {
        const char* name;
        const char* ini;
        int result;
        std::vector<std::string> timeCostErrors;
        size_t schedules;
    } cases[] = {
        {"game server configured",
         "[game]\nconnect_cgs_directly = true\ncgs_ip = 10.9.9.9\nproxy_ip = 10.9.9.8\nproxy_port = 20009\n",
         StateNetTest::kResultGameRunning,
         {},
         1},
        {"no game server", "[game]\nconnect_cgs_directly = true\n", StateNetTest::kResultExit, {"1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        state->chosenResults.clear();
        configure(c.ini);
        const size_t before = server.received(kSchedulePath).size();
        // The row without a game server leaves this reply unused, as its count of zero requests
        // shows.
        server.scriptSchedule({schedule_peer::allocationReply(Allocation())});
        state->Enter();
        ASSERT_TRUE(waitForResult()) << log.dump();
        EXPECT_EQ(dispatcher.results, std::vector<int>{c.result});
        EXPECT_EQ(m_services.report.timeCostErrors, c.timeCostErrors);
        EXPECT_EQ(server.received(kSchedulePath).size() - before, c.schedules);
        // Both rows share one log capture that is not reset between them, so the row that expects
        // the failure line has to stay last.
        EXPECT_EQ(log.has("pre net latency test failed"), c.result == StateNetTest::kResultExit)
            << log.dump();
    }
}

TEST_F(NetTestSchedule, LeavingTheQueueSendsTheExitForTheAllocatedZone) {
    // Written out by hand so that the queue reply names a zone. The leave request must use that
    // "zb", not the "za,zb" list of the schedule request.
    server.scriptSchedule({http_peer::Reply(
        200, R"({"code":0,"message":"queueing","allocate_result":{"zone":"zb","token":"qt-9","index":3}})")});
    ASSERT_TRUE(state->startScheduleGame());
    // The cancel button belongs to the queue page, so the click waits until both pages have been
    // shown.
    ASSERT_TRUE(waitFor([this] { return order->shown.size() >= 2; }));
    QTest::mouseClick(dialog->form().queue_cancel_btn, Qt::LeftButton);
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(dispatcher.results, std::vector<int>{StateNetTest::kResultExit});
    EXPECT_TRUE(dialog.isNull()) << "the dialog is closed and deleted";
    ASSERT_TRUE(server.waitForRequests(1, kWaitMs, kQueueExitPath));
    const auto exits = server.received(kQueueExitPath);
    EXPECT_EQ(exits[0].text("cgs_zone"), "zb");
    EXPECT_EQ(exits[0].text("queue_token"), "qt-9");
}

// "退出" and the program's end at once, as a user closing right after
// leaving the queue: the end waits for the leave request within its bound,
// so a slow service still learns of it, and a stalled one is cancelled at
// the bound rather than holding the end (and libcurl's cleanup) up.
TEST_F(NetTestSchedule, TheProgramsEndWaitsForTheLeaveRequestWithinItsBound) {
    constexpr int kWaitBoundMs = 1500;
    constexpr int kCancelBoundMs = 500;
    struct Case {
        const char* name;
        // An answer after 300 ms falls within the 1500 ms wait and ends with result=1. With -1 the
        // wait runs out, the request is cancelled and ends with result=0.
        int answerAfterMs;  // -1: the service never answers
        const char* outcome;
    } cases[] = {
        {"slow service", 300, "cancel queue. result=1"},
        {"stalled service", -1, "cancel queue. result=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        server.release();
        server.scriptSchedule({http_peer::Reply(
            200,
            R"({"code":0,"message":"queueing","allocate_result":{"zone":"zb","token":"qt-9","index":3}})")});
        ASSERT_TRUE(state->startScheduleGame());
        ASSERT_TRUE(waitFor([this] { return order->shown.size() >= 2; }));
        const size_t before = server.arrived(kQueueExitPath);
        if (c.answerAfterMs >= 0)
            server.slow(kQueueExitPath, c.answerAfterMs);
        else
            server.stall(kQueueExitPath);
        QTest::mouseClick(dialog->form().queue_cancel_btn, Qt::LeftButton);
        // The request must have reached the service first; otherwise finishQueueExits() might be
        // timed with nothing under way.
        ASSERT_TRUE(waitFor([&] { return server.arrived(kQueueExitPath) == before + 1; }));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(StateNetTest::finishQueueExits(kWaitBoundMs, kCancelBoundMs));
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        // Generous: the bounds plus a busy machine's scheduling, far below
        // the request's own 10 s limit that a stalled service would reach.
        EXPECT_LT(tookMs, kWaitBoundMs + kCancelBoundMs + 1500);
        // The limit comes to 1500 + 500 + 1500 = 3500 ms.
        EXPECT_TRUE(log.has(c.outcome)) << log.dump();
        // The log is shared by both rows, so the stalled row, the one that expects "abandoned",
        // comes second.
        EXPECT_EQ(log.has("abandoned"), c.answerAfterMs < 0) << log.dump();
        // Removes the delay and lets a held request go, so that neither carries over into the next
        // row or the leave made after the loop.
        server.slow(kQueueExitPath, 0);
        server.release();
    }
    // The end's cancel is spent: a later leave is made again.
    fresh();
    server.scriptSchedule({http_peer::Reply(
        200, R"({"code":0,"message":"queueing","allocate_result":{"zone":"zb","token":"qt-9","index":3}})")});
    ASSERT_TRUE(state->startScheduleGame());
    ASSERT_TRUE(waitFor([this] { return order->shown.size() >= 2; }));
    // The wait below takes a total for the whole test, so the new request is expected on top of
    // those already recorded.
    const size_t answered = server.received(kQueueExitPath).size();
    QTest::mouseClick(dialog->form().queue_cancel_btn, Qt::LeftButton);
    ASSERT_TRUE(server.waitForRequests(answered + 1, kWaitMs, kQueueExitPath));
}

// The service holds the next queue request: "退出" leaves at once, while
// the event loop turns, and the answer the service gives later is dropped.
TEST_F(NetTestSchedule, LeavingTheQueueDoesNotWaitForAStalledRequest) {
    server.scriptSchedule(
        {schedule_peer::queueReply("qt-1", 7), schedule_peer::allocationReply(Allocation())});
    ASSERT_TRUE(state->startScheduleGame());
    ASSERT_TRUE(waitFor([this] { return order->shown.size() >= 2; }));
    // Set while the next query is still waiting for its 300 ms timer, so it is the second request
    // that gets held.
    server.stall(kSchedulePath);
    ASSERT_TRUE(waitFor([this] { return server.arrived(kSchedulePath) == 2; }));
    // The click goes through the event loop, as the user's would.
    QTimer::singleShot(0, [this] { QTest::mouseClick(dialog->form().queue_cancel_btn, Qt::LeftButton); });
    // A tick every 5 ms counts here while the loop runs. If leaving blocked the thread until the
    // request ended, the count would stay at zero.
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(5);
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(dispatcher.results, std::vector<int>{StateNetTest::kResultExit});
    ASSERT_TRUE(server.waitForRequests(1, kWaitMs, kQueueExitPath));
    server.release();
    // Gives the released answer time to come in. It is an allocation, so a state that still
    // listened would add a second result to the list.
    QTest::qWait(200);
    EXPECT_EQ(dispatcher.results, std::vector<int>{StateNetTest::kResultExit})
        << "the late answer is dropped";
    // The dialog is handed to the context when the game starts, so after an exit there must be
    // none.
    EXPECT_EQ(context.getNetTestDialog(), nullptr);
    EXPECT_GT(turns, 0);
}

#if BRISEL_DCHECK_IS_ON
using NetTestScheduleDeathTest = NetTestSchedule;

// The schedule request is started, stopped and answered on the state's own
// thread; only its worker runs elsewhere.
TEST_F(NetTestScheduleDeathTest, ScheduleStartAndStopStopTheProcessOnAnotherThread) {
    // Re-run, not forked: the parent's other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The calls go through ScheduleNetTest, which makes these methods of the state public.
    const struct {
        const char* name;
        std::function<void(ScheduleNetTest&)> call;
    } cases[] = {
        {"startScheduleGame", [](ScheduleNetTest& s) { s.startScheduleGame(); }},
        {"retrySchedule", [](ScheduleNetTest& s) { s.retrySchedule(); }},
        // On its own, with no request running: the stop is checked before it
        // looks at the worker.
        {"stopScheduleGame", [](ScheduleNetTest& s) { s.stopScheduleGame(); }},
    };
    for (const auto& c : cases) {
        // The state was created on the test's thread and the call comes from a new one, so the
        // thread check has to end the process. In the threadsafe style the child process runs this
        // test again from its start, SetUp() included, up to this statement.
        EXPECT_DEATH(std::thread([&] { c.call(*state); }).join(), "must run on the thread of m_mainThread")
            << c.name;
    }
}
#endif

}  // namespace
