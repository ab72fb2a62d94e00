/*
 * Builds the crash report dialog, lays it out and turns the user's way of leaving it into uploads.
 * The constructor reads the texts, flags and module data, creates the child widgets and ends with
 * a first layoutControls(), which places or hides them. That pass runs again whenever the details
 * open or close or the send box is toggled, so row visibility depends on member flags, not on
 * earlier calls. OK goes through okAction(), close and Escape through reject(); both send while
 * the dialog is hidden and then call done() with the result that runModal() returns.
 */
#include "crashpost/ui/report_dialog.h"

#include "crashpost/base/tool_logger.h"
#include "crashpost/info/crash_post_info.h"
#include "crashpost/strings/text_formatter.h"
#include "crashpost/strings/ui_strings.h"
#include "crashpost/ui/ui_images.h"
#include "crashpost/upload/upload_session.h"

#include <QCheckBox>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>

namespace crashpost::ui {
namespace {

constexpr char kTag[] = "crashpost";
const QColor kGrey(128, 128, 128);
const QColor kLink(47, 180, 227);

// Vertical places of the rows, in dialog units.
constexpr int kTip1Y = 15, kIconY = 4, kTopLineY = 38, kTip2Y = 43, kSendY = 62, kDescriptionY = 77;
constexpr int kHashRowY = 127, kModuleRowY = 142, kRowStep = 15, kListStep = 47;
// Across: the left margin, the labels' width and where the fields begin.
constexpr int kLeft = 7, kLabelWidth = 38, kFieldX = 46, kRight = 248;

// Adding half the divisor rounds to the nearest whole number for the non-negative values used
// here: 255 units at 7 pixels per 4 units give (1785 + 2) / 4 = 446. A negative value would round
// differently, since integer division truncates toward zero.
int mulDiv(int value, int times, int by) { return (value * times + by / 2) / by; }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Changes one role on a copy of the widget's palette, so its other colours stay as they were.
// Labels draw their text with WindowText.
void setTextColour(QWidget* w, const QColor& colour) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, colour);
    w->setPalette(palette);
}

}  // namespace

// Gathers the paths for the file list. It is static and needs no dialog, only the crash
// information.
ReportFiles CReportDialog::reportFilesOf(CCrashPostInfo& info) {
    ReportFiles files;
    files.reportText = info.reportTextPath();
    files.logList = info.logListPath();
    files.miniDump = info.miniDumpPath();
    files.midDump = info.midDumpPath();
    files.fullDump = info.fullDumpPath();
    files.internalMode = info.internalMode();
    // The crashed program's own log, under the name of its executable.
    QString base = QFileInfo(qs(info.exePath())).completeBaseName();
    // completeBaseName() cuts at the last dot: "game.bin.exe" gives "game.bin" and so
    // "game.bin.tlg". For a name like ".game" it is empty, and the whole file name serves instead.
    if (base.isEmpty()) base = QFileInfo(qs(info.exePath())).fileName();
    const std::string logFolder = toolLogFolder();
    // The log's source and its copy's target are set together or not at all, so one is never
    // filled in without the other. A path without a file name, or an empty folder, leaves both
    // unset.
    if (!base.isEmpty() && !logFolder.empty() && !info.reportFolder().empty()) {
        const std::string name = base.toStdString() + ".tlg";
        files.programLog = logFolder + "/" + name;
        files.programLogCopy = info.reportFolder() + "/" + name;
    }
    return files;
}

