// The base services in one process: analytics against the fake collector,
// the error texts and their alert under Xvfb, and the feedback page.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/base/mv_error_code_manager.h"
#include "launcher/base/mv_feedback_manager.h"
#include "launcher/base/mv_sdk_manager.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/device_info.h"
#include "launcher/common/mv_crypto.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_version.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/collector/fake_collector.h"

namespace {

using MORVA::Base::MVErrorCodeManager;
using MORVA::Base::MVFeedbackManager;
using MORVA::Base::MVSdkManager;
using MORVA::Base::MVUserDataManager;
using MORVA::Common::MVSingletonBase;

// The feedback service's key pair for the tests.
const char kTestPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvAIBADANBgkqhkiG9w0BAQEFAASCBKYwggSiAgEAAoIBAQCeck5zaIWiSj3Z\n"
    "1Pl16EW7P4MtP72IrbYEg0w6+4J9WcfrVMN2pNnqv3GLlquPlOU7ct6lumKoZiMh\n"
    "MReVnMVc16n5nFE+LSkOeBUtFdGb6DF9eHbhvlXEmIEb9xF05YOaKpmx3S30wb/Y\n"
    "mDlj9LsFA9wcDdSZuKwDPyqaoJb4dybkV4/V1T1hJuVuPr+aTw1lpzAAe6t1Bju1\n"
    "nEmd/bL5gYo7mJaA8KJK2MH9iTivT4/dY8ubsSUDwRB9MXnmWVM0ucY0HJMIrpSb\n"
    "lGMV44rSzePgB/XPQmtbKM5UUs2xAPlbi3Az/KoZX2V6O3lpGH76G86M+7SWyGEX\n"
    "80BcVEOdAgMBAAECggEABTU1xxJ6qqKnj/McLvKvO2Vt8EJjKQH9VKkkdoor7Wb9\n"
    "IfWeMMEK3kMkHjCEhjqLN/jBgNop4iXsm4DuU5nR8ohZJc3sQq+qejdatNRogxLE\n"
    "RlQ7uMBFjT8Y+/G95mUhKKOj+8YMu7nUOTA0WgjMzoWkX1yvWKJ1WZb4KsRtVJB4\n"
    "EiyK2CyvXgi2e8B+sr8st1pDrfV4XIlpgus94yXK5PAHDRZYmGtdeIhGRkfkatIp\n"
    "1N+aPK8Sv+HQqDoTr06iaJSD1WsOrkpnnJIuzEiWhg/+mezo5RI094cqG4zXw8xX\n"
    "yV2U+pjVnzavvQSq653oVh2IpewMVb284lolJv+fgQKBgQDbeoVo14wrHSbrGCPK\n"
    "qrhLy1ayu91Zk+loToddaWAr+OeW40gouJ9yg+HLptHSgCHx9xxNPZnrPpFPqxCm\n"
    "KsR7uQasyY/uLnlpNrij8DD3rF4h9xEBbGIW0+CARyMklc75i7dWobROsgL7nm5O\n"
    "eqKQG7GLs9ow/kGeOEfLNvKgHQKBgQC4z+eFsjY6xnstbv7s565Z6Hn7XWEvnylH\n"
    "ZQ0VCqbkKJyRBIBwn30uj7PoW6sQutmYge7m7Ro8AP89iGMsIHtQa9A03gJqowi5\n"
    "OjKvz3rXDTg6WSHg8pYWdsRuaTeLy15qxDolYAimgeprBdBnUen63oyimiPZuS4Z\n"
    "O6G7Tm3ZgQKBgG4ZbEtHtbz7BsbweSP1uDXtbzSCIWwKUxBMNIOblO76EdMTeONU\n"
    "mkfr+J0cti0OsfibqcrlmAz2ehapDdUNpzsZeku7YURuc+Ff3gf/OdFE2oPXWOSJ\n"
    "5jrlVr2C8hIsRIPSnsoKnFTN38kxlMwxoNMB0XLvagkhwvEH8pvymIvRAoGAfwUN\n"
    "mBsjIIRYFqLp/QNDFrIsXHISoLtgkJxIQIUArWGoMheI+17yl7TWrsWKLkZt1V7A\n"
    "RuEBHeqFgtIhbyun9V8US7GmsYn6Lexs996/C90fHyMxoLy6IRhh64zPS3psGy9g\n"
    "011MtLwn1IS7drea+/xHZl5Qc4zNvTP59ZVy9IECgYB1HR7Zajg/ImvIqm2kaEZu\n"
    "Q7MJcgZLKuWUfLzJmuy6+kePsYYN6OgD6QWaaDyCqc4G6Z8Nayi5dx9hh1vxV54Z\n"
    "x5sSEwGpUNjQg3KREbDrho6Zi7n9ndpmfm0r50awgdcwV5oe2DzMYXXf0mPPLuge\n"
    "aqlN8EdzMZFwYhcSoUU9Ug==\n"
    "-----END PRIVATE KEY-----\n";
const char kTestPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAnnJOc2iFoko92dT5dehF\n"
    "uz+DLT+9iK22BINMOvuCfVnH61TDdqTZ6r9xi5arj5TlO3LepbpiqGYjITEXlZzF\n"
    "XNep+ZxRPi0pDngVLRXRm+gxfXh24b5VxJiBG/cRdOWDmiqZsd0t9MG/2Jg5Y/S7\n"
    "BQPcHA3UmbisAz8qmqCW+Hcm5FeP1dU9YSblbj6/mk8NZacwAHurdQY7tZxJnf2y\n"
    "+YGKO5iWgPCiStjB/Yk4r0+P3WPLm7ElA8EQfTF55llTNLnGNByTCK6Um5RjFeOK\n"
    "0s3j4Af1z0JrWyjOVFLNsQD5W4twM/yqGV9lejt5aRh++hvOjPu0lshhF/NAXFRD\n"
    "nQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// The user's config home and the log folder, for the whole process: the
// managers read their files once.
class LauncherHome : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", m_home.root().c_str(), 1);
        m_home.mkdir("logs");
        MORVA::Common::InitializeLogger(m_home.path("logs"));
    }
    std::string logText() const {
        std::ifstream in(m_home.path("logs/mvbase_test-0.log"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    morva::platform::testing::TempTree m_home;
};
LauncherHome* const g_home =
    static_cast<LauncherHome*>(::testing::AddGlobalTestEnvironment(new LauncherHome));

MVUserDataManager& userData() { return MVSingletonBase<MVUserDataManager>::getInstance(); }

MORVA::Common::MVDictionary profile(const nlohmann::json& nickname) {
    nlohmann::json object = nlohmann::json::object();
    object["nickname"] = nickname;
    return MORVA::Common::MVDictionary(object);
}

std::string suffixOf(const std::string& text, size_t length) {
    return text.size() < length ? text : text.substr(text.size() - length);
}

// The collector puts its own fields first; ours end the parameter text.
bool endsWith(const std::string& text, const std::string& tail) {
    return suffixOf(text, tail.size()) == tail;
}

TEST(MVSdkManager, ReportsItsEventsOnlyWhileStarted) {
    collector_peer::FakeCollector collector;
    ASSERT_TRUE(collector.start());
    MORVA::Base::MVCollectorSettings settings;
    settings.eventHost = "127.0.0.1";
    settings.strategyHost = "127.0.0.1";
    settings.port = std::to_string(collector.port());
    MVSdkManager::setCollectorSettings(settings);
    MVSdkManager& sdk = MVSingletonBase<MVSdkManager>::getInstance();
    userData().openId("");
    userData().userId("");

    sdk.reportEvent("EVENT_BEFORE_INIT", "x=1");
    MORVA::Common::MVVersionUtil::specialTags("gvhold");
    sdk.init();
    sdk.reportLaunchGameEvent(7);
    userData().openId("id&morva_user_id=forged");
    sdk.reportUpdateEvent(-1);
    sdk.uninit();  // returns once the queue has been sent
    sdk.reportEvent("EVENT_AFTER_UNINIT", "x=2");

    const std::string id = MORVA::Common::DeviceInfo::getHardwareId();
    std::vector<std::pair<std::string, std::string>> events;
    for (const collector_peer::CollectedRequest& request : collector.requests())
        for (const lumeta::EventRecord& record : request.records)
            events.emplace_back(record.eventName, record.params);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].first, "kzt_applaunched");
    EXPECT_EQ(events[1].first, "EVENT_LAUNCH_START");
    EXPECT_PRED2(endsWith, events[1].second,
                 "&lumeta_report_version=1&morva_version_number=&morva_device_id=" + id +
                     "&morva_open_id=&morva_user_id=&morva_process=&morva_net_type=&morva_game_id=&"
                     "specialvers=gvhold");
    EXPECT_EQ(events[2].first, "EVENT_COMMON");
    EXPECT_PRED2(endsWith, events[2].second, "&morva_game_id=&morva_event_id=25107&morva_event_code=7");
    EXPECT_EQ(events[3].first, "EVENT_UPDATE");
    EXPECT_NE(events[3].second.find("&morva_open_id=id%26morva_user_id%3Dforged&morva_user_id=&"),
              std::string::npos)
        << events[3].second;
    EXPECT_PRED2(endsWith, events[3].second, "&morva_game_id=&error_code=-1");
    EXPECT_EQ(sdk.clientType(), 0);
    EXPECT_EQ(sdk.clientEnv(), 0);
    EXPECT_EQ(sdk.deviceType(), 2);
    EXPECT_EQ(sdk.deviceId(), id);
    userData().openId("");
}

