#pragma once

// One game's cloud configuration: the names of the global lists that apply
// to it (from the global document's "game_list") and its own document
// ("game-config-<id>") with the network requirements per region.
//
// Threads: the document and the names are replaced by pulls while other
// threads read them; both are guarded by the object's mutex.

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/cloudconfig/global_cloud_config_impl.h"
#include "outside/corekit/json11.h"

#include <cpprest/json.h>

#include <memory>
#include <mutex>
#include <string>

namespace cg {
namespace client {
namespace config {

class GameCloudConfigImpl : public IGameCloudConfig {
public:
    explicit GameCloudConfigImpl(std::weak_ptr<GlobalCloudConfigImpl> global);

    // Applies the game's "game_list" entry (an object): each string member
    // among "resolution", "fps" and "bitrate" names that kind's list.
    void parse(const web::json::value& entry);
    // Parses the game's own document; false (earlier document kept) when
    // the text is not JSON.
    bool parseSpecifiedConfig(const std::string& text);

    uint32_t minBandwidth(const char* region) override;
    uint32_t maxLatency(const char* region) override;
    std::vector<Resolution> getResolutionList() override;
    std::vector<uint32_t> getFramerateList() override;
    std::vector<BitrateLimit> getBitrateLimitList() override;

private:
    uint32_t requirement(const char* region, const char* field);

    std::weak_ptr<GlobalCloudConfigImpl> m_global;
    std::mutex m_mutex;  // guards everything below
    json11::Json m_document;
    std::string m_resolutionListName;
    std::string m_framerateListName;
    std::string m_bitrateListName;
};

}  // namespace config
}  // namespace client
}  // namespace cg
