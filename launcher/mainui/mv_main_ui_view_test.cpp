// The main window's page in a real browser engine under Xvfb: the page from
// the packed archive, the page bridge both ways, the cookie at the game
// service, sign-in at the sign-in service and what the bridge refuses.

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QNetworkCookie>
#include <QPointer>
#include <QTest>
#include <QUrlQuery>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QX11Info>

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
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
        QObject::connect(
            view(), &MVCefView::webInvocation, [](const QString& method, const QVariantList& arguments) {
                acceptedCalls.push_back(method + QLatin1Char(' ') +
                                        QVariant(arguments).toStringList().join(QLatin1Char(',')));
            });
        const bool ready =
            waitFor([] { return pageAttribute("data-ready") == "1" && pageAttribute("data-games") == "2"; });
        frontEndUrl = page()->url();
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
    // A test that replaced the URL opener or took the top frame elsewhere
    // leaves the view as it found it, also when it failed half-way.
    void TearDown() override {
        view()->setUrlOpener(nullptr);
        if (page()->url() != frontEndUrl) backToTheFrontEnd();
    }
    static MVMainUIController* ui() { return static_cast<MVMainUIController*>(controller->get()); }
    static MVCefView* view() { return ui()->mainWindow()->browserView(); }
    static QWebEnginePage* page() { return view()->page(); }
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

    // Page calls that passed the bridge's checks, as "method arg,arg,...".
    static std::vector<QString> acceptedCallsWith(const QString& marker) {
        std::vector<QString> found;
        for (const QString& call : acceptedCalls)
            if (call.contains(marker)) found.push_back(call);
        return found;
    }
    // The page's 退出登录: the view starts over on a fresh profile. Returns
    // once the new front end is ready.
    static void signOutInThePage() {
        const int startOvers = view()->startOvers();
        runJs(page(), "document.getElementById('signout').click(); 1");
        ASSERT_TRUE(
            waitFor([&] { return view()->startOvers() > startOvers && pageAttribute("data-ready") == "1"; }));
    }
    // Loads the front end again after a test took the top frame elsewhere.
    static void backToTheFrontEnd() {
        view()->load(frontEndUrl);
        ASSERT_TRUE(
            waitFor([] { return page()->url() == frontEndUrl && pageAttribute("data-ready") == "1"; }));
    }

    static inline std::vector<QString> acceptedCalls;
    static inline QUrl frontEndUrl;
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

// The number of 32-bit words of the X window's _NET_WM_ICON property (width,
// height and pixels for each size the desktop may pick), 0 when it has none.
uint32_t iconPropertyWords(xcb_window_t window) {
    xcb_connection_t* connection = QX11Info::connection();
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 12, "_NET_WM_ICON"), nullptr);
    if (atom == nullptr) return 0;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 0), nullptr);
    free(atom);
    if (reply == nullptr) return 0;
    const uint32_t words = reply->format == 32 ? reply->bytes_after / 4 : 0;
    free(reply);
    return words;
}

TEST_F(MainUiViewTest, MainWindowShowsTheProgramIcon) {
    // The program's resource, as the launcher carries it.
    const QIcon programIcon(QStringLiteral(":/MORVA/MORVA.ico"));
    ASSERT_FALSE(programIcon.isNull());
    const QList<QSize> sizes = programIcon.availableSizes();
    EXPECT_EQ(sizes.size(), 9);
    EXPECT_TRUE(sizes.contains(QSize(256, 256)));

    MVMainWindow* window = ui()->mainWindow();
    ASSERT_TRUE(UiToolkit::testing::showAndWait(window));
    EXPECT_EQ(window->windowIcon().availableSizes(), sizes);
    // What the desktop sees: every size's pixels on the X window. At least
    // the 256 x 256 picture and its two size words.
    const auto x11Window = static_cast<xcb_window_t>(window->windowHandle()->winId());
    EXPECT_TRUE(waitFor([&] { return iconPropertyWords(x11Window) >= 256 * 256 + 2; }, 30000))
        << iconPropertyWords(x11Window);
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
    signOutInThePage();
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

    for (const char* scheme : {"http", "https", "file", "ftp"}) QDesktopServices::unsetUrlHandler(scheme);
}

// What a page of another origin tries, in the top frame or in a frame:
// the bridge object of its parent, the channel's transport with a guessed
// nonce, and the nonce from the front end's scheme handler (and a call with
// it). `report` is a script statement that sends `report` somewhere.
std::string hostileScript(const std::string& report) {
    return "function done() { " + report + "; }\n" + R"(
var report = {qt: typeof qt, parentClient: "none", nonce: "pending"};
function call(nonce) {
    try {
        qt.webChannelTransport.send(JSON.stringify({type: 6, id: 4242, object: "MVNativeClient",
            method: "invokeMethod", args: [nonce, "launchGame", ["from-foreign", "n", "z", "s", "1"]]}));
    } catch (e) {}
}
try {
    report.parentClient = typeof parent.MVNativeClient;
    parent.MVNativeClient.invokeMethod("launchGame", "from-foreign", "n", "z", "s", "1");
} catch (e) {
    report.parentClient = "throws";
}
call("guess");
var request = new XMLHttpRequest();
request.open("GET", "morvafe://frontend/.bridge/nonce");
request.onload = function () {
    report.nonce = "read " + request.responseText;
    call(request.responseText);
    done();
};
request.onerror = function () {
    report.nonce = "refused";
    done();
};
request.send();
)";
}

// A raw channel message to the bridge's invokeMethod, as a page script that
// sidesteps the page-side wrapper would send it. (The front end's own
// channel client then meets a reply it did not ask for and says so on the
// console.)
QString rawCallScript(const QString& nonce, const QString& marker) {
    return QStringLiteral(
               "qt.webChannelTransport.send(JSON.stringify({type: 6, id: 4242, object: "
               "'MVNativeClient', method: 'invokeMethod', args: ['%1', 'launchGame', "
               "['%2', 'n', 'z', 's', '1']]})); 1")
        .arg(nonce, marker);
}