TEST(MVErrorCodeManager, MessagesComeFromTheLongestMatchingPattern) {
    const MVErrorCodeManager& codes = MVSingletonBase<MVErrorCodeManager>::getInstance();
    struct Case {
        long code;
        long subCode;
        const char* message;
    } cases[] = {
        {20003, 21008, "抱歉，你尚未获得云游戏体验资格"},
        {20003, 99, "登录MORVA失败"},
        {30202, 20, "上局游戏正在云存档中，请稍后再启动"},
        {30202, 0, "游戏发生异常，已退出"},
        {10105, 0, "测速失败，建议更换网络后重试"},
        {301, 0, "启动失败，请检查网络连接"},
        {350, 0, "启动游戏失败"},
        {5, 0, "初始化MORVA失败"},
        {1010, 0, "未定义的错误"},
        {99999, 0, "未定义的错误"},
        {-5, 0, "初始化MORVA失败"},  // -5 / 10 truncates to 0: "0*"
    };
    for (const Case& c : cases) EXPECT_EQ(codes.queryErrorMessage(c.code, c.subCode), c.message) << c.code;
    EXPECT_EQ(codes.formatErrorCode(20003, 21008, 0), "错误码：20003-21008");
    EXPECT_EQ(codes.formatErrorCode(20003, 21008, 4), "错误码：4-20003-21008");
    EXPECT_EQ(codes.formatErrorCode(-1, -2, -3), "错误码：-3--1--2");
}

