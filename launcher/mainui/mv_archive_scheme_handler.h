#pragma once

// Serves the virtual origin's requests from the front end's archive: the
// URL path without its leading "/" is the entry name ("/" is "index.html").
// Only GET of the virtual host is answered; a missing or refused entry
// fails as not found. Runs on the main thread (the engine calls it there).

#include <QWebEngineUrlSchemeHandler>

#include "launcher/mainui/mv_archive.h"

namespace MORVA {
namespace UI {

class MVArchiveSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

public:
    MVArchiveSchemeHandler(MVArchive archive, QObject* parent);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // The content type for an entry name, by its extension.
    static QByteArray mimeType(const QString& name);

private:
    MVArchive m_archive;
};

}  // namespace UI
}  // namespace MORVA