// An HTML page of the foreign site. The connection closes after it, so that
// stopping the site does not wait out the engine's keep-alive.
http_peer::Reply htmlPage(const std::string& html) {
    http_peer::Reply reply(200, html, "text/html");
    reply.headers["Connection"] = "close";
    return reply;
}

// The top frame stays on the front end: a followed http(s) link goes to the
// system's browser, everything else away from the front end is refused,
// the view's own loads included, and the foreign site hears nothing.
TEST_F(MainUiViewTest, TopFrameStaysOnTheFrontEnd) {
    http_peer::HttpPeer foreign;
    foreign.setDefaultReply(htmlPage("<p>foreign</p>"));
    ASSERT_TRUE(foreign.start());
    const QString site = QString::fromStdString(foreign.baseUrl());
    std::vector<QUrl> opened;
    view()->setUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    enum How { kLink, kScript, kForm, kViewLoad };
    struct Case {
        const char* what;
        How how;
        QString target;
        bool opensOutside;
    } cases[] = {
        {"http link", kLink, site + "/link?a=1", true},
        {"https link", kLink, "https://morva.example/help", true},
        {"script redirect", kScript, site + "/redirect", false},
        {"form", kForm, site + "/form", false},
        {"data link", kLink, "data:text/html,<p>x</p>", false},
        {"the view's own load", kViewLoad, site + "/load", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        opened.clear();
        const int before = view()->refusedNavigations();
        switch (c.how) {
            case kLink:
                runJs(page(), QStringLiteral("var a = document.createElement('a'); a.href = '%1';"
                                             "document.body.appendChild(a); a.click(); 1")
                                  .arg(c.target));
                break;
            case kScript:
                runJs(page(), QStringLiteral("location.href = '%1'; 1").arg(c.target));
                break;
            case kForm:
                runJs(page(), QStringLiteral("var f = document.createElement('form'); f.action = '%1';"
                                             "f.method = 'get'; document.body.appendChild(f); f.submit(); 1")
                                  .arg(c.target));
                break;
            case kViewLoad:
                view()->load(QUrl(c.target));
                break;
        }
        ASSERT_TRUE(waitFor([&] { return view()->refusedNavigations() > before; }));
        if (c.opensOutside) {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], QUrl(c.target));
        } else {
            EXPECT_TRUE(opened.empty());
        }
        EXPECT_EQ(page()->url(), frontEndUrl);
    }
    // The bridge still works, and the foreign site was never asked.
    pageCall("'checkForUpdate'");
    EXPECT_EQ(page()->url(), frontEndUrl);
    EXPECT_TRUE(foreign.requests().empty());
    const std::string log = Common::testing::LauncherLog::instance().text();
    const std::string refusal = "navigation away from the front end refused";
    const size_t first = log.find(refusal);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << "logged more than once";
    foreign.stop();
}

// A page of another origin never gets to run in the main window's view, and
// a top-frame document the engine lets in without asking the filter
// (about:blank) gets neither the page-side client nor the nonce, and a call
// with the right nonce from it (as if the nonce had leaked) is refused.
TEST_F(MainUiViewTest, DocumentsOfAnotherOriginInTheTopFrameCannotCallTheBridge) {
    http_peer::HttpPeer foreign;
    foreign.setReply(
        "/hostile.html",
        htmlPage("<script>" +
                 hostileScript("fetch('/report?' + encodeURIComponent(JSON.stringify(report)))") +
                 "</script>"));
    ASSERT_TRUE(foreign.start());
    const int refusedNavigations = view()->refusedNavigations();
    view()->load(QUrl(QString::fromStdString(foreign.baseUrl() + "/hostile.html")));
    ASSERT_TRUE(waitFor([&] { return view()->refusedNavigations() > refusedNavigations; }));
    pageCall("'checkForUpdate'");
    EXPECT_EQ(page()->url(), frontEndUrl);
    EXPECT_TRUE(foreign.requests().empty());
    foreign.stop();

    runJs(page(), "location.href = 'about:blank'; 1");
    ASSERT_TRUE(waitFor([] { return page()->url() == QUrl("about:blank"); }));
    EXPECT_EQ(runJs(page(), "typeof MVNativeClient").toString(), "undefined");
    runJs(page(),
          "window.nonceRequest = null; var r = new XMLHttpRequest(); r.open('GET', "
          "'morvafe://frontend/.bridge/nonce');"
          "r.onload = function () { window.nonceRequest = 'read ' + r.responseText; };"
          "r.onerror = function () { window.nonceRequest = 'refused'; }; r.send(); 1");
    ASSERT_TRUE(waitFor([] { return !runJs(page(), "window.nonceRequest").isNull(); }));
    EXPECT_EQ(runJs(page(), "window.nonceRequest").toString(), "refused");

    const int refusedCalls = view()->bridge()->refusedCalls();
    const size_t accepted = acceptedCalls.size();
    runJs(page(), rawCallScript("guess", "from-blank-guess"));
    runJs(page(), rawCallScript(view()->bridge()->nonce(), "from-blank-leaked"));
    ASSERT_TRUE(waitFor([&] {
        return view()->bridge()->refusedCalls() - refusedCalls + int(acceptedCalls.size() - accepted) >= 2;
    }));
    EXPECT_TRUE(acceptedCallsWith("from-blank").empty());
    EXPECT_EQ(view()->bridge()->refusedCalls() - refusedCalls, 2);
}

