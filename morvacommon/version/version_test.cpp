/*
 * Checks the version record in two ways. The VersionParse tests feed literal descriptions to a
 * fresh Version, while the VersionRecord test goes through readVersionXml to the linked resource
 * and then looks at the client core's values. Only the latter touches process-wide state, so the
 * order in which the tests run does not matter.
 */
#include "morvacommon/version/version.h"

#include "gamelink/base/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives gtest a std::string, which it can compare with a literal and print when a check fails.
std::string s(const QString& text) { return text.toStdString(); }

TEST(VersionParse, DescriptionsGiveTheirFields) {
    struct Case {
        const char* name;
        const char* xml;
        const char* number;
        const char* full;
        uint32_t minor, type, build;
    };
    const Case cases[] = {
        {"all fields",
         "<client><version><name>release</name><major>0</major><minor>11</minor><type>0</type>"
         "<build>5238</build><date>20210602</date><time>200846</time></version></client>",
         "0.11.0.5238", "release 0.11.0.5238", 11, 0, 5238},
        {"no build", "<client><version><name>release</name><minor>11</minor></version></client>", "0.11.0.0",
         "release 0.11.0.0", 11, 0, 0},
        {"texts stand as read", "<client><version><minor>011</minor><type>beta</type></version></client>",
         "0.011.beta.0", "alpha 0.011.beta.0", 11, 0, 0},
        {"later element wins, whole text content",
         "<client><other/><version><build>1</build><name>re<b>le</b>ase</name><build>2</build></version>"
         "</client>",
         "0.0.0.2", "release 0.0.0.2", 0, 0, 2},
        {"an external entity is neither fetched nor expanded",
         "<!DOCTYPE client [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
         "<client><version><name>&e;</name></version></client>",
         "0.0.0.0", " 0.0.0.0", 0, 0, 0},
        {"names are case-sensitive", "<client><version><Build>7</Build></version></client>", "0.0.0.0",
         "alpha 0.0.0.0", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Version version;
        ASSERT_TRUE(version.parse(QByteArray(c.xml)));
        EXPECT_EQ(s(version.getVersionNumber()), c.number);
        EXPECT_EQ(s(version.getFullVersion()), c.full);
        EXPECT_EQ(version.getMinor(), c.minor);
        EXPECT_EQ(version.getType(), c.type);
        EXPECT_EQ(version.getBuild(), c.build);
    }
}

TEST(VersionParse, RejectedDescriptionsLeaveTheDefaults) {
    // The first three fail before there is a document to search. The last two parse well but lack
    // the "client" root or the "version" child.
    const char* const rejected[] = {
        "",
        "not xml at all",
        "<client><version><name>x</name></version>",  // not closed
        "<server><version><name>x</name></version></server>",
        "<client><name>x</name></client>",
    };
    for (const char* xml : rejected) {
        SCOPED_TRACE(xml);
        Version version;
        EXPECT_FALSE(version.parse(QByteArray(xml)));
        EXPECT_EQ(s(version.getName()), "alpha");
        EXPECT_EQ(s(version.getVersionNumber()), "0.0.0.0");
        EXPECT_EQ(s(version.getFullVersion()), "alpha 0.0.0.0");
    }
}

TEST(VersionRecord, ShippedResourceIsPublishedToTheClientCore) {
    // Holds only while nothing in this process has called readVersionXml yet, since publishing
    // cannot be undone.
    EXPECT_STREQ(version_number_get(), "");
    Version* version = readVersionXml();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(s(version->getVersionNumber()), "0.11.0.5238");
    EXPECT_EQ(s(version->getFullVersion()), "release 0.11.0.5238");
    EXPECT_EQ(version->getMajor(), 0u);
    EXPECT_EQ(version->getMinor(), 11u);
    EXPECT_EQ(version->getBuild(), 5238u);
    EXPECT_STREQ(version_number_get(), "0.11.0.5238");
    EXPECT_STREQ(version_name_get(), "release");
    EXPECT_STREQ(version_product_get(), "morvacg client for windows");
    EXPECT_STREQ(version_channel_get(), "0");
    // The same address shows that the second call did not build another record.
    EXPECT_EQ(readVersionXml(), version);
}

}  // namespace
