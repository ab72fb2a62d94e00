/*
 * Supplies the process-wide settings and the virtual origin's text and test, and sets up the
 * browser engine once, through its scheme registry and an environment variable.
 */
#include "launcher/mainui/mv_main_ui_settings.h"

#include <QByteArray>
#include <QWebEngineUrlScheme>

namespace MORVA {
namespace UI {

MVMainUISettings& mainUISettings() {
    static MVMainUISettings settings;
    return settings;
}

QString virtualOrigin() {
    return QString::fromLatin1(kVirtualScheme) + QStringLiteral("://") + QString::fromLatin1(kVirtualHost);
}

bool isVirtualOrigin(const QUrl& url) {
    return url.scheme() == QLatin1String(kVirtualScheme) && url.host() == QLatin1String(kVirtualHost) &&
           url.port() == -1;
}

void prepareBrowserEngine() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    QWebEngineUrlScheme scheme(kVirtualScheme);
    // Host syntax gives the scheme's URLs a host but no port, which fits the port test in
    // isVirtualOrigin.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
    // The engine reads its switches from this variable when it starts.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Switches already set are kept: "--no-sandbox" gets a space and ours appended, but a value
    // that mentions this feature stays unchanged.
    if (!flags.contains("SameSiteByDefaultCookies")) {
        if (!flags.isEmpty()) flags += ' ';
        flags += "--disable-features=SameSiteByDefaultCookies,CookiesWithoutSameSiteMustBeSecure";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
}

}  // namespace UI
}  // namespace MORVA
