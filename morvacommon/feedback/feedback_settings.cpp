/*
 * Supplies the feedback code with its settings, its signed request addresses and the facts about
 * user and machine. Settings are fetched from the storage on each call, and signing and address
 * building use that same read. Facts come from an installed function or, without one, from the
 * client core; that function is the only state kept here.
 */
#include "morvacommon/feedback/feedback_settings.h"

#include "gamelink/base/time.h"
#include "gamelink/env/info.h"
#include "gamelink/user/user_internal.h"
#include "gamelink/util/md5.h"
#include "outside/configvault/storage.h"

#include <mutex>

namespace feedback {
namespace {

// An empty stored value counts as missing, so a setting cannot be blanked to override a non-empty
// fallback.
std::string readString(cg::sys::config::IStorage* storage, const char* key, const char* fallback) {
    std::string value;
    if (storage != nullptr) storage->getString(key, &value);
    return value.empty() ? std::string(fallback) : value;
}

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// When a factory returns null its fields keep their defaults: empty texts and net type 0.
FeedbackFacts clientCoreFacts() {
    FeedbackFacts facts;
    // The text getters are virtual: members of the client core's classes are
    // reached through their tables only.
    if (auto* user = cg::client::user_internal::UserInternalFactory::instance()) {
        facts.userId = text(user->getUserId());
    }
    if (auto* info = cg::client::env::InfoFactory::instance()) {
        facts.deviceId = text(info->getDeviceId());
        facts.localIp = text(info->getNetAdapterIp());
        facts.model = text(info->getModel());
        facts.osVersion = text(info->getOsVersion());
        facts.manufacturer = text(info->getManufacturer());
        facts.netType = info->getNetType();
    }
    return facts;
}

std::mutex g_sourceLock;  // guards g_source
std::function<FeedbackFacts()> g_source;

}  // namespace

FeedbackSettings readFeedbackSettings() {
    cg::sys::config::IStorage* storage = cg::sys::config::StorageFactory::instance();
    FeedbackSettings settings;
    settings.apiBase = readString(storage, kApiBaseKey, kApiBaseDefault);
    settings.pageBase = readString(storage, kPageBaseKey, kPageBaseDefault);
    settings.signPrefix = readString(storage, kSignPrefixKey, kSignPrefixDefault);
    settings.signSuffix = readString(storage, kSignSuffixKey, kSignSuffixDefault);
    settings.pagePublicKeyFile = readString(storage, kPagePublicKeyFileKey, "");
    return settings;
}

std::string makeFeedbackSign(const std::string& ts) {
    if (ts.empty()) return std::string();
    FeedbackSettings settings = readFeedbackSettings();
    const std::string signed_text = settings.signPrefix + ts + settings.signSuffix;
    // 32 hex digits and the terminating zero.
    char digest[33] = {0};
    if (md5_buffer(signed_text.data(), static_cast<int>(signed_text.size()), digest, sizeof digest) != 0) {
        return std::string();
    }
    return digest;
}

std::string signedFeedbackUrl(const std::string& path) {
    // Taken once, so that the ts in the address is the one that was signed.
    const std::string ts = std::to_string(time_s());
    return readFeedbackSettings().apiBase + path + "?ts=" + ts + "&sign=" + makeFeedbackSign(ts) +
           "&platform=windows";
}

FeedbackFacts currentFeedbackFacts() {
    std::function<FeedbackFacts()> source;
    {
        // Only the copy is made under the lock; the source runs after its release, so it may
        // itself call setFeedbackFactsSource without deadlock.
        std::lock_guard<std::mutex> hold(g_sourceLock);
        source = g_source;
    }
    return source ? source() : clientCoreFacts();
}

void setFeedbackFactsSource(std::function<FeedbackFacts()> source) {
    std::lock_guard<std::mutex> hold(g_sourceLock);
    g_source = std::move(source);
}

std::string cutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[end] is the first byte dropped, and it exists because the text is longer than maxBytes.
    size_t end = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // sequence that the cut falls into, and drop that sequence whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace feedback
