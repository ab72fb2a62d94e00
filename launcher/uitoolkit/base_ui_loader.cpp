#include "launcher/uitoolkit/base_ui_loader.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QWidget>

namespace UiToolkit {

namespace {

const QString& prefix() {
    static const QString kPrefix = QStringLiteral(":ui/");
    return kPrefix;
}

}  // namespace

BaseUiLoader::BaseUiLoader(QObject* parent) : QUiLoader(parent) {}

BaseUiLoader& BaseUiLoader::getInstance() {
    // QUiLoader loads every Designer plug-in under the library paths as it is
    // built (Qt Quick, WebKit, whatever the machine has). Our templates use
    // Qt's own widgets only, so it is built with no paths to look in.
    static BaseUiLoader* loader = [] {
        const QStringList paths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({});
        auto* made = new BaseUiLoader(nullptr);
        QCoreApplication::setLibraryPaths(paths);
        made->clearPluginPaths();
        return made;
    }();
    return *loader;
}

QWidget* BaseUiLoader::loadUiFile(const QString& name) {
    QString path = prefix() + name;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return nullptr;
    return load(&file, nullptr);
}

}  // namespace UiToolkit