std::string decryptWithTestKey(const std::vector<uint8_t>& cipher) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kTestPrivateKey, -1), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
    size_t size = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &size, cipher.data(), cipher.size()) != 1)
        return "(cannot decrypt)";
    std::string clear(size, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<uint8_t*>(&clear[0]), &size, cipher.data(),
                         cipher.size()) != 1)
        return "(cannot decrypt)";
    clear.resize(size);
    return clear;
}

class FeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_feedback.setPublicKey(kTestPublicKey);
        m_feedback.setPageUrl("https://feedback.test/page/feedback/win.html");
        m_feedback.setUrlOpener([this](const std::string& url) { m_opened.push_back(url); });
    }
    void TearDown() override {
        m_feedback.setUrlOpener(nullptr);
        userData().userId("");
        userData().userProfile(MORVA::Common::MVDictionary());
    }

    // The text inside "data", or "" when the page opened bare.
    std::string openedData() {
        if (m_opened.size() != 1) return "(opened " + std::to_string(m_opened.size()) + " times)";
        const std::string& url = m_opened[0];
        const std::string page = "https://feedback.test/page/feedback/win.html";
        if (url == page) return std::string();
        const std::string head = page + "?data=";
        const std::string tail = "&custom=%7B%7D";
        if (url.compare(0, head.size(), head) != 0 || suffixOf(url, tail.size()) != tail)
            return "(bad url) " + url;
        const std::string data = url.substr(head.size(), url.size() - head.size() - tail.size());
        if (data.find_first_of("+/=") != std::string::npos) return "(Base64 not encoded) " + data;
        return MORVA::Common::MVCrypto::DecodURL(decryptWithTestKey(
            MORVA::Common::MVCrypto::Base64Decode(MORVA::Common::MVCrypto::DecodURL(data))));
    }

    MVFeedbackManager& m_feedback = MVSingletonBase<MVFeedbackManager>::getInstance();
    std::vector<std::string> m_opened;
};

