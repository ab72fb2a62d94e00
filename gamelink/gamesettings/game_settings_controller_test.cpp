/*
 * Checks the controller and its manager against a fake cloud configuration and the real local
 * settings classes, working in a temporary data directory. Each test sets the fake's lists, builds
 * a controller with card modes of its choice and compares the offered lists and the stored
 * preferences. The lists are computed at construction and on refresh(), so a test must change the
 * fake before one of these for the change to show.
 */
#include "gamelink/gamesettings/game_settings_controller_impl.h"
#include "gamelink/gamesettings/resolution_lists.h"
#include "gamelink/gamesettings/settings_controller_manager_impl.h"

#include "gamelink/localconfig/local_config_manager_impl.h"
#include "platform/testing/temp_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace {

using Resolutions = std::vector<Resolution>;
using Framerates = std::vector<uint32_t>;

// A game's cloud configuration whose lists the test sets.
class FakeGameCloud : public config::IGameCloudConfig {
public:
    // The controller reads only the resolution and frame rate lists, so the remaining getters
    // return neutral values.
    uint32_t minBandwidth(const char*) override { return 0; }
    uint32_t maxLatency(const char*) override { return 0; }
    std::vector<Resolution> getResolutionList() override {
        std::lock_guard<std::mutex> lock(mutex);
        return resolutions;
    }
    std::vector<uint32_t> getFramerateList() override {
        std::lock_guard<std::mutex> lock(mutex);
        return framerates;
    }
    std::vector<config::BitrateLimit> getBitrateLimitList() override { return {}; }

    // Held by the getters while they copy a list. A test that changes the lists while a controller
    // exists takes it too, and must release it before calling refresh() on the same thread.
    std::mutex mutex;
    Resolutions resolutions{{1920, 1080}};
    Framerates framerates{60, 30};
};

class FakeCloudManager : public config::ICloudConfigManager {
public:
    bool pullGlobalGameCloudConfig() override { return true; }
    bool pullGameSpecifiedConfig(const char*) override { return true; }
    std::shared_ptr<config::IGlobalCloudConfig> getGlobalCloudConfig() override { return nullptr; }
    // The id is ignored: all games share one configuration, so changing its lists affects each
    // controller at its next refresh.
    std::shared_ptr<config::IGameCloudConfig> getGameCloudConfig(const char*) override { return game; }

    std::shared_ptr<FakeGameCloud> game = std::make_shared<FakeGameCloud>();
};

class GameSettingsTest : public ::testing::Test {
protected:
    // Points the user data directory at this test's own tree, replacing a value already set.
    // googletest builds a new fixture for each test, so the tree is new as well.
    void SetUp() override { ::setenv("XDG_DATA_HOME", root.c_str(), 1); }

    std::shared_ptr<GameSettingsControllerImpl> controller(const std::string& id, Resolutions cardModes) {
        // The provider holds its own copy of the modes; the constructor calls it once.
        return std::make_shared<GameSettingsControllerImpl>(id, cloud, local,
                                                            [cardModes] { return cardModes; });
    }

    // Declared before root, which is initialised from it; members are initialised in declaration
    // order.
    const morva::platform::testing::TempTree m_tree;
    const std::string root = m_tree.root();
    std::shared_ptr<FakeCloudManager> cloud = std::make_shared<FakeCloudManager>();
    std::shared_ptr<config::LocalConfigManagerImpl> local =
        std::make_shared<config::LocalConfigManagerImpl>();
    test_support::LogCapture log;
};

