#pragma once

// The launcher's main window: the front end's page in a browser view, the
// close rules, the one-time desktop-shortcut offer and the hand-off from a
// second launch.
//
// Close rules (closeEvent), unless quitApp started the close:
//   1. the shortcut offer (once per user, never in a special launch, not when
//      the shortcut exists);
//   2. unless quitApp ran meanwhile: the keep-in-tray choice from the user
//      data, asked with the close dialog while undecided (-1); cancelling
//      keeps the window; remember stores the choice; 1 hides to the tray.
// Then, also for quitApp: a running game (state 1) shows its alert and
// keeps the window; otherwise the window closes.
//
// The hand-off: the window listens on the copy-data socket named after its
// title; a message with dwData kActivateCopyDataId brings it to the front,
// other messages are dropped.
//
// The first non-spontaneous show posts kMainWindowLoadDone on the platform
// core once in the window's life.
//
// Main thread only. Dialogs run nested loops, in which tray actions and page
// calls go on.

#include <memory>

#include <QString>
#include <QVariantMap>

#include "launcher/common/mv_variant.h"
#include "launcher/mainui/mv_cef_view.h"
#include "launcher/uitoolkit/base_cef_container_window.h"
#include "platform/copydata/copy_data.h"

class QSocketNotifier;
class QWebEngineProfile;

namespace MORVA {
namespace UI {

constexpr const char* kMainWindowTitle = "MORVA云游戏";
constexpr uint32_t kActivateCopyDataId = 10000;
constexpr const char* kGameRunningText = "游戏《%1》正在运行，请先退出游戏。";
constexpr const char* kShortcutOfferText = "是否在桌面添加MORVA的快捷方式，\n方便后续快速启动？";
// The desktop shortcut's file name in the desktop folder.
constexpr const char* kShortcutFileName = "MORVA.desktop";

// The text of the string member `key` of a JSON object; "" and false when
// `info` is null, no object, or the member is missing or no string.
bool stringMember(const std::shared_ptr<Common::MVVariant>& info, const char* key, QString& text);

class MVMainWindow : public UiToolkit::BaseCefContainerWindow {
    Q_OBJECT

public:
    MVMainWindow(const QString& url, const QString& authApiBase, const QString& gameApiBase,
                 QWebEngineProfile* profile, QWidget* parent);
    ~MVMainWindow() override;

    void quitApp();
    void promptDesktopShortcut();
    bool checkGameRunning();

    // "start" keeps the game information and sets state 1, "finish" drops
    // it and sets state 2; then the page gets "UpdateGameStatus" when the
    // information has a string "game_id" (an ERROR line otherwise).
    void updateGameStatus(const QString& status, const std::shared_ptr<Common::MVVariant>& gameInfo);
    void notifyUserSignOut();
    void refreshMorvaToken(const QString& token);

    MVCefView* browserView() const { return m_view; }
    int gameState() const { return m_gameState; }
    bool firstShown() const { return m_firstShown; }
    static QString desktopShortcutPath();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private slots:
    void onLoadDone() {}

private:
    void readCopyData();

    MVCefView* m_view;
    QString m_url;
    QString m_authApiBase;
    QString m_gameApiBase;
    std::shared_ptr<Common::MVVariant> m_gameInfo;
    int m_gameState = 0;
    bool m_firstShown = false;
    bool m_quitting = false;
    morva::platform::CopyDataReceiver m_copyData;
    QSocketNotifier* m_copyDataNotifier = nullptr;
};

}  // namespace UI
}  // namespace MORVA
