/*
 * Builds the front end's address from an origin and a set of facts. Values pass through a small
 * wrapper that encodes them before they reach the query, and the finished query is then attached
 * to the origin together with the chosen path.
 */
#include "launcher/mainui/mv_page_url.h"

#include <QUrlQuery>

#include "launcher/mainui/mv_main_ui_settings.h"

namespace MORVA {
namespace UI {

namespace {

// Each value goes in percent-encoded, so a "&", "=", "+" or "#" inside a
// token or an id cannot add or cut query items.
class EncodedQuery {
public:
    void addQueryItem(const QString& key, const QString& value) {
        // Turns "a&b" into "a%26b" and "%41" into "%2541", so the text survives one decoding
        // unchanged. The encoded form is pure ASCII, which is why fromLatin1 loses nothing even
        // for non-Latin values.
        m_query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    const QUrlQuery& query() const { return m_query; }

private:
    QUrlQuery m_query;
};

}  // namespace

QUrl buildPageUrl(const QString& origin, const MVPageFacts& facts) {
    EncodedQuery query;
    query.addQueryItem(QStringLiteral("lang"), QString::fromLatin1(kLocale));
    query.addQueryItem(QStringLiteral("appId"), facts.appId);
    query.addQueryItem(QStringLiteral("token"), facts.token);
    query.addQueryItem(QStringLiteral("userid"), facts.userId);
    query.addQueryItem(QStringLiteral("sdkVer"), facts.sdkVersion);
    query.addQueryItem(QStringLiteral("devId"), facts.deviceId);
    query.addQueryItem(QStringLiteral("devType"), QString::number(facts.deviceType));
    query.addQueryItem(QStringLiteral("clientType"), QString::number(facts.clientType));
    query.addQueryItem(QStringLiteral("clientEnv"), QString::number(facts.clientEnv));
    query.addQueryItem(QStringLiteral("payChannel"), facts.payChannel);
    query.addQueryItem(QStringLiteral("feVer"), facts.featureVersion);
    query.addQueryItem(QStringLiteral("gameTags"), facts.gameTags);
    query.addQueryItem(QStringLiteral("gameApi"), facts.gameApiBase);
    query.addQueryItem(QStringLiteral("authApi"), facts.authApiBase);
    // Added even when empty, like the other facts, so the list of keys stays the same for both
    // pages.
    query.addQueryItem(QStringLiteral("specialVer"), facts.specialTags);
    QUrl url(origin);
    // One non-empty tag string is enough for the special page; its content is not examined here.
    url.setPath(facts.specialTags.isEmpty() ? QStringLiteral("/index.html") : QStringLiteral("/special.html"),
                QUrl::DecodedMode);
    url.setQuery(query.query());
    return url;
}

}  // namespace UI
}  // namespace MORVA
