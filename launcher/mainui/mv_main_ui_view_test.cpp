// The main window's page in a real browser engine under Xvfb: the page from
// the packed archive, the page bridge both ways, the cookie at the game
// service, sign-in at the sign-in service and what the bridge refuses.

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QWebEngineScriptCollection>
#include <QUrlQuery>
#include <QWebEnginePage>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "launcher/base/mv_sdk_manager.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/mv_variant.h"
#include "launcher/mainui/mainui_test_support.h"
#include "launcher/mainui/mv_cef_view.h"
#include "launcher/mainui/mv_main_ui_controller.h"
#include "launcher/mainui/mv_main_ui_settings.h"
#include "launcher/mainui/mv_main_window.h"
#include "launcher/mainui/mv_native_bridge.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"
#include "tests/peers/collector/fake_collector.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/signin/fake_signin_server.h"

namespace MORVA::UI {
namespace {

using testing::runJs;
using testing::waitFor;

constexpr const char* kToken = "tok-Secret-7781";

struct Call {
    std::string name;
    std::vector<std::string> texts;
};

class RecordingDelegate : public IMVMainUIDelegate {
public:
    bool signOut() override { return record("signOut", {}), signOutResult; }
    void launchGame(const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d) override {
        record("launchGame", {a, b, c, d});
    }
    void showFeedback() override { record("showFeedback", {}); }
    void onShowAbout() override { record("onShowAbout", {}); }
    void checkForUpdate() override { record("checkForUpdate", {}); }
    void userCodeLoginSuccess(const std::string& a, const std::string& b, const std::string& c,
                              const std::string& d) override {
        record("userCodeLoginSuccess", {a, b, c, d});
    }
    void showErrorCode(long a, long b, long c) override {
        record("showErrorCode", {std::to_string(a), std::to_string(b), std::to_string(c)});
    }
    std::vector<Call> calls;
    bool signOutResult = true;

private:
    void record(const char* name, std::vector<std::string> texts) {
        calls.push_back({name, std::move(texts)});
    }
};

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

class MainUiViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(testing::mainUiApplication(), nullptr);
        Common::testing::LauncherLog::instance();
        gameApi = new http_peer::HttpPeer;
        gameApi->setDefaultReply(http_peer::Reply(200, "{}"));
        ASSERT_TRUE(gameApi->start());
        signIn = new signin_peer::FakeSignInServer;
        ASSERT_TRUE(signIn->start());
        signIn->allowOrigin(virtualOrigin().toStdString());
        const std::string folder = testing::configHome() + "/Norvane/MORVA";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/cfvault.config")
            << "{\"authApiBase\":\"" << signIn->baseUrl()
            << "\",\"gameApiBase\":\"http://127.0.0.1:" << gameApi->port() << "\"}";
        Common::MVSingletonBase<Base::MVUserDataManager>::getInstance().morvaToken(kToken);
        Common::MVSingletonBase<Base::MVUserDataManager>::getInstance().userId("u-42");
        controller = new std::shared_ptr<IMVMainUIController>(createMainUIController());
        delegate = std::make_shared<RecordingDelegate>();
        (*controller)->setDelegate(delegate);
        const bool ready =
            waitFor([] { return pageAttribute("data-ready") == "1" && pageAttribute("data-games") == "2"; });
        ASSERT_TRUE(ready)
            << page()->url().toString().toStdString() << "\n"
            << QFile::exists(":/mainui/bridge.js") << QFile::exists(":/qtwebchannel/qwebchannel.js")
            << page()->scripts().toList().size() << "\n"
            << runJs(
                   page(),
                   "typeof MVNativeClient + ' ' + typeof qt + ' ' + document.body.getAttribute('data-ready') "
                   "+ ' ' + document.body.getAttribute('data-games')")
                   .toString()
                   .toStdString()
            << "\n"
            << Common::testing::LauncherLog::instance().text();
    }
    static void TearDownTestSuite() {
        delete controller;
        delegate.reset();
        signIn->stop();
        delete signIn;
        gameApi->stop();
        delete gameApi;
    }
    static MVMainUIController* ui() { return static_cast<MVMainUIController*>(controller->get()); }
    static QWebEnginePage* page() { return ui()->mainWindow()->browserView()->page(); }
    static QString pageAttribute(const char* name) {
        return runJs(page(), QStringLiteral("document.body ? document.body.getAttribute('%1') : null")
                                 .arg(QLatin1String(name)))
            .toString();
    }
    // A page call through the page's own script, then a marker call, so
    // that everything before the marker has been handled.
    static void pageCall(const QString& arguments) {
        const size_t before = delegate->calls.size();
        runJs(page(),
              QStringLiteral("MVNativeClient.invokeMethod(%1); MVNativeClient.invokeMethod('feedBack');")
                  .arg(arguments));
        ASSERT_TRUE(waitFor([&] {
            for (size_t i = before; i < delegate->calls.size(); ++i)
                if (delegate->calls[i].name == "showFeedback") return true;
            return false;
        }));
    }
    static std::vector<Call> callsNamed(const std::string& name) {
        std::vector<Call> found;
        for (const Call& c : delegate->calls)
            if (c.name == name) found.push_back(c);
        return found;
    }

