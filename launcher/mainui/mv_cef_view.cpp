#include "launcher/mainui/mv_cef_view.h"

#include <QColor>
#include <QDesktopServices>
#include <QFile>
#include <QNetworkCookie>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include <algorithm>
#include <utility>
#include <vector>

#include "launcher/common/mv_logger.h"
#include "launcher/mainui/mv_archive_scheme_handler.h"
#include "launcher/mainui/mv_main_ui_settings.h"
#include "launcher/mainui/mv_native_bridge.h"

namespace MORVA {
namespace UI {

namespace {

QString resourceText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

// Answers the requests of one new-window page: each is stopped before it
// leaves, and the first top-frame one is handed to the page's decision.
class NewWindowGate : public QWebEngineUrlRequestInterceptor {
public:
    NewWindowGate(std::function<void(const QWebEngineUrlRequestInfo&)> decide, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), m_decide(std::move(decide)) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        info.block(true);
        if (!m_decided && info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
            m_decided = true;
            m_decide(info);
        }
    }

private:
    std::function<void(const QWebEngineUrlRequestInfo&)> m_decide;
    bool m_decided = false;
};

// A page for one new-window request of the view. Which frame asked is known
// only to the engine's request interceptor (the request's initiator), so
// the page's first http(s) navigation is let start, and the gate stops its
// request and decides: the front end's own origin has the URL opened
// outside, any other origin (a frame of another site inside the page) gets
// nothing. Any other first navigation is refused at once. The page goes
// after its decision.
class OutsidePage : public QWebEnginePage {
public:
    OutsidePage(QWebEngineProfile* profile, MVCefView* view)
        : QWebEnginePage(profile, view),
          m_view(view),
          m_gate(new NewWindowGate(
              [this](const QWebEngineUrlRequestInfo& info) { decide(info.requestUrl(), info.initiator()); },
              this)) {}

    // Whether its first navigation came (the page goes once it is decided).
    bool navigated() const { return m_navigated; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (m_navigated || !isMainFrame) return false;
        m_navigated = true;
        if (MVCefView::isOpenableOutside(url)) {
            // Only now: the engine's window replaced the page's own when the
            // page was handed out, and the gate goes with the engine's one.
            setUrlRequestInterceptor(m_gate);
            // A navigation that ends without reaching the gate (the opener
            // closed the window at once) leaves no page behind either.
            connect(this, &QWebEnginePage::loadFinished, this, &QObject::deleteLater);
            connect(this, &QWebEnginePage::windowCloseRequested, this, &QObject::deleteLater);
            return true;
        }
        m_view->refuseNewWindow(MVCefView::NewWindowRefusal::kNotOpenable, QUrl());
        deleteLater();
        return false;
    }

private:
    void decide(const QUrl& url, const QUrl& initiator) {
        // Out of the engine's call before the view acts and the page goes.
        QMetaObject::invokeMethod(
            m_view,
            [view = m_view, url, initiator] {
                if (isVirtualOrigin(initiator))
                    view->openExternalUrl(url.toString(QUrl::FullyEncoded));
                else
                    view->refuseNewWindow(MVCefView::NewWindowRefusal::kOtherOrigin, initiator);
            },
            Qt::QueuedConnection);
        deleteLater();
    }

