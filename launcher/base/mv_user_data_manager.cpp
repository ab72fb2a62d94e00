/*
 * Holds the per-user values over one JSON file object. A setter copies its value into a member and
 * then puts it to the file; a getter asks the file object again, checks the JSON type, refills the
 * member and returns it. The two credentials also pass through ProtectedValue, and writing either
 * one replaces the key and encrypts the other anew. For one pay channel the token skips the file
 * and lives in its member alone.
 */
#include "launcher/base/mv_user_data_manager.h"

#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "launcher/base/mv_config_data.h"
#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/protected_value.h"
#include "launcher/common/mv_logger.h"

MV_DEFINE_SINGLETON(MVBASE_API, MORVA::Base::MVUserDataManager);

namespace MORVA {
namespace Base {

namespace {

using Common::MVDictionary;
using Common::MVLogger;
using Common::MVLogLevel;
using Common::MVVariant;

constexpr const char* kLastLaunchTime = "lastLaunchTime";
constexpr const char* kMorvaToken = "morvaToken";
constexpr const char* kSessionKey = "sesssionKey";  // the stored name, spelled as it always was
constexpr const char* kOpenId = "openId";
constexpr const char* kUserId = "userId";
constexpr const char* kUserProfile = "userProfile";
constexpr const char* kUpdateInfo = "updateInfo";
constexpr const char* kShowFeaturesVers = "lastShowFeaturesVers";
constexpr const char* kKeepRunningInSysTray = "keepRunningInSysTray";
constexpr const char* kShowCreateLinkAlert = "showCreateLinkAlert";
// Each protected key must be listed here: writeProtected carries over only what it finds in this
// list, and a value left out could not be read after the next key change.
constexpr const char* kProtectedKeys[] = {kMorvaToken, kSessionKey};
// The channel whose token never reaches the file.
constexpr const char* kMemoryOnlyTokenChannel = "norvane";

// Asked at every read and write of the token, not remembered, so the answer follows the
// configuration of that moment.
bool tokenInMemoryOnly() {
    return Common::MVSingletonBase<MVConfigData>::getInstance().payChannel() == kMemoryOnlyTokenChannel;
}

}  // namespace

MVUserDataManager::MVUserDataManager() : m_file(new Common::MVConfigFile) {
    m_file->load(MVDirectoryManager::userConfigFilePath(), false);
}

MVUserDataManager::~MVUserDataManager() = default;

// `slot` is the member that belongs to `key`; the returned reference points at it, and it is
// mutable so that const getters can refill it.
const std::string& MVUserDataManager::readString(const char* key, std::string& slot) const {
    MVVariant value = m_file->get(key);
    slot = value.is_string() ? value.get<std::string>() : std::string();
    return slot;
}

// Decrypts with the same key name and key file that writeProtected passes to protect. A refused
// text does not reach the caller; `slot` is returned as unprotect left it.
const std::string& MVUserDataManager::readProtected(const char* key, std::string& slot,
                                                    std::string& lastRefused) const {
    MVVariant value = m_file->get(key);
    std::string stored = value.is_string() ? value.get<std::string>() : std::string();
    if (ProtectedValue::unprotect(key, stored, MVDirectoryManager::userKeyFilePath(), slot)) return slot;
    // Only the last refused text is remembered: reading a bad text A ten times logs once, while A,
    // then B, then A again logs three times. It starts out empty, so a missing value never logs
    // here.
    if (stored != lastRefused) {
        lastRefused = stored;
        MVLogger(MVLogLevel::Error).Stream()
            << "The stored " << key << " is no protected value of this user; it reads as empty";
    }
    return slot;
}

void MVUserDataManager::writeProtected(const char* key, const std::string& value) {
    const std::filesystem::path& keyFile = MVDirectoryManager::userKeyFilePath();
    // Every credential write starts a new key, so the value cleared or
    // replaced here stays unreadable in each older copy of the file (its
    // backup, a damaged file kept aside, a copy put back by hand). The other
    // credential is protected anew under the new key.
    std::vector<std::pair<const char*, std::string>> kept;
    for (const char* other : kProtectedKeys) {
        if (std::strcmp(other, key) == 0) continue;
        MVVariant stored = m_file->get(other);
        std::string clear;
        // The other credential must be decrypted before renewKey, since the old key is gone
        // afterwards. An empty or unreadable one is not carried over and its stored text stays as
        // it is.
        if (stored.is_string() &&
            ProtectedValue::unprotect(other, stored.get<std::string>(), keyFile, clear) && !clear.empty())
            kept.emplace_back(other, std::move(clear));
    }
    // The other credential is rewritten only when the new key is in place. If renewal fails, its
    // stored text still fits the old key and is left untouched.
    if (ProtectedValue::renewKey(keyFile)) {
        for (const auto& other : kept)
            m_file->put(other.first, MVVariant(ProtectedValue::protect(other.first, other.second, keyFile)));
    } else {
        MVLogger(MVLogLevel::Error).Stream()
            << "The " << key << " is stored under the old key; its earlier copies stay readable";
    }
    // Runs in both cases, so the new value is stored even when the key could not be renewed. It
    // comes last, after the choice of key is settled.
    m_file->put(key, MVVariant(ProtectedValue::protect(key, value, keyFile)));
}

int MVUserDataManager::readInteger(const char* key, int32_t& slot) const {
    MVVariant value = m_file->get(key);
    if (value.is_number_integer()) {
        // Out of the int range counts as undecided rather than wrapping.
        if (value.is_number_unsigned()) {
            // Read as unsigned, so a huge number cannot turn negative before the test: 2147483647
            // is kept, 2147483648 gives -1.
            uint64_t number = value.get<uint64_t>();
            slot = number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                       ? static_cast<int32_t>(number)
                       : -1;
        } else {
            int64_t number = value.get<int64_t>();
            // Both ends are tested here because the number can be negative: -2147483648 is kept,
            // -2147483649 gives -1.
            slot =
                number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()
                    ? static_cast<int32_t>(number)
                    : -1;
        }
    } else {
        slot = -1;
    }
    return slot;
}

void MVUserDataManager::lastLaunchTime(const std::string& value) {
    m_lastLaunchTime = value;
    m_file->put(kLastLaunchTime, MVVariant(value));
}

const std::string& MVUserDataManager::morvaToken() const {
    // Leaves before the file is read, so for this channel a token stored there earlier is not
    // returned and does not overwrite the one in memory.
    if (tokenInMemoryOnly()) return m_morvaToken;
    return readProtected(kMorvaToken, m_morvaToken, m_refusedToken);
}

void MVUserDataManager::morvaToken(const std::string& value) {
    // Set before the channel is asked, because for the memory-only channel this member is the only
    // place the token is kept.
    m_morvaToken = value;
    if (!tokenInMemoryOnly()) writeProtected(kMorvaToken, value);
}

const std::string& MVUserDataManager::sessionKey() const {
    // The session key has its own refused text. With one shared between both credentials, two bad
    // values read in turn would log at every read.
    return readProtected(kSessionKey, m_sessionKey, m_refusedSessionKey);
}

void MVUserDataManager::sessionKey(const std::string& value) {
    m_sessionKey = value;
    writeProtected(kSessionKey, value);
}

const std::string& MVUserDataManager::openId() const { return readString(kOpenId, m_openId); }

void MVUserDataManager::openId(const std::string& value) {
    m_openId = value;
    m_file->put(kOpenId, MVVariant(value));
}

const std::string& MVUserDataManager::userId() const { return readString(kUserId, m_userId); }

void MVUserDataManager::userId(const std::string& value) {
    m_userId = value;
    m_file->put(kUserId, MVVariant(value));
}

const MVDictionary& MVUserDataManager::userProfile() const {
    MVVariant value = m_file->get(kUserProfile);
    m_userProfile = value.is_object() ? MVDictionary(value) : MVDictionary();
    return m_userProfile;
}

void MVUserDataManager::userProfile(const MVDictionary& value) {
    m_userProfile = value;
    m_file->put(kUserProfile, value);
}

const MVDictionary& MVUserDataManager::updateInfo() const {
    MVVariant value = m_file->get(kUpdateInfo);
    // A missing or mistyped entry becomes an empty dictionary, so callers can ask for a field with
    // a default without testing first.
    m_updateInfo = value.is_object() ? MVDictionary(value) : MVDictionary();
    return m_updateInfo;
}

void MVUserDataManager::updateInfo(const MVDictionary& value) {
    m_updateInfo = value;
    m_file->put(kUpdateInfo, value);
}

const std::string& MVUserDataManager::showFeaturesVers() const {
    return readString(kShowFeaturesVers, m_showFeaturesVers);
}

void MVUserDataManager::showFeaturesVers(const std::string& value) {
    m_showFeaturesVers = value;
    m_file->put(kShowFeaturesVers, MVVariant(value));
}

// A stored 0 comes back as 0, so callers must compare with -1 to recognise the undecided state,
// not test for zero.
int MVUserDataManager::keepRunningInSysTray() const {
    return readInteger(kKeepRunningInSysTray, m_keepRunningInSysTray);
}

void MVUserDataManager::keepRunningInSysTray(int value) {
    m_keepRunningInSysTray = value;
    // Stored as a signed number so that -1 keeps its sign; any int fits, so readInteger's range
    // test does not refuse a value written here.
    m_file->put(kKeepRunningInSysTray, MVVariant(static_cast<int64_t>(value)));
}

int MVUserDataManager::showCreateLinkAlert() const {
    return readInteger(kShowCreateLinkAlert, m_showCreateLinkAlert);
}

void MVUserDataManager::showCreateLinkAlert(int value) {
    m_showCreateLinkAlert = value;
    m_file->put(kShowCreateLinkAlert, MVVariant(static_cast<int64_t>(value)));
}

}  // namespace Base
}  // namespace MORVA