    // The launch-token cookie's value on a request of the page to each API
    // base (sign-in, game); "" when the request carries none.
    static std::pair<std::string, std::string> tokenCookies() {
        gameApi->clearRequests();
        const size_t signInBefore = signIn->requests("/fe/probe").size();
        runJs(page(), QStringLiteral(
                          "fetch('%1/fe/probe',{mode:'no-cors',credentials:'include'});"
                          "fetch('http://127.0.0.1:%2/fe/probe',{mode:'no-cors',credentials:'include'}); 1")
                          .arg(QString::fromStdString(signIn->baseUrl()))
                          .arg(gameApi->port()));
        // The engine needs the main thread to send: wait in its event loop.
        EXPECT_TRUE(waitFor([&] {
            return signIn->requests("/fe/probe").size() > signInBefore &&
                   !gameApi->requests("/fe/probe").empty();
        }));
        const auto signInRequests = signIn->requests("/fe/probe");
        const auto gameRequests = gameApi->requests("/fe/probe");
        return {signInRequests.empty() ? "?" : cookieValue(signInRequests.back().header("cookie")),
                gameRequests.empty() ? "?" : cookieValue(gameRequests.front().header("Cookie"))};
    }
    static std::string cookieValue(const std::string& header) {
        const std::string key = std::string(kTokenCookieName) + "=";
        size_t at = header.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return header.substr(at, header.find(';', at) - at);
    }
    using Cookies = std::pair<std::string, std::string>;

    static inline http_peer::HttpPeer* gameApi = nullptr;
    static inline signin_peer::FakeSignInServer* signIn = nullptr;
    static inline std::shared_ptr<IMVMainUIController>* controller = nullptr;
    static inline std::shared_ptr<RecordingDelegate> delegate;
};

TEST_F(MainUiViewTest, PageLoadsFromTheArchiveWithTheClientFactsInOrder) {
    MVMainWindow* window = ui()->mainWindow();
    ASSERT_TRUE(UiToolkit::testing::showAndWait(window));
    waitFor([] { return false; }, 500);  // let the page paint
    EXPECT_FALSE(UiToolkit::testing::saveScreenshot(window, "mainui_page").isEmpty());
    const QUrl url = page()->url();
    EXPECT_EQ(url.scheme(), "morvafe");
    EXPECT_EQ(url.path(), "/index.html");
    QStringList keys;
    for (const auto& item : QUrlQuery(url).queryItems()) keys << item.first;
    EXPECT_EQ(keys.join(','),
              "lang,appId,token,userid,sdkVer,devId,devType,clientType,clientEnv,payChannel,"
              "feVer,gameTags,gameApi,authApi,specialVer");
    EXPECT_EQ(QUrlQuery(url).queryItemValue("token"), kToken);
    EXPECT_EQ(QUrlQuery(url).queryItemValue("devType"), "2");
}

TEST_F(MainUiViewTest, GameServiceSeesTheTokenCookie) {
    ASSERT_TRUE(gameApi->waitForRequests(1, 30000, "/fe/ping"));
    const auto pings = gameApi->requests("/fe/ping");
    EXPECT_NE(pings.front().header("Cookie").find(std::string("morva_token=") + kToken), std::string::npos)
        << pings.front().header("Cookie");
}