// The widgets are created first and placed last, because layoutControls() uses almost all of them
// without a null check.
CReportDialog::CReportDialog(CCrashPostInfo& info, CUploadSession& upload, bool restartAllowed,
                             QWidget* parent)
    : QDialog(parent),
      m_info(info),
      m_upload(upload),
      m_flags(info.flags()),
      m_restartAllowed(restartAllowed) {
    // The font has to be set before it is measured: m_baseX and m_baseY come from it, and each
    // later conversion to pixels depends on them.
    setFont(QFont("MS Shell Dlg", 9));
    const QFontMetrics metrics(font());
    const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The string holds 52 letters, so letters / 26 is twice the average width, and adding 1 before
    // halving rounds it. With 360 pixels: 360 / 26 = 13, (13 + 1) / 2 = 7.
    m_baseX = (letters / 26 + 1) / 2;
    m_baseY = metrics.height();

    // The summary's answer may still be on its way.
    setWindowIcon(windowIcon());
    if (!m_upload.cmd3Done()) Log(kTag, "CMD3 ACK还未返回，设置定时器定时查询返回结果");

    // Texts name the application and the crash.
    m_variables["AppCallName"] = info.appCallName();
    m_variables["CrashSignature"] = info.crashHash;
    setWindowTitle(qs(formatted("PX_APP_TITLE")));

    m_bigIcon = new QLabel(this);
    m_bigIcon->setObjectName("icon");
    m_bigIcon->setAlignment(Qt::AlignCenter);
    m_bigIcon->setPixmap(reportIcon(32));
    m_tip1 = new QLabel(qs(formatted("PX_TIP1")), this);
    m_tip1->setObjectName("tip1");
    m_tip1->setWordWrap(true);
    m_topLine = new QFrame(this);
    m_topLine->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    m_tip2 = new QLabel(qs(formatted("PX_TIP2")), this);
    m_tip2->setObjectName("tip2");
    m_tip2->setWordWrap(true);

    // The send box starts checked; in internal mode it cannot be turned off.
    m_send = new QCheckBox(qs(formatted("PX_SEND")), this);
    m_send->setObjectName("send");
    m_send->setChecked(true);
    // Disabled but still checked, so okAction() sends the report all the same.
    m_send->setEnabled(!info.internalMode());
    m_description = new QPlainTextEdit(this);
    m_description->setObjectName("description");
    m_description->setPlaceholderText(qs(formatted("PX_REASON")));
    QPalette editPalette = m_description->palette();
    editPalette.setColor(QPalette::PlaceholderText, kGrey);
    // Set for all colour groups, including the disabled one, so the field keeps its white base
    // when the send box is cleared.
    editPalette.setColor(QPalette::Base, Qt::white);
    m_description->setPalette(editPalette);
    m_description->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_description->setTabChangesFocus(true);
    // The filter watches for the field losing focus; see eventFilter().
    m_description->installEventFilter(this);
    m_description->setEnabled(m_send->isChecked());
    // Connected only after the box got its initial check. Otherwise setChecked(true) would run
    // layoutControls() while most of the widgets are still null.
    connect(m_send, &QCheckBox::toggled, this, [this](bool checked) {
        m_description->setEnabled(checked);
        layoutControls();
    });

    // A program set up with the extended option keeps the report: the
    // box goes (still checked, so OK sends) and the window cannot be closed.
    const tagCrashPostInfo* block = info.block();
    // Without a block the dialog stays closable. Three things work together here: m_sendHidden
    // makes layoutControls() hide the box, m_closeEnabled makes reject() ignore Escape too, and
    // the window flags remove the close button. CustomizeWindowHint is needed for Qt to drop a
    // default title bar button.
    if (block != nullptr && block->initExOption != 0) {
        m_send->setEnabled(false);
        m_sendHidden = true;
        m_closeEnabled = false;
        setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                       ~Qt::WindowCloseButtonHint);
    }
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    m_hashLabel = greyLabel("hashLabel", formatted("PX_HASH1"));
    m_hash = readOnlyEdit("hash", formatted("PX_HASH2"));
    m_detailsSwitch = new QLabel(qs(formatted("PX_ERROR_INFO")), this);
    m_detailsSwitch->setObjectName("details");
    setTextColour(m_detailsSwitch, kLink);
    m_detailsSwitch->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so both the text and the arrow report mouse releases through
    // eventFilter().
    m_detailsSwitch->installEventFilter(this);
    m_detailsArrow = new QLabel(this);
    m_detailsArrow->setObjectName("detailsArrow");
    m_detailsArrow->setAlignment(Qt::AlignCenter);
    m_detailsArrow->setCursor(Qt::PointingHandCursor);
    m_detailsArrow->installEventFilter(this);

    // The error module's rows; an empty product or company hides its row.
    const ErrorModuleRecord& module = info.errorModule;
    // The widgets are created even when no module is shown, with empty text, so layoutControls()
    // can hide them without null checks.
    m_moduleRows = module.show;
    m_productRow = !module.product.empty();
    m_companyRow = !module.company.empty();
    m_moduleLabel = greyLabel("moduleLabel", formatted("PX_ERROR_MODULE"));
    m_module = readOnlyEdit("module", m_moduleRows ? module.fileName : std::string());
    m_pathLabel = greyLabel("modulePathLabel", formatted("PX_MODULE_PATH"));
    m_path = readOnlyEdit("modulePath", m_moduleRows ? module.path : std::string());
    m_productLabel = greyLabel("moduleProductLabel", formatted("PX_MODULE_PRODUCT"));
    m_product = readOnlyEdit("moduleProduct", m_moduleRows ? module.product : std::string());
    m_companyLabel = greyLabel("moduleCompanyLabel", formatted("PX_MODULE_COMPANY"));
    m_company = readOnlyEdit("moduleCompany", m_moduleRows ? module.company : std::string());

    // The attached files.
    m_files = new CReportFileList(reportFilesOf(info), this);
    m_bottomLine = new QFrame(this);
    m_bottomLine->setFrameStyle(QFrame::HLine | QFrame::Sunken);

    m_restart = new QCheckBox(qs(formatted("PX_RESTART")), this);
    m_restart->setObjectName("restart");
    m_ok = new QPushButton(qs(formatted("PX_OK")), this);
    m_ok->setObjectName("ok");
    m_ok->setDefault(true);
    // The sends are finished, or have failed, before done() hands the result to the caller of
    // runModal().
    connect(m_ok, &QPushButton::clicked, this, [this] {
        okAction();
        done(kResultOk);
    });

    layoutControls();
}

