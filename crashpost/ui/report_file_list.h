#pragma once

// The report dialog's list of attached files: the report text, the
// log-file list and the mid dump when they exist, and the full dump in
// internal mode. A double click opens a file with the desktop's program for
// it; Ctrl+C puts the selected report files on the clipboard and a drag
// offers the selected ones, both as text/uri-list; the context menu opens,
// copies or shows the folder. The list shows no tool-tips: they are
// swallowed before the list or its items see them.
//
// Threads: the Qt main thread.

#include <QListWidget>
#include <QStringList>

#include <string>

class QMimeData;

namespace crashpost::ui {

// The report's files, full paths.
struct ReportFiles {
    std::string reportText;
    std::string logList;
    std::string miniDump;
    std::string midDump;
    std::string fullDump;
    // The crashed program's own log, and where the first copy puts it.
    std::string programLog;
    std::string programLogCopy;
    bool internalMode = false;
};

class CReportFileList : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kIconPixels = 32;

    explicit CReportFileList(const ReportFiles& files, QWidget* parent = nullptr);

    // The paths of the items, in list order.
    QStringList paths() const;
    // What Ctrl+C puts on the clipboard for the selection: the selected
    // paths that are report files, in the report files' order. The first
    // call of a run copies the program's own log into the report folder.
    QMimeData* copyData();
    // Puts copyData() on the clipboard; true when it held a file.
    bool copySelection();
    // What a drag of the selection offers.
    QMimeData* dragData() const { return mimeData(selectedItems()); }

protected:
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QListWidgetItem*> items) const override;
    Qt::DropActions supportedDropActions() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void addFile(const std::string& path, const QString& iconName);
    void openPath(const QString& path) const;
    QStringList selectedPaths() const;

    ReportFiles m_files;
    bool m_logCopied = false;
};

}  // namespace crashpost::ui
