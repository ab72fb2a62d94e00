#pragma once

// Loads the Designer templates compiled into the toolkit's and its users'
// Qt resources, by name under ":ui/" ("panekit/BaseWindow.ui"). One loader a
// process, made on first use and kept until exit. It creates Qt's own
// widget classes only: no Designer plug-in is loaded. GUI thread only.

#include <QString>
#include <QUiLoader>

#include "launcher/uitoolkit/uitoolkit_export.h"

class QWidget;

namespace UiToolkit {

class MVUITOOLKIT_EXPORT BaseUiLoader : public QUiLoader {
    Q_OBJECT
public:
    static BaseUiLoader& getInstance();

    // The widget tree of ":ui/" + `name` (backslashes read as slashes),
    // without a parent; the caller owns it. Null when there is no such file.
    QWidget* loadUiFile(const QString& name);

protected:
    explicit BaseUiLoader(QObject* parent);
};

}  // namespace UiToolkit
