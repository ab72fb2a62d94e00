/*
 * Drives the feedback helper with a made-up configuration and checks the addresses it would hand
 * to the desktop. The suite setup makes an RSA key pair, gives the helper the public half through
 * a key file, and keeps the private half so the tests can decrypt what was sent. Each test sets
 * facts in the fixture, opens a page or builds an address, and reads the result either from the
 * captured URLs or from the returned string. The helper is one shared instance, so its key and
 * last-game values carry over from one test to the next, while facts, captured URLs and log
 * capture are fresh for each test.
 */
#include "morvacommon/feedback/ovisk_feedback_helper.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "gamelink/base/version.h"
#include "morvacommon/feedback/feedback_settings.h"
#include "morvacommon/feedback/feedback_test_support.h"
#include "outside/corekit/base64.h"
#include "outside/corekit/module_version.h"
#include "tests/support/log_capture.h"

// Receives what the desktop would open (QDesktopServices' handler for
// http and https), so nothing leaves the test.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // QDesktopServices finds this slot by the name "open" given in SetUp, so its name, its QUrl
    // parameter and its place among the slots must stay as they are.
    void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

// Goes into the configuration in the suite setup and is the expected start of each address that
// openFeedbackPage produces.
const char kPageBase[] = "https://feedback.example.test";

// The page operator's side: a key pair made for this run.
class PageKeys {
public:
    // A 2048-bit key gives 256-byte cipher blocks. PKCS #1 v1.5 padding takes at least 11 of them,
    // which leaves the 245 bytes the size test below relies on.
    PageKeys() : m_key(EVP_RSA_gen(2048)) {}
    ~PageKeys() { EVP_PKEY_free(m_key); }
    // Writes only the public half, in the PEM form for public keys. Returns false when the file
    // cannot be created or the key cannot be written.
    bool writePublicPem(const std::string& path) const {
        BIO* bio = BIO_new_file(path.c_str(), "w");
        if (bio == nullptr) return false;
        const bool ok = PEM_write_bio_PUBKEY(bio, m_key) == 1;
        BIO_free(bio);
        return ok;
    }
    // Base64 text -> cipher -> the plain bytes; "<failed>" when it does not decrypt.
    std::string decrypt(const std::string& base64) const {
        // Base64 decodes to fewer bytes than it has characters, so a buffer as long as the text is
        // large enough. cipherLength goes in as the capacity and is used afterwards as the decoded
        // length.
        std::vector<unsigned char> cipher(base64.size());
        unsigned int cipherLength = static_cast<unsigned int>(cipher.size());
        if (corekit::base64_decode(base64.data(), static_cast<unsigned int>(base64.size()), cipher.data(),
                                   &cipherLength) != 0) {
            return "<failed>";
        }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
        // EVP_PKEY_decrypt reads plainLength as the room available and overwrites it with the real
        // length. 512 bytes exceed the 256-byte block of this key, and the resize below cuts off
        // the unused rest.
        std::string plain(512, '\0');
        size_t plainLength = plain.size();
        // The chain stops at the first step that fails. The context is freed after it on both
        // outcomes, and freeing a null context does nothing.
        const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&plain[0]), &plainLength,
                                         cipher.data(), cipherLength) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) return "<failed>";
        plain.resize(plainLength);
        return plain;
    }

private:
    EVP_PKEY* m_key;
};

// Set in SetUpTestSuite before any fixture test runs; the data test decrypts with it.
PageKeys* g_keys = nullptr;

// Turns each %XX into its byte and leaves '+' alone, so a plus sign is not read as a space.
// Encoded text is plain ASCII, which makes toLatin1 lossless here.
std::string percentDecoded(const QString& text) {
    return QByteArray::fromPercentEncoding(text.toLatin1()).toStdString();
}

// The "data" and "custom" values of an opened address, still encoded as sent.
struct PageQuery {
    explicit PageQuery(const QUrl& url) {
        // The query is split while still fully encoded. A '&' inside a value is then %26 and
        // cannot be mistaken for a field separator. The offsets 5 and 7 are the lengths of "data="
        // and "custom=".
        for (const QString& field : url.query(QUrl::FullyEncoded).split('&')) {
            if (field.startsWith("data=")) data = field.mid(5);
            if (field.startsWith("custom=")) custom = field.mid(7);
        }
    }
    QString data;
    QString custom;
};

