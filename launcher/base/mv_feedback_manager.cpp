/*
 * Builds the feedback page address and hands it to an opener, by default the system browser.
 * navigateToFeedbackPage passes on whatever feedbackPageUrl returns; that method reads the user
 * data singleton, joins the fields into one text and lets encodeCommonData encrypt it for the
 * query. The address, key and opener are members read at each call, so a setter affects the next
 * navigation.
 */
#include "launcher/base/mv_feedback_manager.h"

#include <exception>
#include <vector>

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_crypto.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_version.h"

MV_DEFINE_SINGLETON(MVBASE_API, MORVA::Base::MVFeedbackManager);

namespace MORVA {
namespace Base {

namespace {

using Common::MVLogger;
using Common::MVLogLevel;

void openInBrowser(const std::string& url) {
    // StrictMode makes Qt reject a malformed address instead of repairing it, so the encoded query
    // is not silently altered.
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(url.c_str()), QUrl::StrictMode));
}

}  // namespace

const char* const MVFeedbackManager::kDefaultPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAqB6/hzurbViMVXxq2w8w\n"
    "aG2iBZT5nO21eGimHpPZ9EubScEzmyxw9vKAY8L7o3QQWOHcZWnVmUEqa6uUkQzA\n"
    "NwTKDCWSw6kkemM/dh2JP3mrdHJn/JZHdqbqbcN5wF+g4+2TjJM7LQrapJ+TjkMu\n"
    "z6PQTqzx8oE5st2yDwiy+pKEsOXWyQJPnRsmlJ7mxJxotlUmi3lEns6sXeSJ4aXs\n"
    "0e3ZEf4KYZZSmDtezHxNpl+IF3BgJ0adGMKAfhliFT/wl8wf8pE00BSmPg0icyNq\n"
    "ED28vYt3FwOJLNq6kfIx2UAq/UcZYAw6+6JnWk7RJWiEhb6YSnWpyJg7kyPNr805\n"
    "/wIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

MVFeedbackManager::MVFeedbackManager()
    : m_pageUrl(kDefaultPageUrl), m_publicKey(kDefaultPublicKey), m_opener(&openInBrowser) {}

void MVFeedbackManager::setPageUrl(const std::string& url) { m_pageUrl = url; }
void MVFeedbackManager::setPublicKey(const std::string& pem) { m_publicKey = pem; }
void MVFeedbackManager::setUrlOpener(UrlOpener opener) {
    // An empty std::function would throw when called, so m_opener is kept callable at all times.
    m_opener = opener ? std::move(opener) : &openInBrowser;
}

std::string MVFeedbackManager::encodeCommonData(const std::string& text) {
    const std::string encoded = Common::MVCrypto::EncodeURL(text);
    // The key's size limit applies to these encoded bytes, not to the original text: "=" already
    // takes three ("%3D"), and a nickname character of three UTF-8 bytes takes nine.
    std::vector<uint8_t> bytes(encoded.begin(), encoded.end());
    return Common::MVCrypto::Base64Encode(Common::MVCrypto::RSAEncrypt(m_publicKey, bytes));
}

std::string MVFeedbackManager::encodeCustomData(const std::string& text) {
    return Common::MVCrypto::EncodeURL(text);
}

std::string MVFeedbackManager::feedbackPageUrl() {
    const MVUserDataManager& user = Common::MVSingletonBase<MVUserDataManager>::getInstance();
    const std::string& userId = user.userId();
    if (userId.empty()) return m_pageUrl;
    const Common::MVDictionary& profile = user.userProfile();
    // The type is checked before get because a nickname of another type would make it throw, and
    // this part runs outside the try below.
    auto nickname = profile.find("nickname");
    const std::string text =
        "userid=" + userId + "&nickname=" +
        (nickname != profile.end() && nickname->is_string() ? nickname->get<std::string>()
                                                            : std::string("unknown")) +
        "&version=" + Common::MVVersionUtil::appVersion().stringValue() +
        "&os=" + Common::MVVersion::GetSystemVersion().stringValue() + "&net=0&parentId=1000";
    std::string data;
    try {
        data = encodeCommonData(text);
    } catch (const std::exception& error) {
        MVLogger(MVLogLevel::Error).Stream() << "MVFeedbackManager: the user data cannot be encrypted ("
                                             << error.what() << "); opening the page without it";
        return m_pageUrl;
    }
    // The query is appended with its own "?", so a page address given to setPageUrl must not
    // already carry a query or fragment.
    return m_pageUrl + "?data=" + Common::MVCrypto::EncodeURL(data) +
           "&custom=" + encodeCustomData(Common::MVDictionary().dump());
}

void MVFeedbackManager::navigateToFeedbackPage() { m_opener(feedbackPageUrl()); }

}  // namespace Base
}  // namespace MORVA