    MVCefView* m_view;
    NewWindowGate* m_gate;
    bool m_navigated = false;
};

// Whether a top-frame or sub-frame request for the front end's origin may
// load. The front end's origin is the launcher's alone: a document of it
// has the page bridge and takes its service addresses from its URL query.
// So it loads only
//  - when a document of that origin starts it (the front end's top
//    document, or a frame it made of its own origin: no other frame gets
//    that origin, as the second rule keeps it out of every frame that
//    another origin starts);
//  - in the top frame, when no document started it: the launcher's own
//    load or reload, or a step in the top frame's history, which goes back
//    only to an entry these rules let in. The engine reports no initiator
//    for a frame of an opaque origin (a data: frame, a sandboxed one)
//    either, but such a frame can start none of these three kinds: what it
//    asks of the top frame arrives as a link, a form, a script's location
//    change or a redirect.
bool frontEndMayLoad(const QWebEngineUrlRequestInfo& info) {
    if (isVirtualOrigin(info.initiator())) return true;
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame || !info.initiator().isEmpty())
        return false;
    switch (info.navigationType()) {
        case QWebEngineUrlRequestInfo::NavigationTypeTyped:
        case QWebEngineUrlRequestInfo::NavigationTypeReload:
        case QWebEngineUrlRequestInfo::NavigationTypeBackForward:
            return true;
        default:
            return false;
    }
}

// The page's gate for frame requests. A request for the front end's origin
// that frontEndMayLoad refuses is stopped (the top frame keeps its document
// and its URL). Every top-frame request off the front end's origin is
// stopped before it leaves: the navigation filter lets only followed
// http(s) links start (which frame followed one is known only here, as the
// request's initiator), and the view then decides by that initiator. The
// engine keeps the front end's document in the top frame when such a
// request is stopped.
class TopFrameLinkGate : public QWebEngineUrlRequestInterceptor {
public:
    TopFrameLinkGate(MVCefView* view, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), m_view(view) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const bool topFrame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
        if (!topFrame && info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeSubFrame) return;
        if (isVirtualOrigin(info.requestUrl())) {
            if (frontEndMayLoad(info)) return;
            info.block(true);
            m_view->refuseFrontEndLoad(topFrame, info.initiator());
            return;
        }
        if (!topFrame) return;
        info.block(true);
        // Out of the engine's call before the view acts.
        QMetaObject::invokeMethod(
            m_view,
            [view = m_view, url = info.requestUrl(), initiator = info.initiator()] {
                view->decideTopFrameLink(url, initiator);
            },
            Qt::QueuedConnection);
    }

private:
    MVCefView* m_view;
};

class MVWebPage : public QWebEnginePage {
public:
    MVWebPage(QWebEngineProfile* profile, MVCefView* view) : QWebEnginePage(profile, view), m_view(view) {
        // Goes with the page, after the engine's side of it.
        setUrlRequestInterceptor(new TopFrameLinkGate(view, this));
    }

    // Its windows use its profile: they go first, as the profile may go
    // right after the page (MVCefView::startOver).
    ~MVWebPage() override {
        const std::vector<OutsidePage*> windows = m_windows;
        for (OutsidePage* window : windows) delete window;
    }

    int pendingWindows() const { return static_cast<int>(m_windows.size()); }

protected:
    QWebEnginePage* createWindow(WebWindowType) override {
        // A page lives until its first navigation is decided, and one that is
        // never navigated (window.open without a URL) would stay: at the
        // bound the oldest such page makes room.
        if (pendingWindows() >= MVCefView::kMaxPendingWindows) {
            auto idle = std::find_if(m_windows.begin(), m_windows.end(),
                                     [](const OutsidePage* w) { return !w->navigated(); });
            if (idle == m_windows.end()) {
                m_view->refuseNewWindow(MVCefView::NewWindowRefusal::kTooMany, QUrl());
                return nullptr;
            }
            OutsidePage* oldest = *idle;
            m_windows.erase(idle);
            oldest->deleteLater();
        }
        auto* window = new OutsidePage(profile(), m_view);
        m_windows.push_back(window);
        connect(window, &QObject::destroyed, this, [this, window] {
            m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), window), m_windows.end());
        });
        return window;
    }
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        return !isMainFrame || m_view->acceptTopFrameNavigation(url, type);
    }

private:
    MVCefView* m_view;
    std::vector<OutsidePage*> m_windows;  // children of the view, each until it is destroyed
};

// The profile's bridge nonce; empty (every call refused) when the profile
// does not serve the front end.
QString profileBridgeNonce(QWebEngineProfile* profile) {
    const auto* handler =
        qobject_cast<const MVArchiveSchemeHandler*>(profile->urlSchemeHandler(kVirtualScheme));
    return handler ? handler->bridgeNonce() : QString();
}

void openWithSystem(const QUrl& url) { QDesktopServices::openUrl(url); }