// The expected partId and ver_type are the third of the four version numbers of the running
// module, read at run time so that the tests hold for any build.
std::string partIdText() {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    corekit::GetCurrentModuleVersionInfo(&a, &b, &c, &d);
    return std::to_string(c);
}

class OviskFeedbackHelperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QGuiApplication keeps references to argc and argv for its whole life, so they are static
        // rather than locals of this function.
        static int argc = 1;
        static char name[] = "ovisk_feedback_helper_test";
        static char* argv[] = {name, nullptr};
        // Must be set before the application object is made, because the platform plugin is chosen
        // at construction. The offscreen plugin needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!qApp) new QGuiApplication(argc, argv);
        g_keys = new PageKeys;
        // The process id keeps test runs at the same time from overwriting each other's key file.
        const std::string keyFile = "/tmp/ovisk_page_key_" + std::to_string(getpid()) + ".pem";
        ASSERT_TRUE(g_keys->writePublicPem(keyFile));
        ASSERT_TRUE(feedback::testing::loadConfig(
            {{"feedback:page_base", kPageBase}, {"feedback:page_public_key_file", keyFile}}));
        // The key is loaded at the first encryption and kept.
        std::string url;
        // This call makes the helper read the key file, so the file can be removed right after it.
        // Without it the first test would look for a file that is gone.
        ASSERT_TRUE(helper()->generateUrl("https://h/p?", url, {{"k", "v"}}, {{"k", "v"}}));
        std::remove(keyFile.c_str());
        // Sets the version the tests expect in both the data and custom fields.
        version_number_set("0.11.0.5238");
    }
    void SetUp() override {
        QDesktopServices::setUrlHandler("http", &m_opened, "open");
        QDesktopServices::setUrlHandler("https", &m_opened, "open");
        // The lambda reads m_facts at each call, so a test may change the facts after SetUp and
        // the next opening sees them. It captures this fixture, which is why TearDown has to clear
        // the source.
        feedback::setFeedbackFactsSource([this] { return m_facts; });
        m_facts.deviceId = "dev0123";
        m_facts.osVersion = "Debian 12";
        m_facts.netType = 2;
    }
    // The handlers and the facts source point into this fixture, which is destroyed after each
    // test while the helper and QDesktopServices live on.
    void TearDown() override {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
        feedback::setFeedbackFactsSource(nullptr);
    }
    static OviskFeedbackHelper* helper() { return OviskFeedbackHelper::instance(); }

    feedback::FeedbackFacts m_facts;
    OpenedUrls m_opened;
    test_support::LogCapture m_log;
};

