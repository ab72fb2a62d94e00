#pragma once

// The main window's browser view: a web engine view on the launcher's
// profile, with the bridge object on a web channel and the page-side script
// in the top frame (see mv_native_bridge.h).
//
//   loadStarted   "main window load started" (INFO)
//   loadFinished  "main window load complete" or "main window load error"
//                 (INFO), then loadDone; the engine's own error page is off
//   page call     webInvocation(method, arguments)
//   new window    the page's window.open or target=_blank: no window of
//                 ours; when the front end's own origin asked, the URL goes
//                 to openExternalUrl; from any other origin (a frame of
//                 another site inside the page) nothing opens, and the
//                 first such refusal is logged. The new window's request
//                 is stopped before it leaves; a first URL that is no
//                 http(s) URL opens nothing either.
//
// The top frame shows the front end (the virtual origin) only: every
// top-frame navigation elsewhere is refused, the view's own loads included.
// A followed link to an http(s) URL goes to openExternalUrl when the front
// end's own origin followed it; one that a frame of another origin followed
// (a target=_top link of a foreign frame) opens nothing, and the first such
// refusal is logged. The link's request is stopped before it leaves, and
// the front end stays. Other refusals (other schemes, forms, script
// location changes) are logged once. The
// engine commits about:blank without asking the filter; such a document
// gets no nonce, and the bridge refuses its calls. Frames inside the page
// may navigate anywhere the engine lets them but to the front end's
// origin; no URL of an unknown scheme is handed to the system from any
// frame.
//
// The front end's origin is the launcher's alone, as its documents have
// the bridge and take the service addresses from their URL query. The top
// frame loads it when the launcher does (its own load or reload, or a step
// in the top frame's history) or a document of that origin starts it (the
// front end's top document, or a frame that document made of its origin);
// a frame loads it only when a document of that origin starts it. Started
// anywhere else (a frame of another site, a data:, blob: or srcdoc frame
// inside one, by script, link, form or redirect, with a click or without),
// the load is stopped: the top frame keeps its document and its URL, and
// the first refusal of each kind (top frame, frame) is logged with the
// origin that asked.
//
// startOver puts a new page on a new profile in the view, so nothing the
// old profile held (any origin's storage, its cache, its cookies) reaches
// the new page.
//
// openExternalUrl opens only absolute http and https URLs with a host, with
// the URL opener (the system's browser unless replaced); every other URL
// (file, custom schemes, relative) is refused with an ERROR line.
//
// Threads: main thread.

#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>

class QWebChannel;
class QWebEngineProfile;

namespace MORVA {
namespace UI {

class MVNativeBridge;

class MVCefView : public QWebEngineView {
    Q_OBJECT

public:
    MVCefView(const QString& url, QWebEngineProfile* profile, QWidget* parent);
    ~MVCefView() override;

    // Raises `name` with `properties` in the page's listeners.
    void broadcastEvent(const QString& name, const QVariantMap& properties);
    // Sets the cookie for `url` in the view's profile; an empty domain makes
    // it a host cookie of that URL.
    void addCookie(const QString& name, const QString& value, const QString& domain, const QString& url);
    void browserStopLoad();

    // A new page of the view's own kind on `profile` replaces the current
    // one and loads `url` (the launcher's own load). The old page and its
    // windows go later, out of the engine's current call, and the old
    // profile, which the view takes over, after them. The bridge then
    // takes only calls with the new profile's nonce.
    void startOver(QWebEngineProfile* profile, const QUrl& url);
    // startOver calls so far.
    int startOvers() const { return m_startOvers; }

    void openExternalUrl(const QString& url);
    // Why a new-window request opened nothing.
    enum class NewWindowRefusal {
        kOtherOrigin,  // asked by another origin than the front end's
        kNotOpenable,  // its first URL is no http(s) URL with a host
        kTooMany,      // kMaxPendingWindows wait for their first navigation's decision
    };
    // Counts the refusal; the first of each kind is logged. `initiator` is
    // the origin that asked (empty when unknown).
    void refuseNewWindow(NewWindowRefusal why, const QUrl& initiator);
    // New-window requests refused so far.
    int refusedWindows() const { return m_refusedWindows; }
    // New-window pages waiting for their first navigation or its decision,
    // at most; at the bound the oldest one not navigated yet goes, and when
    // every one is navigated the request is refused.
    static constexpr int kMaxPendingWindows = 8;
    int pendingWindows() const;
    // Absolute http(s) with a host.
    static bool isOpenableOutside(const QUrl& url);

    // Hands a URL to the system; QDesktopServices::openUrl by default.
    using UrlOpener = std::function<void(const QUrl&)>;
    // An empty opener puts the default back.
    void setUrlOpener(UrlOpener opener);

    // The page's top-frame navigation filter: true lets the navigation go
    // (a followed http(s) link only to the page's gate, which stops its
    // request and calls decideTopFrameLink).
    bool acceptTopFrameNavigation(const QUrl& url, QWebEnginePage::NavigationType type);
    // A followed top-frame link whose request the gate stopped: opened
    // outside when `initiator` (the origin that followed it) is the front
    // end's, else refused (the first refusal logged).
    void decideTopFrameLink(const QUrl& url, const QUrl& initiator);
    // A frame request for the front end's origin that the page's gate
    // stopped (see above): counted, the first of each kind logged with the
    // origin that asked (empty: an opaque one).
    void refuseFrontEndLoad(bool topFrame, const QUrl& initiator);
    // Top-frame navigations refused so far (links decided included, opened
    // outside or not).
    int refusedNavigations() const { return m_refusedNavigations; }
    // Frames refused the front end's origin so far.
    int refusedFrames() const { return m_refusedFrames; }

    MVNativeBridge* bridge() const { return m_bridge; }

signals:
    void webInvocation(const QString& method, const QVariantList& arguments);
    void loadDone();

private:
    void onInvokeMethodNotify(const QString& method, const QVariantList& arguments);
    // A page of ours on m_profile, with the bridge's channel and its
    // page-side client, becomes the view's page.
    void installPage();

    QWebEngineProfile* m_profile;
    QWebChannel* m_channel;
    MVNativeBridge* m_bridge;
    UrlOpener m_urlOpener;
    int m_refusedNavigations = 0;
    bool m_navigationRefusalLogged = false;
    bool m_foreignLinkRefusalLogged = false;
    bool m_frontEndRefusalLogged = false;
    bool m_frontEndFrameRefusalLogged = false;
    int m_refusedFrames = 0;
    int m_startOvers = 0;
    int m_refusedWindows = 0;
    unsigned m_loggedWindowRefusals = 0;  // a bit per NewWindowRefusal
};

}  // namespace UI
}  // namespace MORVA