TEST_F(FeedbackTest, SignedInUserTravelsEncrypted) {
    userData().userId("u&1");
    userData().userProfile(profile("玩家 one+"));
    m_feedback.navigateToFeedbackPage();
    const std::string expected =
        "userid=u&1&nickname=玩家 one+&version=" + MORVA::Common::MVVersionUtil::appVersion().stringValue() +
        "&os=" + MORVA::Common::MVVersion::GetSystemVersion().stringValue() + "&net=0&parentId=1000";
    EXPECT_EQ(openedData(), expected);
}

TEST_F(FeedbackTest, NoNicknameSendsUnknown) {
    userData().userId("u2");
    userData().userProfile(profile(12));
    m_feedback.navigateToFeedbackPage();
    EXPECT_EQ(openedData().rfind("userid=u2&nickname=unknown&version=", 0), 0u);
}

TEST_F(FeedbackTest, BarePageWithoutUserOrWhenTheTextIsTooLong) {
    m_feedback.navigateToFeedbackPage();
    EXPECT_EQ(openedData(), "");
    m_opened.clear();
    userData().userId("u3");
    userData().userProfile(profile(std::string(300, 'n')));
    m_feedback.navigateToFeedbackPage();
    EXPECT_EQ(openedData(), "");
    EXPECT_NE(g_home->logText().find("|ERROR|MVFeedbackManager: the user data cannot be encrypted"),
              std::string::npos);
}

TEST_F(FeedbackTest, ErrorAlertShowsTheTextsAndItsLinkOpensTheFeedbackPage) {
    if (!UiToolkit::testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
    std::string message, code;
    QTimer::singleShot(0, [&] {
        QWidget* alert = nullptr;
        if (!QTest::qWaitFor([&] { return (alert = QApplication::activeModalWidget()) != nullptr; }, 30000))
            return;
        if (!QTest::qWaitForWindowExposed(alert, 30000)) return;
        message = alert->findChild<QLabel*>("message")->text().toStdString();
        code = alert->findChild<QLabel*>("code")->text().toStdString();
        UiToolkit::testing::saveScreenshot(alert, "error_code_alert");
        QMetaObject::invokeMethod(alert->findChild<QLabel*>("feedback"), "linkActivated",
                                  Q_ARG(QString, "feedback"));
        alert->findChild<QPushButton*>("ok")->click();
    });
    const int result =
        MVSingletonBase<MVErrorCodeManager>::getInstance().showErrorCodeAlert(20003, 21008, 4, nullptr);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(message, "抱歉，你尚未获得云游戏体验资格");
    EXPECT_EQ(code, "错误码：4-20003-21008");
    EXPECT_EQ(m_opened, std::vector<std::string>{"https://feedback.test/page/feedback/win.html"});
}

}  // namespace
