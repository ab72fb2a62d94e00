/*
 * Builds the lists of resolutions and frame rates offered for one game and keeps the stored
 * preferences inside them. Construction prepares the card's modes and then runs refresh(), which
 * fetches the two configurations, rebuilds both lists from the cloud side and finally corrects the
 * local side. The other calls copy a list or pass through local() to the game's stored settings,
 * so the controller holds no setting values of its own.
 */
#include "gamelink/gamesettings/game_settings_controller_impl.h"

#include "gamelink/gamesettings/resolution_lists.h"
#include "outside/corekit/resolution.h"

#include <algorithm>
#include <functional>

namespace cg {
namespace client {

// Order and repeats carry over unchanged; an empty result makes the merge fall back to its
// built-in resolutions.
std::vector<Resolution> graphicCardModes() {
    std::vector<corekit::resolution::ResolutionSize> sizes;
    bool answered = false;
    corekit::resolution::getGraphicCardSupportedResolutionsList(sizes, answered);
    std::vector<Resolution> modes;
    modes.reserve(sizes.size());
    for (const auto& size : sizes) modes.push_back(Resolution{size.width, size.height});
    return modes;
}

std::vector<Resolution> getGraphicCardSupportedResolutions() {
    return supportedResolutionsOf(graphicCardModes());
}

GameSettingsControllerImpl::GameSettingsControllerImpl(std::string gameId,
                                                       std::shared_ptr<config::ICloudConfigManager> cloud,
                                                       std::shared_ptr<config::ILocalConfigManager> local,
                                                       const DisplayModeProvider& displayModes)
    : m_gameId(std::move(gameId)), m_cloudManager(std::move(cloud)), m_localManager(std::move(local)) {
    // An empty provider counts as a card without modes. Only neighbouring repeats go before the
    // sort: 1920x1080, 1920x1080, 1280x720, 1920x1080 becomes 1920x1080, 1280x720, 1920x1080, and
    // sorting puts the two equal modes side by side, so this list may still hold repeats.
    m_cardModes = supportedResolutionsOf(displayModes ? displayModes() : std::vector<Resolution>());
    std::sort(m_cardModes.begin(), m_cardModes.end(), std::greater<Resolution>());
    // Must come after the sort, since refresh() merges m_cardModes into the offered list.
    refresh();
}

// The returned copy keeps the settings object alive for the caller even if refresh() replaces the
// member meanwhile. Empty when there is no manager or it gave no configuration.
std::shared_ptr<config::IGameLocalConfig> GameSettingsControllerImpl::local() {
    std::lock_guard<std::mutex> lock(m_refMutex);
    return m_localConfig;
}

std::shared_ptr<config::IGameCloudConfig> GameSettingsControllerImpl::cloud() {
    std::lock_guard<std::mutex> lock(m_refMutex);
    return m_cloudConfig;
}

void GameSettingsControllerImpl::refresh() {
    auto cloudConfig = m_cloudManager ? m_cloudManager->getGameCloudConfig(m_gameId.c_str()) : nullptr;
    auto localConfig = m_localManager ? m_localManager->getGameLocalConfig(m_gameId.c_str()) : nullptr;
    {
        // The block ends before the lists are generated because they call cloud(), which locks
        // this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_refMutex);
        m_cloudConfig = cloudConfig;
        m_localConfig = localConfig;
    }
    generateResolutionList();
    generateFramerateList();
    if (!localConfig) return;

    std::vector<Resolution> resolutions = getResolutionList();
    Resolution preferred = localConfig->getPreferredResolution();
    // A preference still offered is kept even when it is no longer the first entry. With 1920x1080
    // and 1600x900 offered, a stored 3840x2160 becomes 1920x1080 while 1600x900 stays.
    if (std::find(resolutions.begin(), resolutions.end(), preferred) == resolutions.end())
        localConfig->setPreferredResolution(resolutions.empty() ? Resolution{1920, 1080}
                                                                : resolutions.front());

    std::vector<uint32_t> framerates = getFramerateList();
    uint32_t fps = localConfig->getPreferredFrameRate();
    // An empty list leaves the stored rate alone, as there is no first entry to take. With 60 and
    // 30 offered, 45 becomes 60.
    if (!framerates.empty() && std::find(framerates.begin(), framerates.end(), fps) == framerates.end())
        localConfig->setPreferredFrameRate(framerates.front());
}

void GameSettingsControllerImpl::generateResolutionList() {
    std::vector<Resolution> cloudList;
    if (auto cloudConfig = cloud()) cloudList = cloudConfig->getResolutionList();
    // The merge runs before the lock is taken, so readers wait only for the move. m_cardModes
    // needs no lock because it does not change after construction.
    std::vector<Resolution> list = offeredResolutions(m_cardModes, std::move(cloudList));
    std::lock_guard<std::mutex> lock(m_resolutionMutex);
    m_resolutionList = std::move(list);
}

void GameSettingsControllerImpl::generateFramerateList() {
    std::vector<uint32_t> cloudList;
    if (auto cloudConfig = cloud()) cloudList = cloudConfig->getFramerateList();
    std::vector<uint32_t> list = offeredFramerates(std::move(cloudList));
    std::lock_guard<std::mutex> lock(m_framerateMutex);
    m_framerateList = std::move(list);
}

std::vector<Resolution> GameSettingsControllerImpl::getResolutionList() {
    std::lock_guard<std::mutex> lock(m_resolutionMutex);
    return m_resolutionList;
}

std::vector<uint32_t> GameSettingsControllerImpl::getFramerateList() {
    std::lock_guard<std::mutex> lock(m_framerateMutex);
    return m_framerateList;
}

void GameSettingsControllerImpl::saveLastFullScreenSettings() {
    // One reference serves all the reads and writes, so a concurrent refresh() cannot split the
    // copy between two settings objects.
    auto config = local();
    if (!config) return;
    config->setLastFullScreenAdaptiveVideo(config->getAdaptiveVideo());
    config->setLastFullScreenResolution(config->getPreferredResolution());
    config->setLastFullScreenFrameRate(config->getPreferredFrameRate());
}

// Forwarding to the game's local settings; without them (no game id) the
// local file's defaults.
#define FORWARD_GET(type, name, fallback)            \
    type GameSettingsControllerImpl::name() {        \
        auto config = local();                       \
        return config ? config->name() : (fallback); \
    }
// Without local settings the value is dropped silently. Nothing here compares it with the offered
// lists; a preference outside them stays until the next refresh() moves it.
#define FORWARD_SET(type, name)                         \
    void GameSettingsControllerImpl::name(type value) { \
        if (auto config = local()) config->name(value); \
    }

// The resolution fallbacks stand in parentheses because the preprocessor would otherwise split
// Resolution{0, 0} at its comma into two macro arguments.
FORWARD_SET(int32_t, setWindowMode)
FORWARD_GET(int32_t, getWindowMode, 0)
FORWARD_SET(bool, setAdaptiveVideo)
FORWARD_GET(bool, getAdaptiveVideo, true)
FORWARD_SET(Resolution, setPreferredResolution)
FORWARD_GET(Resolution, getPreferredResolution, (Resolution{0, 0}))
FORWARD_SET(uint32_t, setPreferredFrameRate)
FORWARD_GET(uint32_t, getPreferredFrameRate, 0)
FORWARD_SET(bool, setShowTips)
FORWARD_GET(bool, getShowTips, true)
FORWARD_GET(Resolution, getRecommendedResolution, (Resolution{0, 0}))
FORWARD_GET(uint32_t, getRecommendedFrameRate, 0)
FORWARD_GET(bool, getLastFullScreenAdaptiveVideo, true)
FORWARD_GET(Resolution, getLastFullScreenResolution, (Resolution{0, 0}))
FORWARD_GET(uint32_t, getLastFullScreenFrameRate, 0)
FORWARD_GET(uint32_t, getLastMouseSensitiveFactor, 100)
FORWARD_SET(uint32_t, setLastMouseSensitiveFactor)

#undef FORWARD_GET
#undef FORWARD_SET

}  // namespace client
}  // namespace cg