// The expected texts show the rules for the pairs: keys in sorted order, an empty system version
// left out, and an empty user id replaced by "anonymous-" plus the device id. Net type 2 becomes
// net=0 and 3 becomes net=1.
TEST_F(OviskFeedbackHelperTest, DataDecryptsToTheJoinedPairs) {
    const struct {
        const char* name;
        std::string userId;
        std::string os;
        int netType;
        std::string expected;
    } cases[] = {
        {"anonymous user on a wired network", "", "Debian 12", 2,
         "net=0&os=Debian 12&partId=" + partIdText() + "&userid=anonymous-dev0123&version=0.11.0.5238"},
        {"signed-in user on wireless, no system version", "u-77", "", 3,
         "net=1&partId=" + partIdText() + "&userid=u-77&version=0.11.0.5238"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so the URL of the previous case is dropped before the
        // count is checked.
        m_opened.urls.clear();
        m_facts.userId = c.userId;
        m_facts.osVersion = c.os;
        m_facts.netType = c.netType;
        helper()->openFeedbackPage();
        ASSERT_EQ(m_opened.urls.size(), 1u);
        const QString sent = m_opened.urls[0].toString(QUrl::FullyEncoded);
        EXPECT_TRUE(sent.startsWith(QString(kPageBase) + "/page/feedback/win.html?data="))
            << sent.toStdString();
        const PageQuery query(m_opened.urls[0]);
        // The page percent-decodes the field, then the decrypted text.
        const std::string plain = g_keys->decrypt(percentDecoded(query.data));
        // The joined text was percent-encoded before encryption, so the decrypted bytes need a
        // second decoding: "net%3D0" becomes "net=0".
        EXPECT_EQ(percentDecoded(QString::fromStdString(plain)), c.expected);
    }
}

TEST_F(OviskFeedbackHelperTest, CustomPartSurvivesTheAddress) {
    // Each of these characters means something in a query, in percent-encoding or in JSON, so a
    // missing escape at any layer would change the nickname or break the parse.
    m_facts.nickname = "a&b+c\nd =%";
    m_facts.netType = 3;
    helper()->openFeedbackPage();
    ASSERT_EQ(m_opened.urls.size(), 1u);
    const std::string text = percentDecoded(PageQuery(m_opened.urls[0]).custom);
    json_t* custom = json_loads(text.c_str(), 0, nullptr);
    ASSERT_NE(custom, nullptr) << text;
    std::vector<std::string> keys;
    const char* key;
    json_t* value;
    // The key pointers belong to the JSON object, so they are copied into strings that can be
    // compared as a list.
    json_object_foreach(custom, key, value) { keys.push_back(key); }
    // Sorted keys; the last-game keys are there (empty) before any game.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "deviceid", "last_cgs_ip", "last_game_id", "last_game_start_time", "last_proxy_ip",
                        "last_proxy_port", "net_type", "nickname", "screen_parameters", "ver", "ver_type"}));
    // Captures custom by reference, so after the second page is parsed into the same variable the
    // lambda reads the new object. The key must hold a string, since json_string_value gives null
    // for anything else.
    auto str = [&](const char* k) { return std::string(json_string_value(json_object_get(custom, k))); };
    EXPECT_EQ(str("nickname"), "a&b+c\nd =%");
    EXPECT_EQ(str("net_type"), "wifi");
    EXPECT_EQ(str("deviceid"), "dev0123");
    EXPECT_EQ(str("ver"), "0.11.0.5238");
    EXPECT_EQ(str("ver_type"), partIdText());
    EXPECT_EQ(str("last_game_id"), "");
    // One or more groups such as [1920x1080,100], with nothing between them; the actual screens
    // depend on the platform plugin.
    EXPECT_TRUE(QRegularExpression("^(\\[\\d+x\\d+,\\d+\\])+$")
                    .match(QString::fromStdString(str("screen_parameters")))
                    .hasMatch())
        << str("screen_parameters");
    // The indented form the page reads.
    EXPECT_NE(text.find("\n    \"deviceid\": \"dev0123\""), std::string::npos) << text;
    json_decref(custom);

    // The arguments come back as last_game_id, last_cgs_ip, last_proxy_ip and last_proxy_port, in
    // that order. The start time is not passed in, so only its shape is checked below.
    helper()->setLastGameInfo("1201", "10.0.0.5", "10.0.0.9", "20001");
    helper()->openFeedbackPage();
    ASSERT_EQ(m_opened.urls.size(), 2u);
    custom = json_loads(percentDecoded(PageQuery(m_opened.urls[1]).custom).c_str(), 0, nullptr);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(str("last_game_id"), "1201");
    EXPECT_EQ(str("last_cgs_ip"), "10.0.0.5");
    EXPECT_EQ(str("last_proxy_ip"), "10.0.0.9");
    EXPECT_EQ(str("last_proxy_port"), "20001");
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}$")
                    .match(QString::fromStdString(str("last_game_start_time")))
                    .hasMatch())
        << str("last_game_start_time");
    json_decref(custom);
}