// In the first case the upper bound is the smaller of the two greatest modes, 1920x1080, and the
// lower bound the greater of the two smallest, 1600x900. That drops 2560x1440 and 1280x720 but
// keeps the card's 1680x1050. In the disjoint case the bounds cross, 1280x720 above and 1920x1080
// below, and the card's modes are offered alone.
TEST_F(GameSettingsTest, CardModesAndTheCloudListAreMergedWithinTheirCommonBounds) {
    const struct {
        const char* name;
        Resolutions card;  // as the card gives them
        Resolutions cloud;
        Resolutions offered;
    } cases[] = {
        {"bounds from both",
         {{2560, 1440}, {1920, 1080}, {1680, 1050}, {1280, 720}},
         {{1920, 1080}, {1600, 900}},
         {{1920, 1080}, {1680, 1050}, {1600, 900}}},
        {"disjoint lists offer the card's modes", {{1280, 720}}, {{1920, 1080}}, {{1280, 720}}},
        {"a mode taller than the upper bound",
         {{1920, 1200}, {1920, 1080}, {1280, 720}},
         {{1920, 1080}, {1280, 720}},
         {{1920, 1080}, {1280, 720}}},
        {"duplicates the card repeats apart",
         {{1920, 1080}, {1920, 1080}, {1280, 720}, {1920, 1080}},
         {{1920, 1080}, {1280, 720}},
         {{1920, 1080}, {1280, 720}}},
        {"unordered lists",
         {{1280, 720}, {2560, 1440}},
         {{1280, 720}, {2560, 1440}},
         {{2560, 1440}, {1280, 720}}},
        {"a card without modes offers the built-in list", {}, {{2560, 1440}, {1280, 720}}, {{1920, 1080}}},
    };
    // A shared id would carry a preference into the next case: 1280x720 from the disjoint case is
    // also offered in the one after it, so it would be kept instead of the expected first entry,
    // 1920x1080.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->game->resolutions = c.cloud;
        auto settings = controller("game" + std::to_string(n++), c.card);  // a new settings file each
        EXPECT_EQ(settings->getResolutionList(), c.offered);
        EXPECT_EQ(settings->getPreferredResolution(), c.offered.front());
    }
    // The log gathers the lines of all the cases; the lower bound 1600x900 arises only in the
    // first.
    EXPECT_TRUE(log.has("max_res: 1920, 1080"));
    EXPECT_TRUE(log.has("min_res: 1600, 900"));
    EXPECT_TRUE(log.has("no display mode from the graphics card, the built-in resolutions are offered"));

    // Only neighbours are duplicates in the card's own list.
    EXPECT_EQ(supportedResolutionsOf({{1920, 1080}, {1920, 1080}, {1280, 720}, {1920, 1080}}),
              (Resolutions{{1920, 1080}, {1280, 720}, {1920, 1080}}));
    // Without a cloud configuration the card's modes are offered.
    EXPECT_EQ(offeredResolutions({{2560, 1440}, {1280, 720}}, {}), (Resolutions{{2560, 1440}, {1280, 720}}));
}

// Repeated rates are kept, unlike repeated resolutions, and an empty cloud list gives 60 and 30.
// One id serves all the cases because the stored preference has no influence on the list.
TEST_F(GameSettingsTest, FrameRatesComeFromTheCloudGreatestFirst) {
    const struct {
        Framerates cloud;
        Framerates offered;
    } cases[] = {
        {{30, 60, 60}, {60, 60, 30}},
        {{144}, {144}},
        {{}, {60, 30}},
    };
    for (const auto& c : cases) {
        cloud->game->framerates = c.cloud;
        EXPECT_EQ(controller("g1", {{1920, 1080}})->getFramerateList(), c.offered);
    }
}

// The offered resolutions are 1920x1080, 1680x1050 and 1600x900, and the rates are the fake's 60
// and 30. So 1680x1050 stays although only the card has it, and 45 and 0 both move to 60, the
// first entry, not the nearest one.
TEST_F(GameSettingsTest, StoredPreferencesStayInsideTheOfferedLists) {
    const struct {
        uint32_t storedFps;
        uint32_t fps;
        Resolution storedResolution;
        Resolution resolution;
    } cases[] = {
        {45, 60, {1680, 1050}, {1680, 1050}},
        {30, 30, {3840, 2160}, {1920, 1080}},
        {0, 60, {0, 0}, {1920, 1080}},
    };
    cloud->game->resolutions = {{1920, 1080}, {1600, 900}};
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "game" + std::to_string(n++);
        {
            // This writer is gone before the controller is built, so the values have to reach the
            // controller through the stored settings and not through a shared object.
            config::GameLocalConfigImpl file(id);
            file.setPreferredFrameRate(c.storedFps);
            file.setPreferredResolution(c.storedResolution);
        }
        auto settings = controller(id, {{2560, 1440}, {1920, 1080}, {1680, 1050}, {1280, 720}});
        EXPECT_EQ(settings->getPreferredFrameRate(), c.fps) << id;
        EXPECT_EQ(settings->getPreferredResolution(), c.resolution) << id;
    }
}

