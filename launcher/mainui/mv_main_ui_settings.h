#pragma once

// Fixed values of the main-window plug-in. The archive password and the
// application id must match the packed front end and the service; they are
// settings (a process may change them before the controller is made), with
// the values below as defaults. The password only obfuscates the archive:
// anyone holding the plug-in can read it.

#include <QString>
#include <QUrl>

namespace MORVA {
namespace UI {

// The name under which the page sees the native side.
constexpr const char* kBridgeObjectName = "MVNativeClient";
constexpr const char* kLocale = "zh-CN";
constexpr const char* kBackgroundColor = "#181818";
// The virtual origin the archive is served under: a secure scheme of our
// own, since the browser engine lets no handler take over "https".
constexpr const char* kVirtualScheme = "morvafe";
constexpr const char* kVirtualHost = "frontend";
// Where the virtual origin's scheme handler serves the page bridge's nonce
// (to the virtual origin's own documents only); no archive entry is served
// under it.
constexpr const char* kBridgeNoncePath = "/.bridge/nonce";
constexpr const char* kArchiveFileName = "morvafe.zip";
constexpr const char* kDefaultArchivePassword = "Mv7fe-q";
constexpr const char* kDefaultAppId = "210385947";
// The launch-token cookie.
constexpr const char* kTokenCookieName = "morva_token";

struct MVMainUISettings {
    QString archivePassword = QString::fromLatin1(kDefaultArchivePassword);
    QString appId = QString::fromLatin1(kDefaultAppId);
};

// The process-wide settings; main thread only.
MVMainUISettings& mainUISettings();

// "morvafe://frontend".
QString virtualOrigin();
// Whether `url` (a page URL or a serialized origin) is of the virtual origin.
bool isVirtualOrigin(const QUrl& url);

// Registers the virtual scheme with the browser engine and lets the launch
// token's cookie (set without a SameSite attribute) go with the page's
// requests to the service's hosts, which are another site than the virtual
// origin; must run before the engine's first object. Runs when the plug-in
// is loaded; calling it again does nothing.
void prepareBrowserEngine();

}  // namespace UI
}  // namespace MORVA