TEST_F(MainUiViewTest, LaunchGameNeedsFiveArgumentsAndReportsTheFifth) {
    collector_peer::FakeCollector collector;
    ASSERT_TRUE(collector.start());
    Base::MVCollectorSettings settings;
    settings.eventHost = "127.0.0.1";
    settings.strategyHost = "127.0.0.1";
    settings.port = std::to_string(collector.port());
    Base::MVSdkManager::setCollectorSettings(settings);
    auto& sdk = Common::MVSingletonBase<Base::MVSdkManager>::getInstance();
    sdk.init();
    pageCall("'launchGame', 'g7', '名字', 'z', 's'");
    EXPECT_TRUE(callsNamed("launchGame").empty());
    EXPECT_NE(Common::testing::LauncherLog::instance().text().find("launchGame: Invalid argument count"),
              std::string::npos);
    pageCall("'launchGame', 'g7', '名字', 'z', 's', '5'");
    const auto calls = callsNamed("launchGame");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"g7", "名字", "z", "s"}));
    sdk.uninit();  // returns once the queued reports went out
    std::vector<std::string> launchReports;
    for (const collector_peer::CollectedRequest& request : collector.requests())
        for (const lumeta::EventRecord& record : request.records)
            if (record.eventName == "EVENT_COMMON") launchReports.push_back(record.params);
    ASSERT_EQ(launchReports.size(), 1u);  // the refused call reported nothing
    const std::string tail = "morva_event_id=25107&morva_event_code=5";
    EXPECT_EQ(
        launchReports[0].substr(launchReports[0].size() - std::min(tail.size(), launchReports[0].size())),
        tail)
        << launchReports[0];
    collector.stop();
}

TEST_F(MainUiViewTest, GameStatusReachesThePageListeners) {
    auto info = std::make_shared<Common::MVVariant>(Common::MVVariant::parse("{\"game_id\":\"g\"}"));
    ui()->updateGameStatus(1, info);
    EXPECT_TRUE(waitFor([] { return pageAttribute("data-game-state") == "start g"; }));
    EXPECT_EQ(ui()->mainWindow()->gameState(), 1);
    ui()->updateGameStatus(4, info);
    EXPECT_NE(Common::testing::LauncherLog::instance().text().find("Invalid game status:4"),
              std::string::npos);
    // No game_id: the state changes, the page hears nothing, nothing breaks.
    ui()->updateGameStatus(3, std::make_shared<Common::MVVariant>(Common::MVVariant::parse("{\"x\":1}")));
    EXPECT_EQ(ui()->mainWindow()->gameState(), 2);
    ui()->updateGameStatus(
        1, std::make_shared<Common::MVVariant>(Common::MVVariant::parse("{\"game_id\":\"g\"}")));
    ui()->updateGameStatus(
        3, std::make_shared<Common::MVVariant>(Common::MVVariant::parse("{\"game_id\":\"g\"}")));
    EXPECT_TRUE(waitFor([] { return pageAttribute("data-game-state") == "finish g"; }));
}

TEST_F(MainUiViewTest, SignInAtTheSignInServiceReachesTheDelegate) {
    signIn->addZkTicket("ticket-1", "open-1", signin_peer::ZkUser{"u-9", "sk-9", "tok-New-9"});
    runJs(page(), "MVNativeClient.invokeMethod('userCodeLoginSuccess', 'a', 'b', 'c');");  // 3: refused
    runJs(page(),
          "document.getElementById('openid').value='open-1';"
          "document.getElementById('ticket').value='ticket-1';"
          "document.getElementById('signin').click();");
    ASSERT_TRUE(waitFor([] { return !callsNamed("userCodeLoginSuccess").empty(); }));
    const auto calls = callsNamed("userCodeLoginSuccess");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"open-1", "u-9", "tok-New-9", "sk-9"}));
    // The cookie now carries the new token.
    gameApi->clearRequests();
    runJs(page(),
          QStringLiteral("fetch('http://127.0.0.1:%1/fe/ping',{mode:'no-cors',credentials:'include'})")
              .arg(gameApi->port()));
    ASSERT_TRUE(gameApi->waitForRequests(1, 30000, "/fe/ping"));
    EXPECT_NE(gameApi->requests("/fe/ping").front().header("Cookie").find("morva_token=tok-New-9"),
              std::string::npos);
}

// The cookie of both API bases follows the page's sign-in, also without a
// delegate, and a sign-out empties it only when the delegate says it went
// through.
TEST_F(MainUiViewTest, TokenCookieFollowsSignInAndSignOut) {
    const size_t logMark = Common::testing::LauncherLog::instance().mark();
    (*controller)->setDelegate(std::weak_ptr<IMVMainUIDelegate>());
    ui()->onWebInvocation("userCodeLoginSuccess", {"o", "u", "tok-Alone-5", "s"});
    EXPECT_EQ(tokenCookies(), Cookies("tok-Alone-5", "tok-Alone-5"));
    (*controller)->setDelegate(delegate);

    pageCall("'userCodeLoginSuccess', 'o', 'u', 'tok-Kept-6', 's'");
    delegate->signOutResult = false;
    pageCall("'signOut'");
    EXPECT_EQ(callsNamed("signOut").size(), 1u);
    EXPECT_EQ(tokenCookies(), Cookies("tok-Kept-6", "tok-Kept-6"));

    delegate->signOutResult = true;
    pageCall("'signOut'");
    EXPECT_EQ(callsNamed("signOut").size(), 2u);
    EXPECT_EQ(tokenCookies(), Cookies("", ""));
    delegate->signOutResult = true;
    const std::string logged = Common::testing::LauncherLog::instance().since(logMark);
    EXPECT_EQ(logged.find("tok-Alone-5"), std::string::npos);
    EXPECT_EQ(logged.find("tok-Kept-6"), std::string::npos);
}