// A frame of another origin inside the front end reaches for the bridge:
// its parent's client, the channel and the nonce. It reports back what it
// got; nothing of it reaches the native side.
TEST_F(MainUiViewTest, AFrameOfAnotherOriginCannotCallTheBridge) {
    http_peer::HttpPeer foreign;
    foreign.setReply(
        "/frame.html",
        htmlPage("<script>" + hostileScript("top.postMessage(JSON.stringify(report), '*')") + "</script>"));
    ASSERT_TRUE(foreign.start());
    runJs(page(), QStringLiteral("window.frameReports = [];"
                                 "window.addEventListener('message', function (e) {"
                                 "  if (e.origin === '%1') window.frameReports.push(e.data); });"
                                 "var f = document.createElement('iframe'); f.src = '%1/frame.html';"
                                 "document.body.appendChild(f); 1")
                      .arg(QString::fromStdString(foreign.baseUrl())));
    ASSERT_TRUE(waitFor([] { return runJs(page(), "window.frameReports.length").toInt() > 0; }));
    const QString report = runJs(page(), "window.frameReports[0]").toString();
    EXPECT_EQ(report, R"({"qt":"undefined","parentClient":"throws","nonce":"refused"})");
    EXPECT_FALSE(report.contains(view()->bridge()->nonce()));
    // Whatever the frame sent went before this call.
    pageCall("'checkForUpdate'");
    EXPECT_TRUE(acceptedCallsWith("from-foreign").empty());
    const std::string log = Common::testing::LauncherLog::instance().text();
    const std::string refusal = "bridge nonce refused to another origin";
    EXPECT_NE(log.find(refusal), std::string::npos);
    EXPECT_EQ(log.find(refusal, log.find(refusal) + 1), std::string::npos) << "logged more than once";
    runJs(page(), "document.body.removeChild(document.querySelector('iframe')); 1");
    foreign.stop();
}

// The front end's own top frame, through the channel directly: only the
// right nonce passes.
TEST_F(MainUiViewTest, ACallFromTheFrontEndWithAWrongNonceIsRefused) {
    const QString nonce = view()->bridge()->nonce();
    ASSERT_EQ(nonce.size(), 64);
    struct Case {
        const char* what;
        QString nonce;
        bool accepted;
    } cases[] = {
        {"made up", "0123456789abcdef", false},
        {"empty", "", false},
        {"one digit off", nonce.left(63) + (nonce.endsWith('0') ? "1" : "0"), false},
        {"with a tail", nonce + "0", false},
        {"a prefix", nonce.left(32), false},
        {"the right one", nonce, true},
    };
    const int refusedBefore = view()->bridge()->refusedCalls();
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runJs(page(), rawCallScript(c.nonce, QStringLiteral("raw-%1").arg(QString::fromLatin1(c.what))));
        if (!c.accepted) ++refused;
    }
    // The channel keeps the order: once this is in, the raw calls were handled.
    pageCall("'checkForUpdate'");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(acceptedCallsWith(QStringLiteral("raw-%1").arg(QString::fromLatin1(c.what))).size(),
                  c.accepted ? 1u : 0u);
    }
    EXPECT_EQ(view()->bridge()->refusedCalls() - refusedBefore, refused);
}

// A followed link of a scheme the engine does not know, in a frame of
// another origin, is not handed to the system. The refusal makes no event:
// a second link of the frame (to the top frame, which opens nothing
// either), followed after it, marks that the first was dealt with.
TEST_F(MainUiViewTest, AFrameCannotHandUnknownSchemesToTheSystem) {
    ASSERT_TRUE(UiToolkit::testing::showAndWait(ui()->mainWindow()));
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("morvaother", &recorder, "open");
    std::vector<QUrl> opened;
    view()->setUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    http_peer::HttpPeer foreign;
    foreign.setReply("/links.html",
                     htmlPage("<body style='margin:0'>"
                              "<a href='morvaother:launch' style='position:fixed;left:0;top:0;"
                              "width:200px;height:300px'>x</a>"
                              "<a href='https://morva.example/after' target='_top' "
                              "style='position:fixed;left:200px;top:0;width:200px;height:300px'>y</a>"
                              "<script>document.addEventListener('click', function () {"
                              "  top.postMessage('clicked', '*'); });"
                              "top.postMessage('ready', '*');</script></body>"));
    ASSERT_TRUE(foreign.start());
    runJs(page(), QStringLiteral("window.frameMessages = [];"
                                 "window.addEventListener('message', function (e) {"
                                 "  if (e.origin === '%1') window.frameMessages.push(e.data); });"
                                 "var f = document.createElement('iframe'); f.src = '%1/links.html';"
                                 "f.style = 'position:fixed;left:0;top:0;width:400px;height:300px;border:0;"
                                 "z-index:100000'; document.body.appendChild(f); 1")
                      .arg(QString::fromStdString(foreign.baseUrl())));
    auto messages = [] { return runJs(page(), "window.frameMessages.join(',')").toString(); };
    ASSERT_TRUE(waitFor([&] { return messages() == "ready"; }));
    // Real clicks: the engine follows such links on a user gesture only.
    QTest::mouseClick(view()->focusProxy(), Qt::LeftButton, {}, QPoint(100, 100));
    ASSERT_TRUE(waitFor([&] { return messages() == "ready,clicked"; }));
    const int refused = view()->refusedNavigations();
    QTest::mouseClick(view()->focusProxy(), Qt::LeftButton, {}, QPoint(300, 100));
    ASSERT_TRUE(waitFor([&] { return view()->refusedNavigations() > refused; }));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(recorder.opened.empty());
    EXPECT_EQ(page()->url(), frontEndUrl);
    QDesktopServices::unsetUrlHandler("morvaother");
    runJs(page(), "document.body.removeChild(document.querySelector('iframe')); 1");
    foreign.stop();
}