// An origin for a log line: scheme, host and port, bounded.
std::string originText(const QUrl& origin) {
    return origin.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .left(128)
        .toStdString();
}

// The page-side client of the bridge, for every top-frame document.
//
// The collection's scripts go into every top-frame document, whatever its
// origin, and the navigation filter does not see every document that
// reaches the top frame (the engine commits about:blank without asking).
// Choosing the script per load would race the engine's own document
// creation. So the script holds no secret: it asks the front end's scheme
// handler for the nonce, and the handler answers only the front end's
// origin (see mv_archive_scheme_handler.h).
QWebEngineScript bridgeScript() {
    QString source = resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString bridge = resourceText(QStringLiteral(":/mainui/bridge.js"));
    bridge.replace(QStringLiteral("@ORIGIN@"), virtualOrigin());
    bridge.replace(QStringLiteral("@NONCE_URL@"), virtualOrigin() + QLatin1String(kBridgeNoncePath));
    bridge.replace(QStringLiteral("@OBJECT@"), QString::fromLatin1(kBridgeObjectName));
    // qwebchannel.js declares its class with "var": kept inside a function so
    // only the wrapper reaches the page.
    QWebEngineScript script;
    script.setName(QStringLiteral("MVNativeClient"));
    script.setSourceCode(QStringLiteral("(function(){\n") + source + QStringLiteral("\n") + bridge +
                         QStringLiteral("\n})();"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

}  // namespace

MVCefView::MVCefView(const QString& url, QWebEngineProfile* profile, QWidget* parent)
    : QWebEngineView(parent), m_profile(profile), m_urlOpener(openWithSystem) {
    m_bridge = new MVNativeBridge(
        profileBridgeNonce(profile), [this] { return isVirtualOrigin(this->page()->url()); }, this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QString::fromLatin1(kBridgeObjectName), m_bridge);
    connect(m_bridge, &MVNativeBridge::invoked, this, &MVCefView::onInvokeMethodNotify);
    installPage();

    connect(this, &QWebEngineView::loadStarted, this,
            [] { Common::MVLogger(Common::MVLogLevel::Info).Stream() << "main window load started"; });
    connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
        Common::MVLogger(Common::MVLogLevel::Info).Stream()
            << (ok ? "main window load complete" : "main window load error");
        emit loadDone();
    });
    load(QUrl(url));
}

void MVCefView::installPage() {
    auto* page = new MVWebPage(m_profile, this);
    page->setBackgroundColor(QColor(QString::fromLatin1(kBackgroundColor)));
    page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // The engine would otherwise hand a followed link of a scheme it does not
    // know (from any frame, a foreign one too) to the system's handler.
    page->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    page->setWebChannel(m_channel, QWebEngineScript::MainWorld);
    page->scripts().insert(bridgeScript());
    setPage(page);
}

void MVCefView::startOver(QWebEngineProfile* profile, const QUrl& url) {
    QWebEnginePage* oldPage = page();
    QWebEngineProfile* oldProfile = m_profile;
    m_profile = profile;
    // The old page's calls, still on their way, no longer count.
    m_bridge->setNonce(profileBridgeNonce(profile));
    installPage();
    // This may run inside a call of the old page (its signOut): it goes
    // later, and its profile after it.
    connect(oldPage, &QObject::destroyed, oldProfile, &QObject::deleteLater);
    oldPage->deleteLater();
    ++m_startOvers;
    load(url);
}

MVCefView::~MVCefView() = default;

void MVCefView::onInvokeMethodNotify(const QString& method, const QVariantList& arguments) {
    emit webInvocation(method, arguments);
}

void MVCefView::broadcastEvent(const QString& name, const QVariantMap& properties) {
    emit m_bridge->nativeEvent(name, properties);
}

void MVCefView::addCookie(const QString& name, const QString& value, const QString& domain,
                          const QString& url) {
    QNetworkCookie cookie(name.toUtf8(), value.toUtf8());
    if (!domain.isEmpty()) cookie.setDomain(domain);
    cookie.setPath(QStringLiteral("/"));
    m_profile->cookieStore()->setCookie(cookie, QUrl(url));
}