// Loads a fresh formatter with the current variables on each call, so a later change to
// m_variables would not reach texts already on screen.
std::string CReportDialog::formatted(const char* key) const {
    CTextFormatter formatter;
    for (const auto& v : m_variables) formatter.setVariable(v.first, v.second.c_str());
    return formatter.format(UiStrings::instance().Lookup(key));
}

QLabel* CReportDialog::greyLabel(const char* name, const std::string& text) {
    auto* label = new QLabel(qs(text), this);
    label->setObjectName(name);
    setTextColour(label, kGrey);
    return label;
}

QLineEdit* CReportDialog::readOnlyEdit(const char* name, const std::string& text) {
    auto* edit = new QLineEdit(qs(text), this);
    edit->setObjectName(name);
    edit->setReadOnly(true);
    // Setting the text leaves the cursor at its end; moving it back makes a long path show its
    // beginning.
    edit->setCursorPosition(0);
    return edit;
}

// Four horizontal units are m_baseX pixels, eight vertical units m_baseY. With bases 7 and 16, the
// field at x 46, y 127, sized 140 by 12, lands at 81, 254 with 245 by 24 pixels.
QRect CReportDialog::unitsToPixels(const QRect& units) const {
    return QRect(mulDiv(units.x(), m_baseX, 4), mulDiv(units.y(), m_baseY, 8),
                 mulDiv(units.width(), m_baseX, 4), mulDiv(units.height(), m_baseY, 8));
}

// Also shows the widget, which brings back one that an earlier pass hid. Each optional widget
// therefore needs either place() or hide() in every pass.
void CReportDialog::place(QWidget* w, int xUnits, int yUnits, int widthUnits, int heightUnits) {
    w->setGeometry(unitsToPixels(QRect(xUnits, yUnits, widthUnits, heightUnits)));
    w->show();
}

