/*
 * Serves settings from a file loaded once, with defaults that partly depend on the program's build
 * number. Each getter copies the file's string into its own slot, then fills an empty slot with
 * the default.
 */
#include "launcher/base/mv_config_data.h"

#include "launcher/base/mv_directory_manager.h"
#include "launcher/common/mv_version.h"

MV_DEFINE_SINGLETON(MVBASE_API, MORVA::Base::MVConfigData);

namespace MORVA {
namespace Base {

namespace {

int buildNumber() { return Common::MVVersionUtil::appVersion().build; }

// The file's string under `key` into `slot`, unless it is no string.
void refresh(Common::MVConstConfigFile& file, const char* key, std::string& slot) {
    Common::MVVariant value = file.get(key);
    // A value of another type leaves the slot alone; the getter's check for an empty slot then
    // decides on the default.
    if (value.is_string()) slot = value.get<std::string>();
}

}  // namespace

MVConfigData::MVConfigData() : m_file(new Common::MVConstConfigFile), m_featureVersion("0") {
    // Asking for the path also creates the data folder, and ends the process if that fails.
    m_file->load(MVDirectoryManager::cfvaultConfigFilePath());
}

MVConfigData::~MVConfigData() = default;

const std::string& MVConfigData::authApiBase() const {
    refresh(*m_file, "authApiBase", m_authApiBase);
    if (m_authApiBase.empty()) m_authApiBase = kDefaultAuthApiBase;
    return m_authApiBase;
}

const std::string& MVConfigData::gameApiBase() const {
    refresh(*m_file, "gameApiBase", m_gameApiBase);
    if (m_gameApiBase.empty()) m_gameApiBase = kDefaultGameApiBase;
    return m_gameApiBase;
}

const std::string& MVConfigData::gameTags() const {
    refresh(*m_file, "gameTags", m_gameTags);
    if (m_gameTags.empty()) {
        int build = buildNumber();
        // Build 7 matches neither number, so its tags stay empty and are worked out again at the
        // next call.
        if (build == 9999 || build == 3) m_gameTags = "win_release";
    }
    return m_gameTags;
}

const std::string& MVConfigData::payChannel() const {
    refresh(*m_file, "payChannel", m_payChannel);
    // Build 3 gives "norvane"; 9999, unlike for the tags, counts as any other build here.
    if (m_payChannel.empty()) m_payChannel = buildNumber() == 3 ? "norvane" : "windows";
    return m_payChannel;
}

const std::string& MVConfigData::featureVersion() const { return m_featureVersion; }

}  // namespace Base
}  // namespace MORVA
