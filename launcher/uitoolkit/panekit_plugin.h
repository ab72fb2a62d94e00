#pragma once

// The toolkit library is also a Qt Designer custom-widget collection: it
// offers AutoElideLabel in the group "PaneKitCustomWidget". The factories
// live in one library-wide list made when the library is first asked.

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>

class PaneKitPlugin : public QObject, public QDesignerCustomWidgetCollectionInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface")
    Q_INTERFACES(QDesignerCustomWidgetCollectionInterface)
public:
    explicit PaneKitPlugin(QObject* parent = nullptr);
    // A copy of the library-wide list; the factories stay the library's.
    QList<QDesignerCustomWidgetInterface*> customWidgets() const override;
};

template <class T>
class PaneKitWidgetPlugin : public QDesignerCustomWidgetInterface {
public:
    PaneKitWidgetPlugin(const QString& className, bool container)
        : m_container(container), m_name(className) {}

    QString name() const override { return m_name; }
    QString group() const override { return QStringLiteral("PaneKitCustomWidget"); }
    QString toolTip() const override { return QString(); }
    QString whatsThis() const override { return QString(); }
    QString includeFile() const override { return QString(); }
    QIcon icon() const override { return QIcon(); }
    bool isContainer() const override { return m_container; }
    QWidget* createWidget(QWidget* parent) override { return new T(parent); }
    bool isInitialized() const override { return m_initialized; }
    void initialize(QDesignerFormEditorInterface*) override { m_initialized = true; }
    QString codeTemplate() const override { return QString(); }

private:
    bool m_initialized = false;
    bool m_container = false;
    QString m_name;
};