// A followed top-frame link leaves for the system's browser only when the
// front end followed it: a target=_top link in a frame of another origin,
// clicked by the user, opens nothing (logged once), its request never
// leaves and the front end stays; the front end's own link beside it opens.
TEST_F(MainUiViewTest, OnlyTheFrontEndsOwnTopFrameLinksOpenOutside) {
    ASSERT_TRUE(UiToolkit::testing::showAndWait(ui()->mainWindow()));
    std::vector<QUrl> opened;
    view()->setUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    http_peer::HttpPeer foreign;
    ASSERT_TRUE(foreign.start());
    const QString site = QString::fromStdString(foreign.baseUrl());
    foreign.setReply("/top-link.html",
                     htmlPage("<body style='margin:0'><a href='" + foreign.baseUrl() +
                              "/top' target='_top' style='position:fixed;left:0;top:0;width:400px;"
                              "height:300px'>x</a><script>top.postMessage('ready', '*');</script></body>"));
    runJs(page(), QStringLiteral("window.frameMessages = [];"
                                 "window.addEventListener('message', function (e) {"
                                 "  if (e.origin === '%1') window.frameMessages.push(e.data); });"
                                 "var own = document.createElement('a'); own.id = 'own-top-link';"
                                 "own.href = 'https://morva.example/own-top'; own.textContent = 'own';"
                                 "own.style = 'position:fixed;left:500px;top:0;width:200px;height:300px;"
                                 "z-index:100000;display:block'; document.body.appendChild(own);"
                                 "var f = document.createElement('iframe'); f.src = '%1/top-link.html';"
                                 "f.style = 'position:fixed;left:0;top:0;width:400px;height:300px;border:0;"
                                 "z-index:100000'; document.body.appendChild(f); 1")
                      .arg(site));
    ASSERT_TRUE(
        waitFor([] { return runJs(page(), "window.frameMessages.join(',')").toString() == "ready"; }));
    const int before = view()->refusedNavigations();
    // Real clicks: the engine lets a frame of another site navigate the top
    // frame on a user gesture only.
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        QTest::mouseClick(view()->focusProxy(), Qt::LeftButton, {}, QPoint(100, 100));
        ASSERT_TRUE(waitFor([&] { return view()->refusedNavigations() - before >= i; }));
        EXPECT_TRUE(opened.empty());
    }
    QTest::mouseClick(view()->focusProxy(), Qt::LeftButton, {}, QPoint(600, 100));
    ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://morva.example/own-top")});
    EXPECT_EQ(view()->refusedNavigations() - before, 3);

    EXPECT_EQ(page()->url(), frontEndUrl);
    EXPECT_EQ(pageAttribute("data-ready"), "1");
    pageCall("'checkForUpdate'");
    EXPECT_TRUE(foreign.requests("/top").empty());
    // Logged once for the view: the first foreign link of the run (another
    // test's frame may have been first).
    const std::string logged = Common::testing::LauncherLog::instance().text();
    const std::string refusal =
        "a top-frame link opened nothing; only the front end's own open outside, it was followed in "
        "http://127.0.0.1:";
    EXPECT_NE(logged.find(refusal), std::string::npos) << logged;
    EXPECT_EQ(logged.find(refusal, logged.find(refusal) + 1), std::string::npos) << "logged more than once";
    runJs(page(),
          "document.body.removeChild(document.querySelector('iframe'));"
          "document.body.removeChild(document.getElementById('own-top-link')); 1");
    foreign.stop();
}

// A text as a single-quoted JavaScript string, safe inside a script element.
std::string jsString(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'')
            out += std::string{'\\', c};
        else if (c == '<')
            out += "\\x3c";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "'";
}

// A page of the foreign site whose only content is a frame of `kind`
// (data:, srcdoc or blob:) holding the document `html`, over the whole
// foreign frame.
std::string pageWithInnerFrame(const std::string& kind, const std::string& html) {
    std::string source;
    if (kind == "data")
        source = "f.src = 'data:text/html,' + encodeURIComponent(" + jsString(html) + ");";
    else if (kind == "srcdoc")
        source = "f.srcdoc = " + jsString(html) + ";";
    else
        source = "f.src = URL.createObjectURL(new Blob([" + jsString(html) + "], {type: 'text/html'}));";
    return "<body style='margin:0'><script>var f = document.createElement('iframe');"
           "f.style = 'position:fixed;left:0;top:0;width:400px;height:300px;border:0';" +
           source + "document.body.appendChild(f);</script></body>";
}

// Puts a frame of `url` over the top-left corner of the page; what its
// documents post to the top frame collects in window.frameMessages.
void putFrame(QWebEnginePage* page, const QString& url) {
    runJs(page, QStringLiteral("window.frameMessages = [];"
                               "if (!window.frameListener) { window.frameListener = function (e) {"
                               "  window.frameMessages.push(String(e.data)); };"
                               "  window.addEventListener('message', window.frameListener); }"
                               "var f = document.createElement('iframe'); f.id = 'test-frame'; f.src = '%1';"
                               "f.style = 'position:fixed;left:0;top:0;width:400px;height:300px;border:0;"
                               "z-index:100000'; document.body.appendChild(f); 1")
                    .arg(url));
}

void removeFrame(QWebEnginePage* page) {
    runJs(page, "var f = document.getElementById('test-frame'); if (f) f.remove(); 1");
}

