/*
 * Builds the feedback page's address from the player's details and hands it to the desktop.
 * openWebsite checks the address and gathers the facts and the last game, generateUrl joins the
 * two parts, and encryptData and customJson each make one of them. A failure in any of these steps
 * is logged and nothing is opened. Between calls the object keeps the texts of the last game and
 * the RSA key, which is loaded at first use.
 */
#include "morvacommon/feedback/ovisk_feedback_helper.h"

#include "gamelink/base/time.h"
#include "gamelink/base/version.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/feedback/feedback_settings.h"
#include "outside/corekit/base64.h"
#include "outside/corekit/module_version.h"
#include "outside/corekit/string_convert.h"

#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>

#include <jansson.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The feedback page operator's key (RSA 2048, SubjectPublicKeyInfo), used
// unless the setting feedback:page_public_key_file names another.
const char kPagePublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu+jGL64edCUDTFQZxnm2\n"
    "xnLb2Iog5qNJjGBAORvgW5eLvDh5cFI0tj0VZB6xg2nYhdkGk8zR8SUS13mE7Zdy\n"
    "G9HJEOIwmMgj47GtjsjS/8qzR7NtkvMHwo9SXmUOrb6oHd2HSpfqUz8kLHzd/cU7\n"
    "Zuq9bY+2kBcEFpDlrngMsqEndfUJRAbvo9v9sl8kPZWDne2gIjRpKpGI0UvVKRcq\n"
    "lEaOrm4u3SwEIQsz6AeklOQ6Q9PPURUKVZZZ8fgKTDbsqwQPTvVq+6jvTi8IYupZ\n"
    "hxMeaeyJ2GGu4zaixto2rm8QaCoyKoWzv9nokwB9Cj8IHygduI5tAmS49cs2o0bj\n"
    "kwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// Ends in "?", so generateUrl adds no separator before "data=".
const char kFeedbackPagePath[] = "/page/feedback/win.html?";
// Room for the Base64 text of one cipher block of keys up to 4096 bits.
constexpr unsigned int kEncryptedTextChars = 1024;
// PKCS #1 v1.5 padding takes 11 bytes of every block.
constexpr unsigned int kPkcs1Overhead = 11;
// A key file larger than this is not a PEM public key.
constexpr qint64 kKeyFileMaxBytes = 65536;

// json_dumps returns a malloc'ed text that the caller must release with free, not delete.
struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};

// A configured file that cannot be opened gives an empty key, which makes encryptData fail; it
// does not fall back to the built-in key.
std::string pagePublicKey() {
    const std::string path = feedback::readFeedbackSettings().pagePublicKeyFile;
    if (path.empty()) return kPagePublicKey;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return std::string();
    return file.read(kKeyFileMaxBytes).toStdString();
}

