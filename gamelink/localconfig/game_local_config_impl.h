#pragma once

// One game's local settings over its config.dat (config_file.h).
//
// The game id names a folder, so it must be a plain name (letters, digits,
// "-", "_", "."; not "." or ".."): any other id gets no file and works from
// memory. A file that cannot be read or parsed, or that is JSON but not an
// object, is kept aside as "config.dat.bad" before a fresh one is written.

#include "gamelink/localconfig/config_file.h"
#include "gamelink/localconfig/local_config.h"

#include <cpprest/json.h>

#include <memory>
#include <mutex>
#include <string>

namespace cg {
namespace client {
namespace config {

class GameLocalConfigImpl : public IGameLocalConfig {
public:
    // The version every store writes into "meta_".
    static constexpr int kVersion = 2;

    // Opens and reads the game's file (see local_config.h for what a new,
    // unreadable or older file becomes).
    explicit GameLocalConfigImpl(std::string gameId);
    // Stores the document once more and releases the file.
    ~GameLocalConfigImpl() override;

    bool setShowTips(bool value) override;
    bool getShowTips() override;
    bool setWindowMode(int32_t value) override;
    int32_t getWindowMode() override;
    bool setAdaptiveVideo(bool value) override;
    bool getAdaptiveVideo() override;
    bool setPreferredFrameRate(uint32_t value) override;
    uint32_t getPreferredFrameRate() override;
    bool setPreferredResolution(Resolution value) override;
    Resolution getPreferredResolution() override;
    bool setRecommendedFrameRate(uint32_t value) override;
    uint32_t getRecommendedFrameRate() override;
    bool setRecommendedResolution(Resolution value) override;
    Resolution getRecommendedResolution() override;
    bool setCodecTypeVideo(uint32_t value) override;
    uint32_t getCodecTypeVideo() override;
    bool setDecodeTypeVideo(uint32_t value) override;
    uint32_t getDecodeTypeVideo() override;
    bool setResolutionTipExposed(bool value) override;
    bool getResolutionTipExposed() override;
    bool setLastFullScreenAdaptiveVideo(bool value) override;
    bool getLastFullScreenAdaptiveVideo() override;
    bool setLastFullScreenResolution(Resolution value) override;
    Resolution getLastFullScreenResolution() override;
    bool setLastFullScreenFrameRate(uint32_t value) override;
    uint32_t getLastFullScreenFrameRate() override;
    bool setLastMouseSensitiveFactor(uint32_t value) override;
    uint32_t getLastMouseSensitiveFactor() override;
    bool setShowGameTips(bool value) override;
    bool getShowGameTips() override;

    bool openConfigFile();
    bool loadConfigData();
    bool storeConfigData();

private:
    // A member of the section (null: of the document itself), made an
    // object first where needed.
    web::json::value& slot(const char* section, const char* key);
    // The member when present, null otherwise.
    const web::json::value* find(const char* section, const char* key) const;

    bool setValue(const char* section, const char* key, web::json::value value);
    bool getBool(const char* section, const char* key, bool fallback);
    uint32_t getNumber(const char* section, const char* key, uint32_t fallback);
    Resolution getResolution(const char* section, const char* key);

    const std::string m_gameId;
    std::recursive_mutex m_mutex;        // guards everything below
    std::unique_ptr<ConfigFile> m_file;  // null when the game has no folder
    web::json::value m_document;
    bool m_unreadable = false;  // the last load found text it could not use
};

}  // namespace config
}  // namespace client
}  // namespace cg
