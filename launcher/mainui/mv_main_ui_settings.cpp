#include "launcher/mainui/mv_main_ui_settings.h"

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

void registerVirtualScheme() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    QWebEngineUrlScheme scheme(kVirtualScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace UI
}  // namespace MORVA
