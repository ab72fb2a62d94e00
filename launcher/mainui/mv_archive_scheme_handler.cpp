/*
 * Answers the browser engine's requests for the front end's virtual origin. requestStarted filters
 * by method and host, then either hands over to serveBridgeNonce or turns the URL path into an
 * entry name, reads it from the archive and replies with the type mimeType picks. The nonce is
 * drawn once in the constructor, so each document served by one handler gets the same value.
 */
#include "launcher/mainui/mv_archive_scheme_handler.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include <utility>

#include "launcher/common/mv_logger.h"
#include "launcher/mainui/mv_main_ui_settings.h"

namespace MORVA {
namespace UI {

namespace {

// Four 64-bit numbers give 16 hex digits each. Padding keeps the length at 64: a value of 0x1f
// becomes "000000000000001f".
QString randomNonce() {
    QString nonce;
    for (int i = 0; i < 4; ++i)
        nonce += QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
    return nonce;
}

}  // namespace

MVArchiveSchemeHandler::MVArchiveSchemeHandler(MVArchive archive, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), m_archive(std::move(archive)), m_bridgeNonce(randomNonce()) {}

QByteArray MVArchiveSchemeHandler::mimeType(const QString& name) {
    struct Type {
        const char* suffix;
        const char* mime;
    };
    static const Type kTypes[] = {
        {".html", "text/html"},   {".htm", "text/html"},         {".js", "application/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},   {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    };
    // Letter case is ignored, so "LOGO.PNG" is image/png; a name with no listed suffix falls
    // through to plain bytes.
    for (const Type& type : kTypes)
        if (name.endsWith(QLatin1String(type.suffix), Qt::CaseInsensitive)) return type.mime;
    return "application/octet-stream";
}

void MVArchiveSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(kVirtualHost)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Tested before the archive, so an entry of the same name can never be served in the nonce's
    // place.
    if (url.path(QUrl::FullyDecoded) == QLatin1String(kBridgeNoncePath)) {
        serveBridgeNonce(job);
        return;
    }
    // Decoding comes before the archive's name check, so "%2e%2e" is seen there as ".." and
    // refused. The query is not part of the path: "/index.html?x=1" reads "index.html".
    QString name = url.path(QUrl::FullyDecoded);
    // Just one slash goes; "//a" leaves "/a", whose empty first segment the archive refuses.
    if (name.startsWith(QLatin1Char('/'))) name.remove(0, 1);
    if (name.isEmpty()) name = QStringLiteral("index.html");
    QByteArray bytes;
    if (!m_archive.readEntry(name.toStdString(), bytes)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The engine reads the buffer after this method returns, so it belongs to the job and is
    // deleted with it.
    auto* buffer = new QBuffer(job);
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(mimeType(name), buffer);
}

void MVArchiveSchemeHandler::serveBridgeNonce(QWebEngineUrlRequestJob* job) {
    // A browser-initiated load has no initiator and is refused as well: only
    // a document of the virtual origin asks for the nonce.
    if (!isVirtualOrigin(job->initiator())) {
        if (!m_nonceRefusalLogged) {
            m_nonceRefusalLogged = true;
            Common::MVLogger(Common::MVLogLevel::Error).Stream()
                << "MVArchiveSchemeHandler: bridge nonce refused to another origin ("
                << job->initiator().scheme().left(16).toStdString() << ")";
        }
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(m_bridgeNonce.toLatin1());
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/plain", buffer);
}

}  // namespace UI
}  // namespace MORVA