// The host check matters besides the scheme: an http address without a host is refused, and so is
// a plain path, which parses as relative. The scheme is lower-cased first, so "HTTPS" passes.
bool isWebAddress(const std::string& address) {
    const QUrl url(QString::fromUtf8(address.data(), static_cast<int>(address.size())), QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.isRelative() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

std::string partId() {
    unsigned int major = 0, minor = 0, third = 0, fourth = 0;
    corekit::GetCurrentModuleVersionInfo(&major, &minor, &third, &fourth);
    return std::to_string(third);
}

}  // namespace

OviskFeedbackHelper::OviskFeedbackHelper() = default;

OviskFeedbackHelper::~OviskFeedbackHelper() { m_rsa.UnInit(); }

void OviskFeedbackHelper::setLastGameInfo(const std::string& gameId, const std::string& cgsIp,
                                          const std::string& proxyIp, const std::string& proxyPort) {
    m_lastGameId = gameId;
    m_lastCgsIp = cgsIp;
    m_lastProxyIp = proxyIp;
    m_lastProxyPort = proxyPort;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are written as "2024-01".
    const struct tm now = time_tm_local();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d-%02d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    m_lastGameStartTime = stamp;
}

void OviskFeedbackHelper::getLastGameInfo(std::string& gameId, std::string& cgsIp, std::string& proxyIp,
                                          std::string& proxyPort, std::string& startTime) const {
    gameId = m_lastGameId;
    cgsIp = m_lastCgsIp;
    proxyIp = m_lastProxyIp;
    proxyPort = m_lastProxyPort;
    startTime = m_lastGameStartTime;
}

void OviskFeedbackHelper::openFeedbackPage() {
    openWebsite(feedback::readFeedbackSettings().pageBase + kFeedbackPagePath);
}

void OviskFeedbackHelper::openWebsite(const std::string& pageUrl) {
    // The address may come from a dialog description; anything but a web
    // page (a file, a program's own scheme) is not handed to the desktop.
    if (!isWebAddress(pageUrl)) {
        report_log(REPORT_LOG_INFO, __FILE__, "OviskFeedbackHelper::openWebsite", __LINE__,
                   "refused to open %s: not an http or https address", pageUrl.c_str());
        return;
    }
    const feedback::FeedbackFacts facts = feedback::currentFeedbackFacts();
    const std::string version = version_number_get();
    const std::string part = partId();

    // All of this must fit into one RSA block after percent-encoding, 245 bytes for a 2048-bit
    // key. A further field or a long value can push it over, and then the page does not open at
    // all.
    Pairs data;
    // joinQuery leaves out empty values, so without the substitute a player who is not logged in
    // would send no userid.
    data["userid"] = facts.userId.empty() ? "anonymous-" + facts.deviceId : facts.userId;
    data["version"] = version;
    data["os"] = facts.osVersion;
    data["net"] = facts.netType == 3 ? "1" : "0";
    data["partId"] = part;

    // This part is not encrypted and has no block limit, but a value that is not valid UTF-8 makes
    // customJson fail and stops the page from opening.
    Pairs custom;
    custom["nickname"] = facts.nickname;
    // Every type other than 3 is reported as "ethernet", including the default 0 used when the
    // client core gives no facts.
    custom["net_type"] = facts.netType == 3 ? "wifi" : "ethernet";
    custom["deviceid"] = facts.deviceId;
    custom["last_game_id"] = m_lastGameId;
    custom["last_cgs_ip"] = m_lastCgsIp;
    custom["last_proxy_ip"] = m_lastProxyIp;
    custom["last_proxy_port"] = m_lastProxyPort;
    custom["last_game_start_time"] = m_lastGameStartTime;
    custom["ver"] = version;
    custom["ver_type"] = part;
    custom["screen_parameters"] = screenParameters();

    std::string url;
    if (!generateUrl(pageUrl, url, data, custom) || url.empty()) {
        report_log(REPORT_LOG_INFO, __FILE__, "OviskFeedbackHelper::openWebsite", __LINE__,
                   "generate url for %s failed", pageUrl.c_str());
        return;
    }
    // The log line below names the page address, not the generated one, so the player's details
    // stay out of the log.
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::TolerantMode))) {
        report_log(REPORT_LOG_INFO, __FILE__, "OviskFeedbackHelper::openWebsite", __LINE__,
                   "open url %s failed", pageUrl.c_str());
    }
}

// url is written only when both parts have been made; on failure it keeps its old content.
bool OviskFeedbackHelper::generateUrl(const std::string& pageUrl, std::string& url, const Pairs& data,
                                      const Pairs& custom) {
    if (pageUrl.empty()) return false;
    // A 4096-bit key gives a 512-byte cipher, which is 684 Base64 characters without line breaks,
    // so 1024 is enough. size goes in as the capacity and comes back as the text length.
    char encrypted[kEncryptedTextChars + 1] = {0};
    unsigned int size = kEncryptedTextChars;
    if (!encryptData(data, encrypted, size)) {
        report_log(REPORT_LOG_INFO, __FILE__, "OviskFeedbackHelper::generateUrl", __LINE__,
                   "[feedback]generate encrypt data failed.");
        return false;
    }
    std::string json;
    if (!customJson(custom, json) || json.empty()) {
        report_log(REPORT_LOG_INFO, __FILE__, "OviskFeedbackHelper::generateUrl", __LINE__,
                   "[feedback]generate custom data failed.");
        return false;
    }
    // back() needs a non-empty string, which the first check ensures. "p" becomes "p?data=",
    // "p?a=1" becomes "p?a=1&data=" and "p?" becomes "p?data=".
    const char last = pageUrl.back();
    const char* separator = "";
    if (pageUrl.find('?') == std::string::npos) {
        separator = "?";  // without it the data would run into the path
    } else if (last != '&' && last != '?') {
        separator = "&";
    }
    // Base64's "+", "/" and "=" and the JSON's quotes, braces and line
    // breaks would otherwise change the meaning of the query.
    url = pageUrl + separator + "data=" + corekit::UrlEncodeString(std::string(encrypted, size)) +
          "&custom=" + corekit::UrlEncodeString(json);
    return true;
}

std::string OviskFeedbackHelper::joinQuery(const Pairs& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        if (key.empty() || value.empty()) continue;
        // Tests the text built so far rather than the position, so skipped pairs leave no stray
        // "&": a=1, an empty b and c=2 give "a=1&c=2".
        if (!text.empty()) text += '&';
        text += key + "=" + value;
    }
    return text;
}

