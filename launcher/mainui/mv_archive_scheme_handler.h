#pragma once

// Serves the virtual origin's requests from the front end's archive: the
// URL path without its leading "/" is the entry name ("/" is "index.html").
// Only GET of the virtual host is answered; a missing or refused entry
// fails as not found.
//
// It also holds the page bridge's nonce (random, made at construction, one
// per profile) and serves it at kBridgeNoncePath, but only to requests whose
// initiator is the virtual origin: the nonce reaches the front end's own
// documents and no other. The scheme is CORS-enabled, so the engine would
// let any origin read the reply; the initiator check is what keeps it from
// them. A refused request fails as denied (logged once).
//
// Runs on the main thread (the engine calls it there).

#include <QString>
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

    // 64 hex digits.
    const QString& bridgeNonce() const { return m_bridgeNonce; }

private:
    void serveBridgeNonce(QWebEngineUrlRequestJob* job);

    MVArchive m_archive;
    QString m_bridgeNonce;
    bool m_nonceRefusalLogged = false;
};

}  // namespace UI
}  // namespace MORVA