// A page ending in '?' or '&' gets no separator, one that already has a query gets '&', and one
// without a query gets '?'.
TEST_F(OviskFeedbackHelperTest, SeparatorBeforeData) {
    const struct {
        const char* page;
        const char* start;
    } cases[] = {
        {"https://h/page/feedback/win.html?", "https://h/page/feedback/win.html?data="},
        {"https://h/guide?from=dialog", "https://h/guide?from=dialog&data="},
        {"https://h/guide?from=dialog&", "https://h/guide?from=dialog&data="},
        {"https://h/guide", "https://h/guide?data="},
    };
    for (const auto& c : cases) {
        std::string url;
        ASSERT_TRUE(helper()->generateUrl(c.page, url, {{"net", "0"}}, {{"nickname", ""}})) << c.page;
        // rfind with position 0 can match only at the start, so this is a starts-with check.
        EXPECT_EQ(url.rfind(c.start, 0), 0u) << url;
        EXPECT_NE(url.find("&custom="), std::string::npos) << url;
    }
    std::string url;
    // An empty page, an empty data list and an empty custom list are each refused on their own.
    EXPECT_FALSE(helper()->generateUrl("", url, {{"net", "0"}}, {{"nickname", ""}}));
    EXPECT_FALSE(helper()->generateUrl("https://h/p?", url, {}, {{"nickname", ""}}));
    EXPECT_FALSE(helper()->generateUrl("https://h/p?", url, {{"net", "0"}}, {}));
}

// One RSA-2048 block with PKCS #1 v1.5 padding carries at most 245 bytes.
TEST_F(OviskFeedbackHelperTest, DataLargerThanOneBlockOpensNoPage) {
    // "k=" + n characters is encoded as "k%3D" + n characters.
    std::string url;
    // "k%3D" is 4 bytes, so 241 characters make exactly 245 and still fit, while 242 make 246 and
    // do not.
    EXPECT_TRUE(helper()->generateUrl("https://h/p?", url, {{"k", std::string(241, 'x')}}, {{"a", ""}}));
    EXPECT_FALSE(helper()->generateUrl("https://h/p?", url, {{"k", std::string(242, 'x')}}, {{"a", ""}}));
    EXPECT_TRUE(m_log.waitFor("[feedback]generate encrypt data failed."));

    // 300 characters alone exceed the 245-byte limit, so openFeedbackPage gets no address and
    // opens nothing.
    m_facts.osVersion = std::string(300, 'o');
    helper()->openFeedbackPage();
    EXPECT_TRUE(m_opened.urls.empty());
    EXPECT_TRUE(m_log.waitFor("generate url for"));
}

// Schemes compare without regard to case, so HTTP counts as http. Local files, relative paths,
// other schemes and an empty text must open nothing.
TEST_F(OviskFeedbackHelperTest, OnlyWebAddressesAreOpened) {
    const struct {
        const char* page;
        bool opened;
    } cases[] = {
        {"https://h/guide?", true},
        {"HTTP://h/guide", true},
        {"file:///etc/passwd", false},
        {"/guide#top", false},
        {"javascript:alert(1)", false},
        {"mailto:a@b.c", false},
        {"", false},
    };
    for (const auto& c : cases) {
        m_opened.urls.clear();
        helper()->openWebsite(c.page);
        EXPECT_EQ(m_opened.urls.size(), c.opened ? 1u : 0u) << c.page;
    }
}

TEST(OviskMonitorTextTest, ScaleAndMonitorText) {
    // Sizes are multiplied by the scale in percent: 1280x720 at 150 gives 1920x1080, and 1920x1080
    // gives 2880x1620. The positions of the rectangles do not appear in the text.
    EXPECT_EQ(OviskFeedbackHelper::monitorText({QRect(0, 0, 1280, 720), QRect(1280, 0, 1920, 1080)}, 150),
              "[1920x1080,150][2880x1620,150]");
    EXPECT_EQ(OviskFeedbackHelper::monitorText({}, 100), "");
    const struct {
        int physical, logical, scale;
    } cases[] = {{100, 125, 125}, {150, 100, 150}, {125, 125, 125}, {100, 100, 100}, {150, 125, 0}};
    // When one value is 100 the other one is the result, and equal values give that value. 150
    // with 125 differ and neither is 100, so the result is 0.
    for (const auto& c : cases) {
        EXPECT_EQ(OviskFeedbackHelper::displayScale(c.physical, c.logical), c.scale)
            << c.physical << " " << c.logical;
    }
}

}  // namespace

#include "ovisk_feedback_helper_test.moc"
