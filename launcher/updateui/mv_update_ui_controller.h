#pragma once

// The update plug-in's controller: the offer, the update run and the
// latest-version note, and the install of a downloaded package.
//
// An update run: a status window, the download (its callbacks post to the
// main thread and do nothing once the run's stop flag is set), the window's
// modal loop, then the stop flag, the download cancelled and the window
// destroyed. Progress reaches the main thread through at most one pending
// task; later values replace the one it will show.
//
// installPackage reads the package once from the run's private folder and
// checks that very copy: its MD5 when the service gave one, and always its
// signature by the maker and the version that signature covers, which must
// be newer than the running launcher and the version the update check
// offered (so an older package the maker once signed is not installed
// again). It then copies the bootstrapper beside the
// launcher into the same folder under a fresh name and starts the copy with
// the package's path. The launcher's event loop ends once it has started.
//
// Threads: the Qt main thread.

#include <memory>
#include <string>

#include "launcher/updateui/mv_update_ui_interface.h"

class MVUpdateAlertWindow;

class MVUpdateUIController : public IMVUpdateUIController,
                             public IMVUpdateStatusDelegate,
                             public std::enable_shared_from_this<MVUpdateUIController> {
public:
    MVUpdateUIController();
    ~MVUpdateUIController() override;

    void showUpdateAlert() override;
    void runUpdate() override;
    void showLatestVersion() override;
    void setDelegate(std::weak_ptr<IMVUpdateUIDelegate> delegate) override {}

    int installPackage() override;

private:
    void runUpdate(bool autoInstall);
    static void showInstallFailedAlert(const std::string& message);

    std::unique_ptr<MVUpdateAlertWindow> m_latestVersionWindow;
};