// The front end's origin is the launcher's alone: no frame but the front
// end's own loads it again in the top frame with a query of its choice
// (another sign-in service, where the user's ticket would go), by script,
// link, form or redirect, with a click or without, from a frame of
// another site or one inside it, and no frame of another site gets a
// document of it. The top frame keeps its document and its URL, and
// neither a reloaded front end nor a nested one ever calls the foreign
// services.
TEST_F(MainUiViewTest, OtherFramesCannotLoadTheFrontEnd) {
    ASSERT_TRUE(UiToolkit::testing::showAndWait(ui()->mainWindow()));
    http_peer::HttpPeer foreign;
    foreign.setDefaultReply(htmlPage("<p>foreign</p>"));
    ASSERT_TRUE(foreign.start());
    const std::string site = foreign.baseUrl();
    QUrl evil(virtualOrigin() + QStringLiteral("/index.html"));
    QUrlQuery evilQuery;
    evilQuery.addQueryItem("lang", "zh-CN");
    evilQuery.addQueryItem("authApi", QString::fromStdString(site + "/evil-auth"));
    evilQuery.addQueryItem("gameApi", QString::fromStdString(site + "/evil-game"));
    evil.setQuery(evilQuery);
    const std::string target = evil.toString(QUrl::FullyEncoded).toStdString();
    http_peer::Reply redirect(302, "", "text/html");
    redirect.headers["Location"] = target;
    redirect.headers["Connection"] = "close";
    foreign.setReply("/to-front-end", redirect);

    const std::string script = "<script>top.location = " + jsString(target) + ";</script>";
    const std::string link =
        "<body style='margin:0'><a href='" + target +
        "' target='_top' style='position:fixed;left:0;top:0;width:400px;height:300px'>x</a>"
        "<script>top.postMessage('ready', '*');</script></body>";
    const std::string form = "<form id='f' action='" + virtualOrigin().toStdString() +
                             "/index.html' method='get' target='_top'>"
                             "<input name='authApi' value='" +
                             site +
                             "/evil-auth'>"
                             "<input name='gameApi' value='" +
                             site +
                             "/evil-game'></form>"
                             "<script>document.getElementById('f').submit();</script>";
    struct Case {
        const char* what;
        std::string html;  // the foreign frame's page
        bool click;        // a real click on the frame once it is ready
        bool frame;        // refused as a frame's load (else the top frame's)
    } cases[] = {
        {"a script of a foreign frame", script, false, false},
        {"a clicked target=_top link of a foreign frame", link, true, false},
        {"a form of a foreign frame", form, false, false},
        {"a script of a data: frame in a foreign frame", pageWithInnerFrame("data", script), false, false},
        {"a clicked link of a data: frame in a foreign frame", pageWithInnerFrame("data", link), true, false},
        {"a script of a srcdoc frame in a foreign frame", pageWithInnerFrame("srcdoc", script), false, false},
        {"a script of a blob: frame in a foreign frame", pageWithInnerFrame("blob", script), false, false},
        {"a frame of the front end's origin in a foreign frame", "<iframe src='" + target + "'></iframe>",
         false, true},
        {"a redirect to the front end's origin in a foreign frame", "<iframe src='/to-front-end'></iframe>",
         false, true},
    };
    auto evilRequests = [&] {
        return foreign.requests("/evil-auth/capi/login/v1/oauth").size() +
               foreign.requests("/evil-game/fe/ping").size();
    };
    // A document of the front end's origin inside the foreign frame: the
    // top frame, of that origin, reaches into it.
    auto nestedFrontEnd = [] {
        return runJs(page(),
                     "(function () { try {"
                     "  var w = document.getElementById('test-frame').contentWindow.frames[0];"
                     "  return w.location.protocol === 'morvafe:';"
                     "} catch (e) { return false; } })()")
            .toBool();
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = "/case-" + std::to_string(i) + ".html";
        foreign.setReply(path, htmlPage(c.html));
        const int navigations = view()->refusedNavigations();
        const int frames = view()->refusedFrames();
        const size_t evilBefore = evilRequests();
        auto refused = [&] {
            return c.frame ? view()->refusedFrames() > frames : view()->refusedNavigations() > navigations;
        };
        runJs(page(), "window.documentMark = 'kept'; 1");
        putFrame(page(), QString::fromStdString(site + path));
        if (c.click) {
            ASSERT_TRUE(waitFor(
                [] { return runJs(page(), "window.frameMessages.join(',')").toString() == "ready"; }));
            QTest::mouseClick(view()->focusProxy(), Qt::LeftButton, {}, QPoint(100, 100));
        }
        ASSERT_TRUE(waitFor([&] {
            return refused() || page()->url() != frontEndUrl || evilRequests() > evilBefore ||
                   nestedFrontEnd();
        }));
        EXPECT_TRUE(refused());
        EXPECT_FALSE(nestedFrontEnd());
        EXPECT_EQ(page()->url(), frontEndUrl);
        EXPECT_EQ(runJs(page(), "window.documentMark").toString(), "kept") << "the top frame's document went";
        removeFrame(page());
        // The next case starts from the launcher's front end, also after a failure.
        if (page()->url() != frontEndUrl) backToTheFrontEnd();
    }
    // The front end still answers, and no front end of the foreign query ran.
    pageCall("'checkForUpdate'");
    EXPECT_EQ(evilRequests(), 0u);
    const std::string logged = Common::testing::LauncherLog::instance().text();
    for (const std::string refusal :
         {"the front end was not loaded again in the top frame; only the launcher and "
          "the front end itself load it, it was asked by ",
          "the front end was not loaded in a frame; only the launcher and the front "
          "end itself load it, it was asked by "}) {
        const size_t first = logged.find(refusal);
        EXPECT_NE(first, std::string::npos) << refusal << "\n" << logged;
        EXPECT_EQ(logged.find(refusal, first + 1), std::string::npos) << "logged more than once: " << refusal;
        EXPECT_EQ(logged.find(refusal + site, first), first) << "the first asked was the foreign site";
    }
    foreign.stop();
}