// One full pass over the dialog, safe to repeat. The rows down to the module name have fixed
// places; below them everything follows from c, the first free vertical unit.
void CReportDialog::layoutControls() {
    const int fieldWidth = kRight - kFieldX;
    place(m_tip1, 40, kTip1Y, kRight - 40, 20);
    place(m_bigIcon, kLeft, kIconY, 28, 28);
    place(m_topLine, 0, kTopLineY, kWidthUnits, 1);
    place(m_tip2, kLeft, kTip2Y, kRight - kLeft, 19);
    if (m_sendHidden)
        m_send->hide();
    else
        place(m_send, kLeft, kSendY, kRight - kLeft, 10);
    place(m_description, kLeft, kDescriptionY, kRight - kLeft, 46);
    place(m_hashLabel, kLeft, kHashRowY + 2, kLabelWidth, 10);
    // Wide enough for the 32 digits of the crash number.
    place(m_hash, kFieldX, kHashRowY, 140, 12);
    place(m_detailsArrow, 189, kHashRowY + 1, 10, 10);
    place(m_detailsSwitch, 200, kHashRowY + 2, kRight - 200, 10);
    m_detailsArrow->setPixmap(detailsArrow(m_detailsShown, 8));
    if (m_moduleRows) {
        place(m_moduleLabel, kLeft, kModuleRowY + 2, kLabelWidth, 10);
        place(m_module, kFieldX, kModuleRowY, fieldWidth, 12);
    } else {
        m_moduleLabel->hide();
        m_module->hide();
    }

    // 157 with the module's row, 142 without it.
    int c = m_moduleRows ? kModuleRowY + kRowStep : kModuleRowY;
    // The table's order is the order on screen. Product and company need both the module rows and
    // a text of their own.
    const struct {
        QLabel* label;
        QLineEdit* edit;
        bool shown;
    } rows[] = {{m_pathLabel, m_path, m_moduleRows},
                {m_productLabel, m_product, m_moduleRows && m_productRow},
                {m_companyLabel, m_company, m_moduleRows && m_companyRow}};
    // A skipped row takes no height. With all three rows y runs 157, 172, 187, 202, the list sits
    // at 202 and c becomes 249, for a height of 270 units. Without the company the list moves up
    // to 187 and the height is 255; with the details closed it is 178.
    if (m_detailsShown) {
        int y = c;
        for (const auto& row : rows) {
            if (!row.shown) {
                row.label->hide();
                row.edit->hide();
                continue;
            }
            place(row.label, kLeft, y + 2, kLabelWidth, 10);
            place(row.edit, kFieldX, y, fieldWidth, 12);
            y += kRowStep;
        }
        place(m_files, kLeft, y, kRight - kLeft, kListStep - 3);
        m_bottomLine->hide();
        c = y + kListStep;
    } else {
        for (const auto& row : rows) {
            row.label->hide();
            row.edit->hide();
        }
        m_files->hide();
        place(m_bottomLine, 0, c, kWidthUnits, 1);
    }

    // The user's choice survives a later pass (opening the details).
    if (m_firstLayout) m_restart->setChecked(m_restartAllowed);
    m_firstLayout = false;
    // The flag wins over m_restartAllowed: clearing the box as well as hiding it makes okAction()
    // record that no restart was chosen.
    if ((m_flags & CRASHPOST_FLAG_HIDE_RESTART) != 0) {
        m_restart->setChecked(false);
        m_restart->hide();
    } else {
        place(m_restart, kLeft, c + 5, 150, 12);
    }
    place(m_ok, kRight - 50, c + 4, 50, 14);
    m_heightUnits = c + 21;
    // The fixed size makes the window grow or shrink with the details and keeps the user from
    // resizing it.
    setFixedSize(unitsToPixels(QRect(0, 0, kWidthUnits, m_heightUnits)).size());
}

void CReportDialog::switchDetails() {
    m_detailsShown = !m_detailsShown;
    layoutControls();
}

bool CReportDialog::eventFilter(QObject* watched, QEvent* event) {
    // Returning true ends the click here. The focus case below falls through to the base class
    // instead, so the text field still handles losing focus.
    if ((watched == m_detailsSwitch || watched == m_detailsArrow) &&
        event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        switchDetails();
        return true;
    }
    // A description of blanks is none: the prompt comes back.
    if (watched == m_description && event->type() == QEvent::FocusOut &&
        m_description->toPlainText().trimmed().isEmpty())
        m_description->clear();
    return QDialog::eventFilter(watched, event);
}

int CReportDialog::runModal() { return exec(); }

// Shared by OK and by a close that acts as OK. hide() also tells the loop inside exec() to stop
// once control returns to it, so callers must go on to done() to set the result.
void CReportDialog::okAction() {
    hide();
    // A uin of 0 is passed on as an empty account, not as "0".
    const std::string account = m_info.uin() != 0 ? std::to_string(m_info.uin()) : std::string();
    const std::string description = m_description->toPlainText().trimmed().toStdString();
    m_restartAllowed = m_restart->isChecked();
    bool attempted = false;
    if (m_send->isChecked()) {
        m_upload.SendCMD4(description, account);
        // Set whatever SendCMD4() achieved: CMD5 reports that sending was tried, not that it
        // worked.
        attempted = true;
    }
    m_upload.SendCMD5(attempted ? 1 : 0);
}

void CReportDialog::reject() {
    // Qt calls reject() for the window's close as well, and ignores the close if the dialog is
    // still visible afterwards, so returning is enough to keep it open.
    if (!m_closeEnabled) return;
    if ((m_flags & CRASHPOST_FLAG_CLOSE_IS_OK) != 0) {
        // Sends as OK does; the caller never restarts on a close.
        okAction();
        done(kResultClose);
        return;
    }
    // m_restartAllowed keeps the constructor's value on this path, so a caller has to check the
    // result before it trusts restartChosen().
    hide();
    m_upload.SendCMD5(0);
    done(kResultClose);
}

}  // namespace crashpost::ui