TEST_F(GameSettingsTest, RefreshTakesTheCloudListsOfItsTime) {
    auto settings = controller("g1", {{2560, 1440}, {1920, 1080}, {1280, 720}});
    EXPECT_EQ(settings->getResolutionList(), (Resolutions{{1920, 1080}}));
    settings->setPreferredFrameRate(30);
    {
        // The scope frees the mutex before refresh(), whose calls to the fake's getters lock it
        // again on this thread.
        std::lock_guard<std::mutex> lock(cloud->game->mutex);
        cloud->game->resolutions = {{2560, 1440}, {1280, 720}};
        cloud->game->framerates = {120, 60};
    }
    EXPECT_EQ(settings->getResolutionList(), (Resolutions{{1920, 1080}}));  // until the next refresh
    settings->refresh();
    // The new cloud bounds, 2560x1440 and 1280x720, let in the card's 1920x1080, which the cloud
    // does not list.
    EXPECT_EQ(settings->getResolutionList(), (Resolutions{{2560, 1440}, {1920, 1080}, {1280, 720}}));
    EXPECT_EQ(settings->getFramerateList(), (Framerates{120, 60}));
    // The chosen 30 is missing from 120 and 60, so the first entry replaces it.
    EXPECT_EQ(settings->getPreferredFrameRate(), 120u);
    EXPECT_EQ(settings->getPreferredResolution(), (Resolution{1920, 1080}));  // still offered
}

TEST_F(GameSettingsTest, TheLastFullScreenSettingsAreTheChosenOnes) {
    cloud->game->resolutions = {{1920, 1080}, {1600, 900}};
    auto settings = controller("g1", {{1920, 1080}, {1600, 900}});
    // The chosen values differ from the first entries of the lists and from the controller's
    // fallbacks, so a setter that did nothing would be noticed.
    settings->setPreferredResolution(Resolution{1600, 900});
    settings->setPreferredFrameRate(30);
    settings->setAdaptiveVideo(false);
    settings->saveLastFullScreenSettings();
    // Reading through the local manager shows that the values reached the game's settings and were
    // not just remembered by the controller.
    auto file = local->getGameLocalConfig("g1");
    EXPECT_EQ(file->getLastFullScreenResolution(), (Resolution{1600, 900}));
    EXPECT_EQ(file->getLastFullScreenFrameRate(), 30u);
    EXPECT_FALSE(file->getLastFullScreenAdaptiveVideo());
    EXPECT_EQ(settings->getLastFullScreenResolution(), (Resolution{1600, 900}));

    settings->setLastMouseSensitiveFactor(150);
    EXPECT_EQ(file->getLastMouseSensitiveFactor(), 150u);
    settings->setWindowMode(2);
    EXPECT_EQ(file->getWindowMode(), 2);
}

TEST_F(GameSettingsTest, TheManagerHandsOutOneControllerPerGame) {
    // Counts controller constructions, since each one calls the provider once. Two requests for g1
    // and one for g2 must give 2; a second controller for g1 would make it 3. It is declared
    // before the manager, whose provider refers to it.
    int reads = 0;
    SettingsControllerManagerImpl manager(cloud, local, [&reads] {
        ++reads;
        return Resolutions{{1920, 1080}};
    });
    EXPECT_TRUE(manager.init());
    auto a = manager.getGameSettingsController("g1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, manager.getGameSettingsController("g1"));
    EXPECT_NE(a, manager.getGameSettingsController("g2"));
    EXPECT_EQ(reads, 2);  // the card is read once per controller
    EXPECT_FALSE(manager.getGameSettingsController(nullptr));
    EXPECT_EQ(SettingsControllerManager::getInstance(), SettingsControllerManager::getInstance());
}

}  // namespace
}  // namespace client
}  // namespace cg
