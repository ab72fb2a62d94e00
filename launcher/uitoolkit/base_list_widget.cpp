/*
 * Keeps a caller's widget in each row sized to the viewport and the shared row height, and passes
 * keys and the wheel on as signals. Widths are set on insertion and again on each resize, while
 * widget heights are set only by updateItemHeight. The margins are read at those moments, so they
 * should be set before rows are added.
 */
#include "launcher/uitoolkit/base_list_widget.h"

#include <QKeyEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace UiToolkit::DynamicList {

BaseListWidgetItem::BaseListWidgetItem(QWidget*, int width, int height) { setSizeHint(QSize(width, height)); }

BaseListWidget::BaseListWidget(QWidget* parent) : QListWidget(parent) {
    setFrameShape(QFrame::NoFrame);
    setSortingEnabled(false);
    setMouseTracking(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // With no frame and no scroll bars the viewport is as wide as the list, and row widths are
    // taken from it.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAutoScroll(false);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

BaseListWidget::~BaseListWidget() { clear(); }

int BaseListWidget::insertItemAt(int row, QWidget* widget) {
    const int width = viewport()->width();
    // In a 300-pixel viewport with side margins 5 and 7 the widget becomes 300 - 5 - 7 = 288 wide.
    if (widget) widget->setFixedWidth(width - m_margins.left() - m_margins.right());
    auto* item = new BaseListWidgetItem(widget, width, m_itemHeight);
    // The item must be in the list before setItemWidget can attach a widget to it.
    insertItem(row, item);
    if (widget) {
        setItemWidget(item, widget);
        widget->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    }
    return row;
}

bool BaseListWidget::removeItemAt(int row) {
    if (!isVaildIndex(row)) return false;
    QListWidgetItem* item = this->item(row);
    if (QWidget* widget = itemWidget(item)) delete widget;
    removeItemWidget(item);
    // takeItem gives up the list's ownership, so the item has to be deleted here.
    delete takeItem(row);
    return true;
}

QWidget* BaseListWidget::getItemWidget(int row) {
    QListWidgetItem* item = this->item(row);
    return item ? itemWidget(item) : nullptr;
}

bool BaseListWidget::changeCurrentIndex(int row) {
    if (!isVaildIndex(row)) {
        // Clears only the selection; Qt leaves the current row as it was.
        clearSelection();
        return false;
    }
    setCurrentRow(row);
    return true;
}

bool BaseListWidget::changeCurrentItem(QListWidgetItem* item, int& row) {
    if (!item) {
        clearSelection();
        row = -1;
        return false;
    }
    setCurrentItem(item);
    row = this->row(item);
    return true;
}

bool BaseListWidget::hasSelectIndex() { return selectionModel() && selectionModel()->hasSelection(); }

bool BaseListWidget::isVaildIndex(int row) { return 0 <= row && row < count(); }

void BaseListWidget::setItemMargins(const QMargins& margins) { m_margins = margins; }

void BaseListWidget::updateItemHeight(int height) {
    m_itemHeight = height;
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* item = this->item(row);
        QWidget* widget = item ? itemWidget(item) : nullptr;
        if (!widget) continue;
        // Height 50 with margins 4 and 6 gives a 40-pixel widget in a 50-pixel row.
        widget->setFixedHeight(height - m_margins.top() - m_margins.bottom());
        item->setSizeHint(QSize(item->sizeHint().width(), height));
    }
}

// The base handler is not called, which is what stops the scrolling. The event lives only during
// this call, so a slot must use it directly.
void BaseListWidget::wheelEvent(QWheelEvent* event) { emit mouseWheel(event); }

void BaseListWidget::keyPressEvent(QKeyEvent* event) { emit keyPressed(event); }

void BaseListWidget::resizeEvent(QResizeEvent* event) {
    // A scroll area's resize event carries the viewport's size, so no frame or scroll bar has to
    // be taken off.
    const int width = event->size().width() - m_margins.left() - m_margins.right();
    for (int row = 0; row < count(); ++row) {
        if (QWidget* widget = itemWidget(item(row))) widget->setFixedWidth(width);
    }
    QListWidget::resizeEvent(event);
}

}  // namespace UiToolkit::DynamicList