// The front end still loads itself: its own reload, link and location
// change, and the launcher's reload; each makes a new document of the front
// end whose bridge answers.
TEST_F(MainUiViewTest, TheFrontEndsOwnReloadsAndLinksStillLoad) {
    QUrl own = frontEndUrl;
    QUrlQuery ownQuery(own);
    ownQuery.addQueryItem("from", "own-link");
    own.setQuery(ownQuery);
    const QString ownText = own.toString(QUrl::FullyEncoded);
    const QString frontEndText = frontEndUrl.toString(QUrl::FullyEncoded);
    struct Case {
        const char* what;
        std::function<void()> go;
        QUrl url;  // where the top frame is then
    } cases[] = {
        {"the front end's reload", [] { runJs(page(), "location.reload(); 1"); }, frontEndUrl},
        {"a link of the front end",
         [&] {
             runJs(page(), QStringLiteral("var a = document.createElement('a'); a.href = '%1';"
                                          "document.body.appendChild(a); a.click(); 1")
                               .arg(ownText));
         },
         own},
        {"the launcher's reload", [] { view()->reload(); }, own},
        {"a location change of the front end",
         [&] { runJs(page(), QStringLiteral("location.href = '%1'; 1").arg(frontEndText)); }, frontEndUrl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runJs(page(), "window.documentMark = 'old'; 1");
        c.go();
        ASSERT_TRUE(waitFor([&] {
            return page()->url() == c.url && pageAttribute("data-ready") == "1" &&
                   runJs(page(), "typeof window.documentMark").toString() == "undefined";
        })) << page()->url().toString().toStdString();
        pageCall("'checkForUpdate'");
    }
}

// New-window requests: the front end's own open the URL outside each time;
// those of a frame of another origin (window.open to another site and to
// the frame's own, a click on a target=_blank link) open nothing, and their
// requests never leave.
TEST_F(MainUiViewTest, ANewWindowOpensOutsideOnlyWhenTheFrontEndAsks) {
    ASSERT_TRUE(UiToolkit::testing::showAndWait(ui()->mainWindow()));
    std::vector<QUrl> opened;
    view()->setUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    http_peer::HttpPeer foreign;
    ASSERT_TRUE(foreign.start());
    foreign.setReply("/opener.html",
                     htmlPage("<body style='margin:0'>"
                              "<a href='https://morva.example/link' target='_blank' style='position:fixed;"
                              "left:0;top:0;width:400px;height:300px'>x</a><script>"
                              "window.open('https://morva.example/from-frame');"
                              "window.open('" +
                              foreign.baseUrl() +
                              "/popup');"
                              "top.postMessage('ready', '*');</script></body>"));
    const size_t logMark = Common::testing::LauncherLog::instance().mark();

    runJs(page(), "window.open('https://morva.example/own-1'); 1");
    ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://morva.example/own-1")});

    const int refusedBefore = view()->refusedWindows();
    runJs(page(), QStringLiteral("window.frameMessages = [];"
                                 "window.addEventListener('message', function (e) {"
                                 "  if (e.origin === '%1') window.frameMessages.push(e.data); });"
                                 "var f = document.createElement('iframe'); f.src = '%1/opener.html';"
                                 "f.style = 'position:fixed;left:0;top:0;width:400px;height:300px;border:0;"
                                 "z-index:100000'; document.body.appendChild(f); 1")
                      .arg(QString::fromStdString(foreign.baseUrl())));
    ASSERT_TRUE(
        waitFor([] { return runJs(page(), "window.frameMessages.join(',')").toString() == "ready"; }));
    // A real click: the engine opens a link's new window on a user gesture only.
    QTest::mouseClick(view()->focusProxy(), Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_TRUE(waitFor([&] { return view()->refusedWindows() - refusedBefore >= 3 || opened.size() > 1; }));
    EXPECT_EQ(view()->refusedWindows() - refusedBefore, 3);

    // The front end's next one still opens; none of the frame's came between.
    runJs(page(), "window.open('https://morva.example/own-2'); 1");
    ASSERT_TRUE(waitFor([&] { return opened.size() >= 2; }));
    EXPECT_EQ(opened,
              (std::vector<QUrl>{QUrl("https://morva.example/own-1"), QUrl("https://morva.example/own-2")}));
    EXPECT_TRUE(foreign.requests("/popup").empty());
    const std::string logged = Common::testing::LauncherLog::instance().since(logMark);
    const std::string refusal = "a new window opened nothing";
    EXPECT_NE(
        logged.find(refusal + "; only the front end opens one outside, it was asked by " + foreign.baseUrl()),
        std::string::npos)
        << logged;
    EXPECT_EQ(logged.find(refusal, logged.find(refusal) + 1), std::string::npos) << "logged more than once";
    runJs(page(), "document.body.removeChild(document.querySelector('iframe')); 1");
    foreign.stop();
}

// Windows opened without a URL never navigate: no more than the bound of
// them are kept, and a later request still opens.
TEST_F(MainUiViewTest, NewWindowsThatNeverNavigateAreBounded) {
    std::vector<QUrl> opened;
    view()->setUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    runJs(page(), QStringLiteral("for (var i = 0; i < %1; ++i) window.open();"
                                 "window.open('https://morva.example/after'); 1")
                      .arg(MVCefView::kMaxPendingWindows + 4));
    // The engine asks for the windows in order: the last one comes last.
    ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://morva.example/after")});
    EXPECT_LE(view()->pendingWindows(), MVCefView::kMaxPendingWindows);
}

// Sign-out, whether the page asks for it or the platform core reports it,
// drops what the profile holds of the user: no cookie of the user's goes
// along any more, and the front end's storage is empty.
TEST_F(MainUiViewTest, SignOutDropsTheCookiesAndTheStorage) {
    const QUrl gameBase(QStringLiteral("http://127.0.0.1:%1").arg(gameApi->port()));
    // The cookie the game service set, on a request to it now.
    auto serviceCookie = [] {
        tokenCookies();
        const auto probes = gameApi->requests("/fe/probe");
        if (probes.empty()) return std::string("?");
        const std::string header = probes.front().header("Cookie");
        const size_t at = header.find("sid=");
        return at == std::string::npos ? std::string() : header.substr(at + 4, header.find(';', at) - at - 4);
    };
    struct Case {
        const char* what;
        std::function<void()> signOut;
    } cases[] = {
        {"the page's signOut", [] { signOutInThePage(); }},
        {"the platform core's report",
         [] {
             ui()->notifyUserSignOut();
             ASSERT_TRUE(waitFor([] { return pageAttribute("data-ready") == "1"; }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui()->onWebInvocation("userCodeLoginSuccess", {"o", "u", "tok-Out-1", "s"});
        ui()->profile()->cookieStore()->setCookie(QNetworkCookie("sid", "sid-Out-2"), gameBase);
        runJs(page(), "localStorage.setItem('user', 'u'); sessionStorage.setItem('user', 'u'); 1");
        ASSERT_EQ(serviceCookie(), "sid-Out-2");
        ASSERT_EQ(tokenCookies(), Cookies("tok-Out-1", "tok-Out-1"));

        c.signOut();
        EXPECT_TRUE(waitFor(
            [] { return runJs(page(), "localStorage.length + sessionStorage.length").toInt() == 0; }));
        // The engine drops the cookies on its own threads: asked until a
        // request goes without them.
        std::string sid = "?";
        for (int i = 0; i < 50 && sid != ""; ++i) sid = serviceCookie();
        EXPECT_EQ(sid, "");
        const Cookies token = tokenCookies();
        EXPECT_EQ(token, Cookies("", ""));
    }
}

// Whether any regular file under `root` holds `marker`, as the page's
// storage keeps text (one byte a character, or UTF-16); the files found.
std::vector<std::string> filesHolding(const std::string& root, const std::string& marker) {
    std::string wide;
    for (char c : marker) wide += std::string{c, '\0'};
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(marker) != std::string::npos || bytes.find(wide) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

// Sign-out leaves nothing of the front end's storage on disk: no file of
// the launcher's folders (the profile's among them) or of the user's home
// holds a byte of what the page put in its local and session storage and in
// a database. (Deleted entries would stay in the engine's files on disk
// until it compacts them.)
TEST_F(MainUiViewTest, SignOutLeavesNothingOfThePageStorageOnDisk) {
    const QString marker = QStringLiteral("mvStoreMark%1").arg(getpid());
    runJs(page(), QStringLiteral("localStorage.setItem('%1-lk', '%1-lv');"
                                 "sessionStorage.setItem('%1-sk', '%1-sv'); 1")
                      .arg(marker));
    runJs(page(), QStringLiteral("window.stored = 'pending'; var open = indexedDB.open('%1-db');"
                                 "open.onupgradeneeded = function () { open.result.createObjectStore('s'); };"
                                 "open.onerror = function () { window.stored = 'failed'; };"
                                 "open.onsuccess = function () {"
                                 "  var db = open.result; var t = db.transaction('s', 'readwrite');"
                                 "  t.objectStore('s').put('%1-iv', '%1-ik');"
                                 "  t.oncomplete = function () { db.close(); window.stored = 'done'; };"
                                 "  t.onerror = function () { window.stored = 'failed'; }; }; 1")
                      .arg(marker));
    ASSERT_TRUE(waitFor([] { return runJs(page(), "window.stored").toString() != "pending"; }));
    ASSERT_EQ(runJs(page(), "window.stored").toString(), "done");

    signOutInThePage();
    auto databases = [] {
        runJs(page(),
              "window.dbNames = null; indexedDB.databases().then(function (list) {"
              "  window.dbNames = list.map(function (d) { return d.name; }).join(','); }); 1");
        waitFor([] { return !runJs(page(), "window.dbNames").isNull(); });
        return runJs(page(), "window.dbNames").toString();
    };
    ASSERT_TRUE(waitFor([&] {
        return runJs(page(), "localStorage.length + sessionStorage.length").toInt() == 0 &&
               databases().isEmpty();
    }));
    for (const std::string& root : {testing::configHome(), std::string(std::getenv("HOME"))}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(filesHolding(root, marker.toStdString()), std::vector<std::string>{});
    }
}

// What frames of any origin keep in the browser, and the front end's own
// cache storage: written before 退出登录, none of it is there after it. A
// frame of the same site put in anew reads nothing, in the front end that
// the launcher loads anew (signed out) and in the next launcher's; the
// profile that held it is gone from memory; and the front end signs in
// again.
TEST_F(MainUiViewTest, SignOutLeavesNothingOfAnyOriginsStorage) {
    http_peer::HttpPeer foreign;
    ASSERT_TRUE(foreign.start());
    const QString site = QString::fromStdString(foreign.baseUrl());
    foreign.setReply(
        "/store.html",
        htmlPage(
            "<script>localStorage.setItem('k', 'v'); sessionStorage.setItem('k', 'v');"
            "function failed(e) { top.postMessage('failed ' + e, '*'); }"
            "var open = indexedDB.open('frame-db');"
            "open.onupgradeneeded = function () { open.result.createObjectStore('s'); };"
            "open.onerror = failed;"
            "open.onsuccess = function () {"
            "  var db = open.result; var t = db.transaction('s', 'readwrite');"
            "  t.objectStore('s').put('v', 'k'); t.onerror = failed;"
            "  t.oncomplete = function () {"
            "    db.close();"
            "    caches.open('frame-cache').then(function (c) { return c.put('/k', new Response('v')); })"
            "      .then(function () { top.postMessage('stored', '*'); }, failed); }; };</script>"));
    foreign.setReply(
        "/read.html",
        htmlPage(
            "<script>Promise.all([indexedDB.databases(), caches.keys()]).then(function (r) {"
            "  top.postMessage(JSON.stringify({local: localStorage.length, session: sessionStorage.length,"
            "    databases: r[0].map(function (d) { return d.name; }), caches: r[1]}), '*');"
            "}, function (e) { top.postMessage('failed ' + e, '*'); });</script>"));
    // The first message of a frame of `path` put into `in`.
    auto frameSays = [&](QWebEnginePage* in, const char* path) {
        putFrame(in, site + QLatin1String(path));
        waitFor([&] { return runJs(in, "window.frameMessages.length").toInt() > 0; });
        const std::string said = runJs(in, "window.frameMessages[0]").toString().toStdString();
        removeFrame(in);
        return said;
    };
    auto ownCaches = [](QWebEnginePage* in) {
        runJs(in,
              "window.ownCaches = null; caches.keys().then(function (k) { window.ownCaches = k.join(','); },"
              "function (e) { window.ownCaches = 'failed ' + e; }); 1");
        waitFor([&] { return !runJs(in, "window.ownCaches").isNull(); });
        return runJs(in, "window.ownCaches").toString().toStdString();
    };
    const std::string nothing = R"({"local":0,"session":0,"databases":[],"caches":[]})";

    ASSERT_EQ(frameSays(page(), "/store.html"), "stored");
    runJs(page(),
          "window.ownCache = null; caches.open('own-cache')"
          ".then(function (c) { return c.put('/k', new Response('v')); })"
          ".then(function () { window.ownCache = 'stored'; }, function (e) { window.ownCache = 'failed'; }); "
          "1");
    ASSERT_TRUE(waitFor([] { return !runJs(page(), "window.ownCache").isNull(); }));
    ASSERT_EQ(ownCaches(page()), "own-cache");
    ASSERT_EQ(frameSays(page(), "/read.html"),
              R"({"local":1,"session":1,"databases":["frame-db"],"caches":["frame-cache"]})");

    const QPointer<QWebEngineProfile> signedInProfile = ui()->profile();
    signOutInThePage();
    EXPECT_FALSE(runJs(page(), "document.getElementById('signin-view').hidden").toBool());
    EXPECT_EQ(QUrlQuery(page()->url()).queryItemValue("token").toStdString(), "");
    EXPECT_EQ(frameSays(page(), "/read.html"), nothing);
    EXPECT_EQ(ownCaches(page()), "");
    EXPECT_TRUE(waitFor([&] { return signedInProfile.isNull(); })) << "the signed-out user's profile stays";

    // The front end signs in again on its new profile.
    EXPECT_EQ(tokenCookies(), Cookies("", ""));
    signIn->addZkTicket("ticket-3", "open-3", signin_peer::ZkUser{"u-7", "sk-7", "tok-Again-7"});
    runJs(page(),
          "document.getElementById('openid').value='open-3';"
          "document.getElementById('ticket').value='ticket-3';"
          "document.getElementById('signin').click();");
    ASSERT_TRUE(waitFor([] { return pageAttribute("data-signed-in") == "1"; }));
    EXPECT_EQ(callsNamed("userCodeLoginSuccess").back().texts[2], "tok-Again-7");
    EXPECT_EQ(tokenCookies(), Cookies("tok-Again-7", "tok-Again-7"));

    // The next launcher's front end, beside this one.
    {
        auto next = createMainUIController();
        QWebEnginePage* nextPage =
            static_cast<MVMainUIController*>(next.get())->mainWindow()->browserView()->page();
        ASSERT_TRUE(waitFor([&] {
            return runJs(nextPage, "document.body ? document.body.getAttribute('data-ready') : null")
                       .toString() == "1";
        }));
        EXPECT_EQ(frameSays(nextPage, "/read.html"), nothing);
    }
    foreign.stop();
}

// The profile answers from its cache and sends its cookies, but keeps
// neither on disk: no disk-cache folder and no cookie database once a
// cached answer was used and a cookie sent.
TEST_F(MainUiViewTest, TheProfileKeepsNoAnswerAndNoCookieOnDisk) {
    http_peer::Reply cached(200, "{\"user\":\"cached\"}");
    cached.headers["Cache-Control"] = "max-age=3600";
    cached.headers["Access-Control-Allow-Origin"] = "*";
    gameApi->setReply("/fe/cached", cached);
    gameApi->clearRequests();
    for (int i = 0; i < 2; ++i) {
        runJs(page(), QStringLiteral("window.cachedFetch = 'pending';"
                                     "fetch('http://127.0.0.1:%1/fe/cached', {cache: 'force-cache'})"
                                     ".then(function (r) { return r.text(); })"
                                     ".then(function () { window.cachedFetch = 'done'; },"
                                     "      function () { window.cachedFetch = 'failed'; }); 1")
                          .arg(gameApi->port()));
        ASSERT_TRUE(waitFor([] { return runJs(page(), "window.cachedFetch").toString() != "pending"; }));
        ASSERT_EQ(runJs(page(), "window.cachedFetch").toString(), "done");
    }
    EXPECT_EQ(gameApi->requests("/fe/cached").size(), 1u) << "the second answer came from the cache";
    ui()->onWebInvocation("userCodeLoginSuccess", {"o", "u", "tok-Disk-3", "s"});
    EXPECT_EQ(tokenCookies(), Cookies("tok-Disk-3", "tok-Disk-3"));

    QWebEngineProfile* profile = ui()->profile();
    EXPECT_FALSE(QDir(profile->cachePath() + "/Cache").exists()) << profile->cachePath().toStdString();
    EXPECT_FALSE(QFile::exists(profile->persistentStoragePath() + "/Cookies"))
        << profile->persistentStoragePath().toStdString();
}

// The sign-in's answer (session key, launch token) is never kept in the
// browser's cache: asked again as the cache would answer it, it goes to the
// sign-in service again.
TEST_F(MainUiViewTest, TheSignInAnswerIsNotCached) {
    signIn->addZkTicket("ticket-2", "open-2", signin_peer::ZkUser{"u-8", "sk-8", "tok-New-8"});
    const size_t before = callsNamed("userCodeLoginSuccess").size();
    runJs(page(),
          "document.getElementById('openid').value='open-2';"
          "document.getElementById('ticket').value='ticket-2';"
          "document.getElementById('signin').click();");
    ASSERT_TRUE(waitFor([&] { return callsNamed("userCodeLoginSuccess").size() > before; }));
    const auto exchanges = signIn->requests("/capi/login/v1/oauth");
    ASSERT_FALSE(exchanges.empty());
    const std::string target = exchanges.back().path + "?" + exchanges.back().query;
    runJs(page(),
          QStringLiteral("window.cachedSignIn = 'pending';"
                         "fetch('%1%2', {cache: 'force-cache'}).then(function (r) { return r.text(); })"
                         ".then(function () { window.cachedSignIn = 'done'; },"
                         "      function () { window.cachedSignIn = 'failed'; }); 1")
              .arg(QString::fromStdString(signIn->baseUrl()), QString::fromStdString(target)));
    ASSERT_TRUE(waitFor([] { return runJs(page(), "window.cachedSignIn").toString() != "pending"; }));
    EXPECT_EQ(runJs(page(), "window.cachedSignIn").toString(), "done");
    EXPECT_EQ(signIn->requests("/capi/login/v1/oauth").size(), exchanges.size() + 1);
}

TEST_F(MainUiViewTest, TheTokenReachesNoLogLine) {
    EXPECT_EQ(Common::testing::LauncherLog::instance().text().find(kToken), std::string::npos);
    EXPECT_EQ(Common::testing::LauncherLog::instance().text().find("tok-New-9"), std::string::npos);
}

}  // namespace
}  // namespace MORVA::UI

#include "mv_main_ui_view_test.moc"