bool OviskFeedbackHelper::encryptData(const Pairs& pairs, char* out, unsigned int& size) {
    if (out == nullptr || size == 0) return false;
    // Once a key has loaded it stays for the life of the object; a later change of the key file
    // setting is not noticed.
    if (!m_rsaReady) {
        const std::string key = pagePublicKey();
        m_rsaReady = !key.empty() && m_rsa.Init(key.c_str());
        if (!m_rsaReady) return false;
    }
    const std::string text = joinQuery(pairs);
    if (text.empty()) return false;
    // Encoding lengthens the text, as each "=" and "&" grows from one byte to three, so the limit
    // below is checked against the encoded size.
    const std::string encoded = corekit::UrlEncodeString(text);
    const unsigned int keyBytes = m_rsa.KeyBytes();
    // One block holds at most key size - 11 bytes (245 for RSA 2048); more
    // would not encrypt, so it is refused here.
    if (encoded.empty() || keyBytes <= kPkcs1Overhead || encoded.size() > keyBytes - kPkcs1Overhead) {
        report_log(REPORT_LOG_INFO, __FILE__, "OviskFeedbackHelper::encryptData", __LINE__,
                   "data of %zu bytes does not fit one block", encoded.size());
        return false;
    }
    std::vector<unsigned char> cipher(keyBytes + 1, 0);
    unsigned int cipherLength = keyBytes;
    // The public-key operation: only the page operator can read the data.
    if (!m_rsa.PublicEncrypt(reinterpret_cast<const unsigned char*>(encoded.data()),
                             static_cast<unsigned int>(encoded.size()), cipher.data(), cipherLength, false)) {
        return false;
    }
    // Works on a copy so that the caller's size changes only on success.
    unsigned int capacity = size;
    if (corekit::base64_encode(cipher.data(), cipherLength, out, &capacity) != 0 || capacity == 0)
        return false;
    size = capacity;
    return true;
}

bool OviskFeedbackHelper::customJson(const Pairs& pairs, std::string& json) {
    if (pairs.empty()) return false;
    // The deleter drops the object on every early return below.
    std::unique_ptr<json_t, void (*)(json_t*)> object(json_object(), [](json_t* j) { json_decref(j); });
    if (!object) return false;
    for (const auto& [key, value] : pairs) {
        // Null for a value that is not valid UTF-8, which fails the whole part.
        // json_object_set_new takes over the member even when it fails, so nothing has to be
        // released here.
        json_t* member = json_stringn(value.data(), value.size());
        if (member == nullptr || json_object_set_new(object.get(), key.c_str(), member) != 0) return false;
    }
    std::unique_ptr<char, FreeDeleter> text(json_dumps(object.get(), JSON_INDENT(4) | JSON_SORT_KEYS));
    if (!text) return false;
    json = text.get();
    return !json.empty();
}

std::string OviskFeedbackHelper::monitorText(const std::vector<QRect>& monitors, int scale) {
    std::string text;
    for (const QRect& rect : monitors) {
        // Multiplies before dividing, so little is lost: 1280x720 at 150 gives "[1920x1080,150]".
        // A scale of 0 yields "[0x0,0]".
        text += "[" + std::to_string(rect.width() * scale / 100) + "x" +
                std::to_string(rect.height() * scale / 100) + "," + std::to_string(scale) + "]";
    }
    return text;
}

// One scale at 100 means the other carries the whole factor: (100, 150) and (150, 100) both give
// 150. Two different values such as (125, 150) give 0, as neither can be preferred.
int OviskFeedbackHelper::displayScale(int physicalPercent, int logicalPercent) {
    if (physicalPercent == 100) return logicalPercent;
    if (logicalPercent == 100 || logicalPercent == physicalPercent) return physicalPercent;
    return 0;
}

std::string OviskFeedbackHelper::screenParameters() {
    // Screens can be queried only with a GUI application; without one the text is empty, and
    // customJson still writes the member.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return std::string();
    // Computed once per process from the primary screen, as the desktop's
    // scale does not change under a running player.
    static const int scale = [] {
        QScreen* primary = QGuiApplication::primaryScreen();
        // This 0 is kept as well: the static is not computed again if a screen appears later.
        if (primary == nullptr) return 0;
        // Adding 0.5 rounds to the nearest percent instead of truncating. For the logical scale 96
        // dots per inch count as 100 percent, so 144 gives 150.
        const int physical = static_cast<int>(primary->devicePixelRatio() * 100.0 + 0.5);
        const int logical = static_cast<int>(primary->logicalDotsPerInchX() * 100.0 / 96.0 + 0.5);
        return displayScale(physical, logical);
    }();
    std::vector<QRect> monitors;
    // Each monitor has its own size, but all are reported with the primary screen's scale.
    for (QScreen* screen : QGuiApplication::screens()) monitors.push_back(screen->geometry());
    return monitorText(monitors, scale);
}
