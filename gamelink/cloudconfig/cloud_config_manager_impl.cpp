/*
 * Pulls configuration documents as text through the web API client and hands them to the objects
 * that interpret them. A global pull updates the shared global configuration, then passes each
 * game_list entry to that game's object; a game pull goes to one game's object alone. Both find
 * game objects through one locked map, and each game object is given the same global
 * configuration.
 */
#include "gamelink/cloudconfig/cloud_config_manager_impl.h"

#include "gamelink/cloudconfig/cloud_config_settings.h"
#include "gamelink/report/report_log.h"
#include "gamelink/webapiclient/web_api_client.h"
#include "outside/configvault/storage.h"

#include <exception>

#define MANAGER_FUNCTION(name) "cg::client::config::CloudConfigManagerImpl::" name

namespace cg {
namespace client {
namespace config {
namespace {

// Starts from the fallback, which therefore stands when there is no storage instance.
std::string setting(const char* key, const char* fallback) {
    std::string value = fallback;
    if (sys::config::IStorage* storage = sys::config::StorageFactory::instance())
        storage->getString(key, &value);
    return value;
}

}  // namespace

// The settings are read once, at construction; the codes are const, so a later change of a setting
// does not reach this manager.
CloudConfigManagerImpl::CloudConfigManagerImpl()
    : CloudConfigManagerImpl(setting(kCloudConfigAccessCodeKey, kCloudConfigAccessCodeDefault),
                             setting(kGameConfigAccessCodeKey, kGameConfigAccessCodeDefault)) {}

CloudConfigManagerImpl::CloudConfigManagerImpl(std::string cloudConfigAccessCode,
                                               std::string gameConfigAccessCode)
    : m_cloudConfigAccessCode(std::move(cloudConfigAccessCode)),
      m_gameConfigAccessCode(std::move(gameConfigAccessCode)) {}

std::shared_ptr<ICloudConfigManager> CloudConfigManager::getInstance() {
    // Initialisation of a local static is thread-safe, so simultaneous first callers get the same
    // manager.
    static const std::shared_ptr<ICloudConfigManager> manager = std::make_shared<CloudConfigManagerImpl>();
    return manager;
}

// A failure is only logged here. Callers notice it by the text: the global pull fails to parse an
// empty one, the game pull tests for it.
std::string CloudConfigManagerImpl::RequestCloudConfig(const char* key, const char* accessCode) {
    std::string value;
    if (!key || !accessCode) return value;
    int error = 0;
    if (!webapi::WebApiClient::getInstance().getCloundConfig(key, accessCode, value, error)) {
        GAMELINK_LOG(REPORT_LOG_ERROR, MANAGER_FUNCTION("RequestCloudConfig"),
                     "failed to acquire the cloud config, error: %d", error);
    }
    return value;
}

bool CloudConfigManagerImpl::pullGlobalGameCloudConfig() {
    std::string text = RequestCloudConfig("game-config-global", m_cloudConfigAccessCode.c_str());
    // Declared outside the try block because the checks and the game loop below still need it.
    web::json::value document;
    try {
        // Widening checks the UTF-8 (it throws on a bad sequence).
        (void)utility::conversions::utf8_to_utf16(text);
        document = web::json::value::parse(utility::conversions::to_string_t(text));
    } catch (const std::exception& e) {
        GAMELINK_LOG(REPORT_LOG_ERROR, MANAGER_FUNCTION("pullGlobalGameCloudConfig"),
                     "failed to parse the config, error:%s", e.what());
        return false;
    }
    if (!document.is_object()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, MANAGER_FUNCTION("pullGlobalGameCloudConfig"),
                     "invalid config data, object expected");
        return false;
    }
    // Applied ahead of the game_list check, so a document without that list still updates the
    // global values and counts as pulled.
    m_global->parse(document);

    const web::json::object& members = document.as_object();
    auto gameList = members.find(_XPLATSTR("game_list"));
    if (gameList == members.end() || !gameList->second.is_object()) {
        GAMELINK_LOG(REPORT_LOG_WARNING, MANAGER_FUNCTION("pullGlobalGameCloudConfig"),
                     "no game_list in the global config");
        return true;
    }
    for (const auto& entry : gameList->second.as_object()) {
        std::string id = utility::conversions::to_utf8string(entry.first);
        // A bad entry is skipped and the rest still apply: {"g1":{},"g3":"hd"} reaches g1 and logs
        // g3.
        if (id.empty() || !entry.second.is_object()) {
            GAMELINK_LOG(REPORT_LOG_ERROR, MANAGER_FUNCTION("pullGlobalGameCloudConfig"),
                         "invalid game config id:%s", id.c_str());
            continue;
        }
        std::shared_ptr<GameCloudConfigImpl> game = getOrCreateGameCloudConfig(id.c_str());
        if (!game) {
            GAMELINK_LOG(REPORT_LOG_ERROR, MANAGER_FUNCTION("pullGlobalGameCloudConfig"),
                         "failed to get or create the game cloud config id:%s", id.c_str());
            continue;
        }
        game->parse(entry.second);
    }
    return true;
}

bool CloudConfigManagerImpl::pullGameSpecifiedConfig(const char* gameId) {
    if (!gameId) return false;
    std::string text =
        RequestCloudConfig((std::string("game-config-") + gameId).c_str(), m_gameConfigAccessCode.c_str());
    // Tested before the game is looked up, so a failed request for an unknown id adds nothing to
    // the map.
    if (text.empty()) return false;
    std::shared_ptr<GameCloudConfigImpl> game = getOrCreateGameCloudConfig(gameId);
    if (!game) return false;
    // Parsing happens outside the map's mutex; a text that does not parse still leaves the game's
    // object in the map.
    return game->parseSpecifiedConfig(text);
}

std::shared_ptr<IGameCloudConfig> CloudConfigManagerImpl::getGameCloudConfig(const char* gameId) {
    return getOrCreateGameCloudConfig(gameId);
}

std::shared_ptr<GameCloudConfigImpl> CloudConfigManagerImpl::getOrCreateGameCloudConfig(const char* gameId) {
    if (!gameId) return nullptr;
    // Held from lookup to store, so two threads asking for the same new id cannot make two
    // objects.
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] inserts an empty pointer for a new id, and an empty slot counts as not yet made.
    std::shared_ptr<GameCloudConfigImpl>& slot = m_games[gameId];
    if (slot) {
        GAMELINK_LOG(REPORT_LOG_DEBUG, MANAGER_FUNCTION("getOrCreateGameCloudConfig"),
                     "found cloud config for game %s", gameId);
        return slot;
    }
    GAMELINK_LOG(REPORT_LOG_DEBUG, MANAGER_FUNCTION("getOrCreateGameCloudConfig"),
                 "create cloud config for game %s", gameId);
    // The game shares ownership of the global configuration, which therefore lives at least as
    // long as any game object handed out.
    slot = std::make_shared<GameCloudConfigImpl>(m_global);
    return slot;
}

}  // namespace config
}  // namespace client
}  // namespace cg