// Game information the page cannot use still moves the window's game state;
// only the events it can describe reach the page.
TEST_F(MainUiViewTest, GameInformationWithoutAGameIdChangesTheStateOnly) {
    runJs(page(),
          "window.testStatusEvents = [];"
          "MVNativeClient.addEventListener('UpdateGameStatus', function (e) {"
          "  window.testStatusEvents.push(e.status + ' ' + e.gameId); });");
    const size_t logMark = Common::testing::LauncherLog::instance().mark();
    struct Case {
        int status;
        const char* info;  // JSON, or null for no game information
        int state;         // the window's game state afterwards
        const char* logged;
    } cases[] = {
        {1, "{\"game_name\":\"n\"}", 1, "Invalid game info: no string game_id"},
        {3, "{\"game_id\":7}", 2, "Invalid game info: no string game_id"},
        {1, nullptr, 1, "Invalid game info"},
        {2, "[1,2]", 1, "Invalid game info: no string game_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + (c.info ? c.info : "null"));
        auto info = c.info ? std::make_shared<Common::MVVariant>(Common::MVVariant::parse(c.info)) : nullptr;
        ui()->updateGameStatus(c.status, info);
        EXPECT_EQ(ui()->mainWindow()->gameState(), c.state);
        EXPECT_NE(Common::testing::LauncherLog::instance().since(logMark).find(c.logged), std::string::npos);
    }
    // Events arrive in order: once the last one is in, none came before it.
    ui()->updateGameStatus(
        3, std::make_shared<Common::MVVariant>(Common::MVVariant::parse("{\"game_id\":\"last\"}")));
    ASSERT_TRUE(waitFor([] { return runJs(page(), "window.testStatusEvents.length").toInt() > 0; }));
    EXPECT_EQ(runJs(page(), "window.testStatusEvents.join('|')").toString(), "finish last");
}

TEST_F(MainUiViewTest, RefusedCallsAndUrls) {
    UrlRecorder recorder;
    for (const char* scheme : {"http", "https", "file", "ftp"})
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    pageCall("'CloseWindow'");
    EXPECT_NE(Common::testing::LauncherLog::instance().text().find("Failed to call web callback:CloseWindow"),
              std::string::npos);
    EXPECT_TRUE(ui()->mainWindow()->isVisible());
    pageCall("'openURL', 'file:///etc/passwd'");
    pageCall("'openURL', 'https://morva.example/help'");
    ASSERT_EQ(recorder.opened.size(), 1u);
    EXPECT_EQ(recorder.opened[0].host(), "morva.example");

    // A frame of another origin reaching for the channel directly.
    const int refused = ui()->mainWindow()->browserView()->bridge()->refusedCalls();
    runJs(page(),
          QStringLiteral("var f=document.createElement('iframe');"
                         "f.srcdoc=\"<script>try{qt.webChannelTransport.send(JSON.stringify({type:6,id:0}));"
                         "qt.webChannelTransport.send(JSON.stringify({type:6,object:'MVNativeClient',method:'"
                         "invokeMethod',"
                         "args:['x','launchGame',['i','n','z','s','1']],id:1}));}catch(e){}</script>\";"
                         "document.body.appendChild(f);"));
    waitFor([&] { return ui()->mainWindow()->browserView()->bridge()->refusedCalls() > refused; }, 10000);
    pageCall("'checkForUpdate'");
    EXPECT_EQ(callsNamed("launchGame").size() <= 1u, true);
    for (const Call& c : callsNamed("launchGame")) EXPECT_NE(c.texts[0], "i");
    for (const char* scheme : {"http", "https", "file", "ftp"}) QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(MainUiViewTest, TheTokenReachesNoLogLine) {
    EXPECT_EQ(Common::testing::LauncherLog::instance().text().find(kToken), std::string::npos);
    EXPECT_EQ(Common::testing::LauncherLog::instance().text().find("tok-New-9"), std::string::npos);
}

}  // namespace
}  // namespace MORVA::UI

#include "mv_main_ui_view_test.moc"
