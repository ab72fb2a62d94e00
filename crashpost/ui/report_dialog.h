#pragma once

// CReportDialog: the modal dialog shown after the crashed process was let
// go. The user confirms sending, may describe what happened, sees the crash
// number and the error module, can open, copy or drag the report files and
// chooses whether the program starts again.
//
// Results of runModal(): kResultOk (the OK button) or kResultClose (the
// window's close, Escape). OK sends CMD4 with the trimmed description when
// the send box is checked, then CMD5 with 1 when CMD4 was attempted, else
// 0. Closing sends only CMD5(0), unless flag 0x20 makes it act as OK; the
// caller restarts the program only for kResultOk with restartChosen().
// The dialog hides itself before it sends, so a slow service never leaves
// a frozen window on screen.
//
// Geometry is kept in dialog units (a quarter of the font's average
// character width across, an eighth of its height down) so it follows the
// font. Child widgets carry object names for the tests: "ok", "send",
// "description", "hash", "details", "detailsArrow", "module", "modulePath",
// "moduleProduct", "moduleCompany", "files", "restart", and the rows'
// labels with "Label" appended.
//
// Threads: the Qt main thread; the uploads run on it too.

#include "crashpost/ui/report_file_list.h"

#include <QDialog>

#include <map>
#include <string>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace crashpost {
class CCrashPostInfo;
class CUploadSession;
}  // namespace crashpost

namespace crashpost::ui {

class CReportDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kResultOk = 1;
    static constexpr int kResultClose = 2;
    // The template's size in dialog units.
    static constexpr int kWidthUnits = 255;

    CReportDialog(CCrashPostInfo& info, CUploadSession& upload, bool restartAllowed,
                  QWidget* parent = nullptr);

    int runModal();
    // After OK: the restart box's state. Before: whether restart is allowed.
    bool restartChosen() const { return m_restartAllowed; }
    bool detailsShown() const { return m_detailsShown; }
    // The client height of the last layout pass, in dialog units.
    int heightUnits() const { return m_heightUnits; }
    // Dialog units to pixels with this dialog's font.
    QRect unitsToPixels(const QRect& units) const;

    static ReportFiles reportFilesOf(CCrashPostInfo& info);

public slots:
    void switchDetails();
    // The window's close and Escape (see above).
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void okAction();
    void layoutControls();
    void place(QWidget* w, int xUnits, int yUnits, int widthUnits, int heightUnits);
    QLabel* greyLabel(const char* name, const std::string& text);
    QLineEdit* readOnlyEdit(const char* name, const std::string& text);
    std::string formatted(const char* key) const;

    CCrashPostInfo& m_info;
    CUploadSession& m_upload;
    std::map<std::string, std::string> m_variables;
    uint32_t m_flags = 0;
    bool m_restartAllowed = false;
    bool m_detailsShown = false;
    bool m_moduleRows = false;
    bool m_productRow = false;
    bool m_companyRow = false;
    bool m_closeEnabled = true;
    bool m_sendHidden = false;
    bool m_firstLayout = true;
    int m_heightUnits = 0;
    int m_baseX = 0;  // pixels of 4 horizontal units
    int m_baseY = 0;  // pixels of 8 vertical units

    QLabel* m_bigIcon = nullptr;
    QLabel* m_tip1 = nullptr;
    QFrame* m_topLine = nullptr;
    QLabel* m_tip2 = nullptr;
    QCheckBox* m_send = nullptr;
    QPlainTextEdit* m_description = nullptr;
    QLabel* m_hashLabel = nullptr;
    QLineEdit* m_hash = nullptr;
    QLabel* m_detailsSwitch = nullptr;
    QLabel* m_detailsArrow = nullptr;
    QLabel* m_moduleLabel = nullptr;
    QLineEdit* m_module = nullptr;
    QLabel* m_pathLabel = nullptr;
    QLineEdit* m_path = nullptr;
    QLabel* m_productLabel = nullptr;
    QLineEdit* m_product = nullptr;
    QLabel* m_companyLabel = nullptr;
    QLineEdit* m_company = nullptr;
    CReportFileList* m_files = nullptr;
    QFrame* m_bottomLine = nullptr;
    QCheckBox* m_restart = nullptr;
    QPushButton* m_ok = nullptr;
};

}  // namespace crashpost::ui