void MVCefView::browserStopLoad() { stop(); }

bool MVCefView::isOpenableOutside(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void MVCefView::openExternalUrl(const QString& url) {
    const QUrl target(url);
    if (!isOpenableOutside(target)) {
        Common::MVLogger(Common::MVLogLevel::Error).Stream()
            << "MVCefView: not opened outside (only http and https URLs with a host): "
            << target.scheme().left(16).toStdString();
        return;
    }
    m_urlOpener(target);
}

void MVCefView::setUrlOpener(UrlOpener opener) { m_urlOpener = opener ? std::move(opener) : openWithSystem; }

void MVCefView::refuseNewWindow(NewWindowRefusal why, const QUrl& initiator) {
    ++m_refusedWindows;
    const unsigned bit = 1u << static_cast<unsigned>(why);
    if (m_loggedWindowRefusals & bit) return;
    m_loggedWindowRefusals |= bit;
    Common::MVLogger log(Common::MVLogLevel::Error);
    log.Stream() << "MVCefView: a new window opened nothing; ";
    switch (why) {
        case NewWindowRefusal::kOtherOrigin:
            log.Stream() << "only the front end opens one outside, it was asked by "
                         << (initiator.isEmpty() ? std::string("an unknown origin") : originText(initiator));
            break;
        case NewWindowRefusal::kNotOpenable:
            log.Stream() << "only http and https URLs with a host are opened outside";
            break;
        case NewWindowRefusal::kTooMany:
            log.Stream() << kMaxPendingWindows << " new windows wait for their first load already";
            break;
    }
}

int MVCefView::pendingWindows() const { return static_cast<const MVWebPage*>(page())->pendingWindows(); }

void MVCefView::refuseFrontEndLoad(bool topFrame, const QUrl& initiator) {
    bool& logged = topFrame ? m_frontEndRefusalLogged : m_frontEndFrameRefusalLogged;
    ++(topFrame ? m_refusedNavigations : m_refusedFrames);
    if (logged) return;
    logged = true;
    Common::MVLogger(Common::MVLogLevel::Error).Stream()
        << (topFrame ? "MVCefView: the front end was not loaded again in the top frame"
                     : "MVCefView: the front end was not loaded in a frame")
        << "; only the launcher and the front end itself load it, it was asked by "
        << (initiator.isEmpty() ? std::string("a frame of an opaque origin") : originText(initiator));
}

bool MVCefView::acceptTopFrameNavigation(const QUrl& url, QWebEnginePage::NavigationType type) {
    if (isVirtualOrigin(url)) return true;
    // A followed http(s) link may leave for the browser, but which frame
    // followed it (the front end, or a frame of another site inside it) is
    // not known here: it starts, and the page's gate stops its request and
    // hands it to decideTopFrameLink. A script's location change, a form or
    // a load of ours is not taken out.
    if (type == QWebEnginePage::NavigationTypeLinkClicked && isOpenableOutside(url)) return true;
    ++m_refusedNavigations;
    if (!m_navigationRefusalLogged) {
        m_navigationRefusalLogged = true;
        Common::MVLogger(Common::MVLogLevel::Error).Stream()
            << "MVCefView: top-frame navigation away from the front end refused ("
            << url.scheme().left(16).toStdString() << ", type " << static_cast<int>(type) << ")";
    }
    return false;
}

void MVCefView::decideTopFrameLink(const QUrl& url, const QUrl& initiator) {
    ++m_refusedNavigations;
    if (isVirtualOrigin(initiator)) {
        openExternalUrl(url.toString(QUrl::FullyEncoded));
        return;
    }
    if (m_foreignLinkRefusalLogged) return;
    m_foreignLinkRefusalLogged = true;
    Common::MVLogger(Common::MVLogLevel::Error).Stream()
        << "MVCefView: a top-frame link opened nothing; only the front end's own open outside, it was "
           "followed in "
        << (initiator.isEmpty() ? std::string("a frame of an unknown origin") : originText(initiator));
}

}  // namespace UI
}  // namespace MORVA
