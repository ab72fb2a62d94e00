// The page URL the main window opens: the page the tags choose, the facts
// in their fixed order, and values that hold the query's own delimiters
// staying one item each.

#include "launcher/mainui/mv_page_url.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QUrlQuery>

#include "launcher/mainui/mv_main_ui_settings.h"

namespace MORVA::UI {
namespace {

// Leaves specialTags empty for the tests to set. deviceType differs from its default of 0, so a
// devType of 2 in the URL shows that the fact was really carried over.
MVPageFacts sampleFacts() {
    MVPageFacts facts;
    facts.appId = QStringLiteral("100200300");
    facts.token = QStringLiteral("tok-1");
    facts.userId = QStringLiteral("u-1");
    facts.sdkVersion = QStringLiteral("1.2.3.4");
    facts.deviceId = QStringLiteral("ABCDEF");
    facts.deviceType = 2;
    facts.clientType = 0;
    facts.clientEnv = 0;
    facts.payChannel = QStringLiteral("pc");
    facts.featureVersion = QStringLiteral("fv");
    facts.gameTags = QStringLiteral("gt");
    facts.gameApiBase = QStringLiteral("http://127.0.0.1:1");
    facts.authApiBase = QStringLiteral("http://127.0.0.1:2");
    return facts;
}

// Returns the keys in URL order with duplicates kept, so a missing, moved or injected item changes
// the joined string.
QStringList keysOf(const QUrl& url) {
    QStringList keys;
    for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) keys << item.first;
    return keys;
}

// Written out by hand rather than taken from the builder: a key added or moved in buildPageUrl
// must be changed here as well.
const QString kKeys = QStringLiteral(
    "lang,appId,token,userid,sdkVer,devId,devType,clientType,clientEnv,payChannel,feVer,gameTags,gameApi,"
    "authApi,specialVer");

TEST(PageUrl, TagsChooseTheSpecialPage) {
    struct Case {
        const char* tags;
        const char* path;
    } cases[] = {{"", "/index.html"}, {"gvhold", "/special.html"}, {"tessa2", "/special.html"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags);
        MVPageFacts facts = sampleFacts();
        facts.specialTags = QString::fromLatin1(c.tags);
        const QUrl url = buildPageUrl(virtualOrigin(), facts);
        // With path and query removed only the origin may remain, which shows that setting them
        // left it intact.
        EXPECT_EQ(url.toString(QUrl::RemoveQuery | QUrl::RemovePath), virtualOrigin());
        EXPECT_EQ(url.path(), QString::fromLatin1(c.path));
        EXPECT_EQ(keysOf(url).join(','), kKeys);
        const QUrlQuery query(url);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("specialVer")), QString::fromLatin1(c.tags));
        // The language comes from a constant and not from the facts, so its expected value is
        // spelled out here.
        EXPECT_EQ(query.queryItemValue(QStringLiteral("lang")), QStringLiteral("zh-CN"));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("devType")), QStringLiteral("2"));
    }
}

// A token or id the service hands out could hold "&", "=", "#" or "+"; none
// may add a key, cut the query or change another value.
TEST(PageUrl, DelimitersInValuesStayInsideTheirItem) {
    // Each piece aims at one mistake: "&token=forged" would add a second token, "#" would start a
    // fragment, "+" could be read as a space, "%41" could turn into "A", and the last character
    // needs several UTF-8 bytes.
    const QString tricky = QStringLiteral("a&token=forged#frag+b c=%41 星");
    MVPageFacts facts = sampleFacts();
    facts.token = tricky;
    facts.userId = tricky;
    facts.specialTags = tricky;
    const QUrl url = buildPageUrl(virtualOrigin(), facts);
    EXPECT_TRUE(url.fragment().isEmpty()) << url.toString().toStdString();
    EXPECT_EQ(keysOf(url).join(','), kKeys) << url.toString(QUrl::FullyEncoded).toStdString();
    const QUrlQuery query(url);
    // Full decoding is needed for the comparison, since the default form leaves some characters,
    // such as an encoded "%", in their escaped form.
    for (const char* key : {"token", "userid", "specialVer"})
        EXPECT_EQ(query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded), tricky) << key;
    // An untouched value that follows both tricky ones in the query, so it shows that they did not
    // spill into their neighbours.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("devId")), QStringLiteral("ABCDEF"));
}

}  // namespace
}  // namespace MORVA::UI
