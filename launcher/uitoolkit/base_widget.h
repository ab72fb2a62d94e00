#pragma once

// A plain widget whose whole content is one loaded template, replaceable.
// GUI thread only.

#include <QString>
#include <QWidget>

#include "launcher/uitoolkit/uitoolkit_export.h"

class QVBoxLayout;

namespace UiToolkit {

class MVUITOOLKIT_EXPORT BaseWidget : public QWidget {
    Q_OBJECT
public:
    explicit BaseWidget(QWidget* parent = nullptr);

    // Loads the template `name` (BaseUiLoader) as the content; the previous
    // content leaves the layout and is deleted later. A failed load changes
    // nothing.
    void setupUi(const QString& name);
    QWidget* contentWidget() const { return m_content; }

private:
    QVBoxLayout* m_layout;
    // Owned through the widget tree; null until the first load.
    QWidget* m_content = nullptr;
};

}  // namespace UiToolkit
