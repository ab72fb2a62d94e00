/*
 * Points Qt's handlers for web addresses at one object, whose slot passes the encoded address to
 * the platform's opener and logs the error text when that fails.
 */
#include "launcher/app/desktop_url_opener.h"

#include <QDesktopServices>

#include <cstring>

#include "launcher/common/mv_logger.h"
#include "platform/process/open_url.h"

namespace MORVA {

namespace {
const char* const kSchemes[] = {"http", "https"};
}

void DesktopUrlOpener::install(DesktopUrlOpener* opener) {
    // Qt finds the slot by this name at run time, so renaming openUrl needs the same change here.
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, opener, "openUrl");
}

void DesktopUrlOpener::uninstall() {
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
}

void DesktopUrlOpener::openUrl(const QUrl& url) {
    const int error = morva::platform::openWithDesktop(url.toString(QUrl::FullyEncoded).toStdString());
    if (error != 0)
        Common::MVLogger(Common::MVLogLevel::Error).Stream()
            << "Could not start the desktop's opener for a web address: " << std::strerror(error);
}

}  // namespace MORVA
