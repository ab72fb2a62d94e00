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
// may navigate anywhere the engine lets them; no URL of an unknown scheme
// is handed to the system from any frame.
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

    // Drops what the profile holds of the signed-in user: every cookie, the
    // visited links and the front end's storage (when the page shows it).
    // The engine finishes it on its own threads, after this returns.
    void clearSignInData();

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
    // Top-frame navigations refused so far (links decided included, opened
    // outside or not).
    int refusedNavigations() const { return m_refusedNavigations; }

    MVNativeBridge* bridge() const { return m_bridge; }

signals:
    void webInvocation(const QString& method, const QVariantList& arguments);
    void loadDone();

private:
    void onInvokeMethodNotify(const QString& method, const QVariantList& arguments);

    QWebEngineProfile* m_profile;
    QWebChannel* m_channel;
    MVNativeBridge* m_bridge;
    UrlOpener m_urlOpener;
    int m_refusedNavigations = 0;
    bool m_navigationRefusalLogged = false;
    bool m_foreignLinkRefusalLogged = false;
    int m_refusedWindows = 0;
    unsigned m_loggedWindowRefusals = 0;  // a bit per NewWindowRefusal
};

}  // namespace UI
}  // namespace MORVA
