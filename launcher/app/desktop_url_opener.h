#pragma once

// The launcher's handler of QDesktopServices::openUrl for web addresses:
// the toolkit's own opener forks the launcher and execs xdg-open with every
// descriptor the browser engine and the libraries left inheritable; this
// one starts it through platform/process/open_url.h with the standard
// streams only. Main thread.

#include <QObject>
#include <QUrl>

namespace MORVA {

class DesktopUrlOpener : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Routes http and https through `opener` until uninstall (or the
    // opener's destruction).
    static void install(DesktopUrlOpener* opener);
    static void uninstall();

public slots:
    void openUrl(const QUrl& url);
};

}  // namespace MORVA
