#pragma once

// The offer of a newer version ("MORVA<latest>可供下载，您现在的版本是<running>",
// the release notes and "更新"), or, after showAsLatestVersion, the note
// that the running version is the latest ("完成"). Main thread only.

#include <string>

#include "launcher/uitoolkit/base_dialog.h"

class QLabel;
class QPushButton;

class MVUpdateAlertWindow : public UiToolkit::BaseDialog {
    Q_OBJECT
public:
    MVUpdateAlertWindow(const std::string& latestVersion, const std::string& newFeatures,
                        const std::string& appVersion);

    void showAsLatestVersion();
    // The user pressed "更新" (outside latest-version mode).
    bool accepted() const { return m_accepted; }

public slots:
    void onOkClick();

private:
    bool m_accepted = false;
    bool m_latestVersionMode = false;
    std::string m_latestVersion;
    QLabel* m_message = nullptr;
    QPushButton* m_ok = nullptr;
};
