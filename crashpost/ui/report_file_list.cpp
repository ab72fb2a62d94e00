/*
 * Shows the report files as icons that can be opened, copied as files or dragged out. Each item
 * carries its full path, and opening, copying and dragging all start from it. Dragging hands over
 * the paths of the dragged items directly, while copying goes through copyData(), which first
 * brings the program's log into the report folder and then matches the selection against the known
 * files. Both end in a list of file URLs.
 */
#include "crashpost/ui/report_file_list.h"

#include "crashpost/base/tool_logger.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QStyle>
#include <QUrl>

#include <sys/stat.h>

namespace crashpost::ui {
namespace {

constexpr char kTag[] = "crashpost";
// Holds an item's full path; its visible text is only the file name.
constexpr int kPathRole = Qt::UserRole;

// True only for a regular file, links followed; an empty path or a folder counts as missing.
bool fileExists(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The result has no parent, so whoever receives it must take ownership, as the clipboard and a
// drag do.
QMimeData* uriList(const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

}  // namespace

CReportFileList::CReportFileList(const ReportFiles& files, QWidget* parent)
    : QListWidget(parent), m_files(files) {
    setObjectName("files");
    setViewMode(QListView::IconMode);
    setIconSize(QSize(kIconPixels, kIconPixels));
    // Static movement keeps the icons in place but also switches dragging off in Qt, so
    // setDragEnabled(true) has to come after it.
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setWrapping(true);
    setWordWrap(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setDefaultDropAction(Qt::CopyAction);

    // Icons by extension only, as the desktop shows these kinds of file.
    addFile(m_files.reportText, "file.txt");
    if (fileExists(m_files.logList)) addFile(m_files.logList, "file.txt");
    if (fileExists(m_files.midDump)) addFile(m_files.midDump, "file.dmp");
    if (m_files.internalMode) addFile(m_files.fullDump, "file.dmp");

    connect(this, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { openPath(item->data(kPathRole).toString()); });
    // The pointer rests on the viewport; installed after the scroll area's
    // own filter there, this one runs first.
    installEventFilter(this);
    viewport()->installEventFilter(this);
}

bool CReportFileList::eventFilter(QObject* watched, QEvent* event) {
    // Returning true stops the event, so no tool tip appears; all other events go on to the base
    // class.
    if (event->type() == QEvent::ToolTip && (watched == this || watched == viewport())) return true;
    return QListWidget::eventFilter(watched, event);
}

void CReportFileList::addFile(const std::string& path, const QString& iconName) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(iconName, QMimeDatabase::MatchExtension);
    // Falls back from the type's own theme icon to the generic one, and then to the style's file
    // icon when the theme has neither.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_FileIcon);
    // Passing the list as parent both appends the item and gives the list ownership of it.
    auto* item = new QListWidgetItem(icon, QFileInfo(qs(path)).fileName(), this);
    item->setData(kPathRole, qs(path));
}

QStringList CReportFileList::paths() const {
    QStringList all;
    for (int i = 0; i < count(); ++i) all << item(i)->data(kPathRole).toString();
    return all;
}

// Follows the list's order, not the order of clicking, so the first path is that of the topmost
// selected icon.
QStringList CReportFileList::selectedPaths() const {
    QStringList chosen;
    for (int i = 0; i < count(); ++i)
        if (item(i)->isSelected()) chosen << item(i)->data(kPathRole).toString();
    return chosen;
}

void CReportFileList::openPath(const QString& path) const {
    // A failure is only logged; the user gets no message.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        Log(kTag, "opening a report file failed: %s", path.toUtf8().constData());
}

// Returns null when no selected path is a known one. The caller owns the result.
QMimeData* CReportFileList::copyData() {
    if (!m_logCopied) {
        // Set before the attempt, so the log is copied at most once per list and a failure is not
        // retried. This happens even with nothing selected.
        m_logCopied = true;
        if (fileExists(m_files.programLog) && !m_files.programLogCopy.empty()) {
            // QFile::copy() refuses to overwrite, so an older copy has to go first.
            QFile::remove(qs(m_files.programLogCopy));
            if (!QFile::copy(qs(m_files.programLog), qs(m_files.programLogCopy)))
                Log(kTag, "copying the program's log into the report folder failed");
        }
    }
    const QStringList chosen = selectedPaths();
    QStringList paths;
    // This order decides the order of the result: with both dumps selected, the full dump precedes
    // the mid dump although its icon comes later. Case is ignored, the spelling comes from
    // m_files, and the break adds each entry once at most.
    for (const std::string* known : {&m_files.reportText, &m_files.logList, &m_files.miniDump,
                                     &m_files.fullDump, &m_files.programLogCopy, &m_files.midDump}) {
        if (known->empty()) continue;
        for (const QString& c : chosen) {
            if (c.compare(qs(*known), Qt::CaseInsensitive) == 0) {
                paths << qs(*known);
                break;
            }
        }
    }
    return paths.isEmpty() ? nullptr : uriList(paths);
}

bool CReportFileList::copySelection() {
    QMimeData* data = copyData();
    const bool copied = data != nullptr;
    // The clipboard takes ownership of the data. With nothing to copy, its old content stays.
    if (copied) QApplication::clipboard()->setMimeData(data);
    Log(kTag, "On Copy %d", copied ? 1 : 0);
    return copied;
}

QStringList CReportFileList::mimeTypes() const { return {"text/uri-list"}; }

QMimeData* CReportFileList::mimeData(const QList<QListWidgetItem*> items) const {
    QStringList paths;
    for (const QListWidgetItem* i : items) paths << i->data(kPathRole).toString();
    // A null result keeps Qt from starting a drag.
    return paths.isEmpty() ? nullptr : uriList(paths);
}

// Applies to drags leaving the list too: a target is offered a copy, never a move that could take
// the report's files away.
Qt::DropActions CReportFileList::supportedDropActions() const { return Qt::CopyAction; }

void CReportFileList::keyPressEvent(QKeyEvent* event) {
    // Handled before the base class, whose own copy key would put the current item's text on the
    // clipboard instead of the files.
    if (event->key() == Qt::Key_C && (event->modifiers() & Qt::ControlModifier) != 0) {
        copySelection();
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void CReportFileList::contextMenuEvent(QContextMenuEvent* event) {
    const QStringList chosen = selectedPaths();
    if (chosen.isEmpty()) return;
    QMenu menu(this);
    QAction* open = menu.addAction(tr("打开(&O)"));
    QAction* copy = menu.addAction(tr("复制(&C)"));
    QAction* folder = menu.addAction(tr("打开所在文件夹(&F)"));
    // From the keyboard the menu opens at the list's top left corner.
    const QPoint at =
        event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(0, 0)) : event->globalPos();
    // Blocks until the menu closes and gives null when it is dismissed, which matches none of the
    // branches.
    QAction* chosenAction = menu.exec(at);
    if (chosenAction == open) {
        for (const QString& p : chosen) openPath(p);
    } else if (chosenAction == copy) {
        copySelection();
    } else if (chosenAction == folder) {
        // Opens a single folder, that of the topmost selected file, however many are selected.
        openPath(QFileInfo(chosen.front()).absolutePath());
    }
}

}  // namespace crashpost::ui
