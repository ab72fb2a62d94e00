#pragma once

// The main window's browser view: a web engine view on the launcher's
// profile, with the bridge object on a web channel and the page-side script
// in the top frame (see mv_native_bridge.h).
//
//   loadStarted   "main window load started" (INFO)
//   loadFinished  "main window load complete" or "main window load error"
//                 (INFO), then loadDone; the engine's own error page is off
//   page call     webInvocation(method, arguments)
//   new window    the page's window.open or target=_blank: the URL goes to
//                 openExternalUrl instead of a window of ours
//
// openExternalUrl opens only absolute http and https URLs with a host in the
// system's browser; every other URL (file, custom schemes, relative) is
// refused with an ERROR line.
//
// Threads: main thread.

#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QWebEngineView>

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

    void openExternalUrl(const QString& url);
    // Absolute http(s) with a host.
    static bool isOpenableOutside(const QUrl& url);

    MVNativeBridge* bridge() const { return m_bridge; }

signals:
    void webInvocation(const QString& method, const QVariantList& arguments);
    void loadDone();

private:
    void onInvokeMethodNotify(const QString& method, const QVariantList& arguments);

    QWebEngineProfile* m_profile;
    QWebChannel* m_channel;
    MVNativeBridge* m_bridge;
};

}  // namespace UI
}  // namespace MORVA
