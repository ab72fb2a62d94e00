// Web API replies and cloud configuration documents are peer bytes: every
// reply body, the global document and a game's document must take any text
// without crashing, and a log copy of it stays short.
#include "gamelink/cloudconfig/game_cloud_config_impl.h"
#include "gamelink/cloudconfig/global_cloud_config_impl.h"
#include "gamelink/webapiclient/log_text.h"
#include "gamelink/webapiclient/web_api_messages.h"

#include <cpprest/json.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace {

using namespace cg::client;

// The body is new for each call, so one reply type cannot affect the next. What Deserialize
// returns is ignored: text that is refused is as good as text that is read, as long as nothing
// crashes.
template <class Body>
void readAs(const std::string& text) {
    Body body;
    body.Deserialize(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    readAs<webapi::ServerTimeResponse>(text);
    readAs<webapi::CloudConfigResponse>(text);
    readAs<webapi::ServicerStatusResponse>(text);
    readAs<webapi::CheckUpdateResponse>(text);
    readAs<webapi::LoginPrecodeResponse>(text);
    readAs<webapi::OAuthLoginResponse>(text);
    readAs<webapi::GameListResponse>(text);
    readAs<webapi::GameMapResponse>(text);
    readAs<webapi::RegionListResponse>(text);
    readAs<webapi::ScheduleResponse>(text);
    readAs<webapi::ScheduleExitQueueResponse>(text);
    readAs<webapi::ConnectCGSResponse>(text);

    // The log copy may pass the cap by 32 bytes at most, however long the input is.
    if (webapi::logText(text).size() > webapi::kLogTextMaxBytes + 32) std::abort();

    auto global = std::make_shared<config::GlobalCloudConfigImpl>();
    // Text that does not convert or parse throws here and is dropped, which leaves global as it
    // was built. The checks below run on it either way.
    try {
        (void)utility::conversions::utf8_to_utf16(text);
        web::json::value document = web::json::value::parse(text);
        if (document.is_object()) {
            global->parse(document);
            config::GameCloudConfigImpl entry(global);
            entry.parse(document);
            entry.getResolutionList();
        }
    } catch (const std::exception&) {
    }
    // Even after a failed parse, a resolution with a zero side must not come out of the list.
    for (const auto& r : global->getResolutionList("r"))
        if (r.width == 0 || r.height == 0) std::abort();
    for (uint32_t fps : global->getFramerateList("f"))
        if (fps < 1 || fps > 999) std::abort();

    // This reader gets the raw text outside the try block, so an exception that escapes it ends
    // the run as a crash.
    config::GameCloudConfigImpl game(global);
    game.parseSpecifiedConfig(text);
    game.minBandwidth("r");
    game.maxLatency(nullptr);
    return 0;
}
