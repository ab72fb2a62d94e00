#include "launcher/uitoolkit/base_ui_loader.h"

#include <QFile>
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
    static BaseUiLoader* loader = new BaseUiLoader(nullptr);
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
