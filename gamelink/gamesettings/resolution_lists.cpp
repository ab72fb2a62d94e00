/*
 * Turns the display modes of the graphics card and the lists of the cloud configuration into the
 * resolutions and frame rates offered to the user. Raw card modes are cleaned by
 * supportedResolutionsOf, and offeredResolutions merges a card list with the cloud's. The merge is
 * a single pass over two lists sorted greatest first, so the card's list must arrive in that
 * order, while the cloud's is sorted here. Both offers fall back to another list when their
 * sources give nothing.
 */
#include "gamelink/gamesettings/resolution_lists.h"

#include "gamelink/cloudconfig/builtin_lists.h"
#include "gamelink/report/report_log.h"

#include <algorithm>
#include <exception>
#include <functional>

#define CONTROLLER_FUNCTION(name) "cg::client::GameSettingsControllerImpl::" name

namespace cg {
namespace client {

using config::Resolution;

namespace {

// std::unique compares neighbours only, so equal entries that stand apart both stay; on a sorted
// list no duplicate is left.
std::vector<Resolution> removeAdjacentDuplicates(std::vector<Resolution> list) {
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

}  // namespace

std::vector<Resolution> supportedResolutionsOf(std::vector<Resolution> raw) {
    GAMELINK_LOG(REPORT_LOG_INFO, "cg::client::getGraphicCardSupportedResolutions",
                 "machine supported resolution with duplication:");
    std::vector<Resolution> modes = removeAdjacentDuplicates(std::move(raw));
    GAMELINK_LOG(REPORT_LOG_INFO, "cg::client::getGraphicCardSupportedResolutions",
                 "after remove duplicated resolution:");
    for (const Resolution& mode : modes)
        GAMELINK_LOG(REPORT_LOG_INFO, "cg::client::getGraphicCardSupportedResolutions", "%d x %d", mode.width,
                     mode.height);
    return modes;
}

namespace {

std::vector<Resolution> merged(const std::vector<Resolution>& cardModes, std::vector<Resolution> cloud) {
    std::sort(cloud.begin(), cloud.end(), std::greater<Resolution>());
    std::vector<Resolution> list;
    size_t card = 0, fromCloud = 0;
    // Taking the greater head each time keeps the result greatest first and puts equal entries
    // next to each other, which the duplicate removal below relies on.
    while (card < cardModes.size() && fromCloud < cloud.size()) {
        // Of two equal entries the card's comes first.
        if (cloud[fromCloud] > cardModes[card]) {
            list.push_back(cloud[fromCloud++]);
        } else {
            list.push_back(cardModes[card++]);
        }
    }
    list.insert(list.end(), cardModes.begin() + card, cardModes.end());
    list.insert(list.end(), cloud.begin() + fromCloud, cloud.end());
    list = removeAdjacentDuplicates(std::move(list));
    if (cloud.empty()) return list;

    // front() and back() need both lists filled: the caller rules out an empty cardModes, the
    // return above an empty cloud. With card modes from 2560 x 1440 down to 800 x 600 and cloud
    // entries 1920 x 1080 and 1280 x 720, the bounds are the two cloud entries, and a card mode of
    // 1600 x 1200 goes because its height exceeds 1080.
    Resolution upper = std::min(cardModes.front(), cloud.front());
    GAMELINK_LOG(REPORT_LOG_INFO, CONTROLLER_FUNCTION("generateResolutionList"), "max_res: %d, %d",
                 upper.width, upper.height);
    Resolution lower = std::max(cloud.back(), cardModes.back());
    GAMELINK_LOG(REPORT_LOG_INFO, CONTROLLER_FUNCTION("generateResolutionList"), "min_res: %d, %d",
                 lower.width, lower.height);
    std::vector<Resolution> kept;
    for (const Resolution& r : list) {
        if (r.width >= lower.width && r.width <= upper.width && r.height >= lower.height &&
            r.height <= upper.height)
            kept.push_back(r);
    }
    return kept;
}

}  // namespace

std::vector<Resolution> offeredResolutions(const std::vector<Resolution>& cardModes,
                                           std::vector<Resolution> cloud) {
    if (cardModes.empty()) {
        GAMELINK_LOG(REPORT_LOG_WARNING, CONTROLLER_FUNCTION("generateResolutionList"),
                     "no display mode from the graphics card, the built-in resolutions are offered");
        return config::builtinResolutionList();
    }
    std::vector<Resolution> list;
    try {
        list = merged(cardModes, std::move(cloud));
    } catch (const std::exception& e) {
        GAMELINK_LOG(REPORT_LOG_ERROR, CONTROLLER_FUNCTION("generateResolutionList"),
                     "failed to merge the cloud config resolution list:, %s", e.what());
        list.clear();
    }
    GAMELINK_LOG(REPORT_LOG_INFO, CONTROLLER_FUNCTION("generateResolutionList"),
                 "after merging cloud resolution:");
    // Reached after a failed merge, and also when the bounds do not overlap, say a card up to 1280
    // x 720 and a cloud list whose smallest entry is 1920 x 1080.
    if (list.empty()) return cardModes;
    for (const Resolution& r : list)
        GAMELINK_LOG(REPORT_LOG_INFO, CONTROLLER_FUNCTION("generateResolutionList"), "%d x %d", r.width,
                     r.height);
    return list;
}

std::vector<uint32_t> offeredFramerates(std::vector<uint32_t> cloudList) {
    if (cloudList.empty()) return config::builtinFramerateList();
    std::sort(cloudList.begin(), cloudList.end(), std::greater<uint32_t>());
    return cloudList;
}

}  // namespace client
}  // namespace cg
