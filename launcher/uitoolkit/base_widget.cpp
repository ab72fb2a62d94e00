/*
 * Holds one loaded template in a layout without margins; setupUi loads the new tree before it
 * touches the old one, so the widget is never left empty by a bad name.
 */
#include "launcher/uitoolkit/base_widget.h"

#include <QVBoxLayout>

#include "launcher/uitoolkit/base_ui_loader.h"

namespace UiToolkit {

BaseWidget::BaseWidget(QWidget* parent) : QWidget(parent), m_layout(new QVBoxLayout(this)) {
    m_layout->setContentsMargins(0, 0, 0, 0);
}

void BaseWidget::setupUi(const QString& name) {
    QWidget* loaded = BaseUiLoader::getInstance().loadUiFile(name);
    if (!loaded) return;
    if (m_content) {
        m_layout->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_layout->addWidget(loaded);
    m_content = loaded;
}

}  // namespace UiToolkit
