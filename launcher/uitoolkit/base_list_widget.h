#pragma once

// A list that shows one caller-made widget per row at a uniform row height,
// and leaves keys and the wheel to its owner: it signals them and neither
// moves the current row nor scrolls by itself. GUI thread only.

#include <QListWidget>
#include <QListWidgetItem>
#include <QMargins>

#include "launcher/uitoolkit/uitoolkit_export.h"

class QKeyEvent;
class QWheelEvent;

namespace UiToolkit::DynamicList {

class MVUITOOLKIT_EXPORT BaseListWidgetItem : public QListWidgetItem {
public:
    // Not yet in a list, with the size hint (width, height); `widget` names
    // the widget its row will show and is not kept.
    BaseListWidgetItem(QWidget* widget, int width, int height);
    BaseListWidgetItem(const BaseListWidgetItem& other) = default;
    BaseListWidgetItem& operator=(const BaseListWidgetItem& other) = default;
};

class MVUITOOLKIT_EXPORT BaseListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit BaseListWidget(QWidget* parent = nullptr);
    ~BaseListWidget() override;

    // Shows `widget` in a new row at `row`, as wide as the viewport less the
    // left and right margins; returns `row`, or -1 when no row was made.
    int insertItemAt(int row, QWidget* widget);
    // Deletes the row and its widget; false when `row` is out of range.
    bool removeItemAt(int row);
    QWidget* getItemWidget(int row);
    // Out of range clears the selection and gives false.
    bool changeCurrentIndex(int row);
    // Null clears the selection, sets `row` to -1 and gives false.
    bool changeCurrentItem(QListWidgetItem* item, int& row);
    bool hasSelectIndex();
    bool isVaildIndex(int row);
    // Subtracted from the row's width and height given to each row's widget;
    // rows already in the list keep theirs.
    void setItemMargins(const QMargins& margins);
    // Every row and its widget take the new height.
    void updateItemHeight(int height);

signals:
    void mouseWheel(QWheelEvent* event);
    void keyPressed(QKeyEvent* event);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QMargins m_margins;
    int m_itemHeight = 0;
};

}  // namespace UiToolkit::DynamicList
