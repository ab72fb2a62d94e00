/*
 * Runs Settings against real INI files in a temporary folder and checks what comes back through
 * its getters, through a second QSettings on the same file and through captured log lines. The two
 * inputs are fed apart: useConfig loads the overrides, and writeStore fills the store as an
 * earlier run would have left it. Both have to happen before init, which reads the overrides once,
 * so the table tests build a fresh Settings for each case. The last test leaves the fixture aside
 * and races ten threads for the process-wide objects of Singleton.
 */
#include "morvacommon/setting/settings.h"

#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QStringList>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A private $XDG_CONFIG_HOME with the configuration storage's file in it.
class SettingsTest : public ::testing::Test {
protected:
    // The folder variable has to be set before a store is opened, because the store's path is
    // derived from it. Loading an empty text then replaces the overrides an earlier test loaded.
    // The log is cleared last, so that a later search does not match lines from this preparation.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
        useConfig("");
        m_log.clear();
    }

    // Replaces the configuration storage's content by an INI text.
    void useConfig(const std::string& ini) {
        std::string path = m_root + "/configvault.ini";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before load reads it. A named stream would still be open at that point and
        // could leave the text in its buffer.
        std::ofstream(path) << ini;
        // A failed ASSERT_TRUE returns from this helper alone. When the call came from SetUp,
        // gtest skips the test body; when it came from a test, the failure is recorded and the
        // test goes on.
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
    }

    // Has to match the organization and application names the tests pass to init. With another
    // pair, the raw readers and writers here would work on a different file from the one Settings
    // uses.
    std::string storePath() const { return m_root + "/Norvane/Morva/MorvaCG.ini"; }

    // Writes values straight into the store's file, as an earlier run would.
    void writeStore(const std::vector<std::pair<std::string, std::string>>& values) {
        QSettings raw(QString::fromStdString(storePath()), QSettings::IniFormat);
        // The part of a key before the slash becomes the group, so "client/region" lands as
        // "region" in the group "client".
        for (const auto& v : values)
            raw.setValue(QString::fromStdString(v.first), QString::fromStdString(v.second));
        // Puts the values on disk at this point, before a Settings object opens the same file.
        raw.sync();
    }

    // Lists top-level groups alone; keys without a group do not show up.
    QStringList storeGroups() {
        QSettings raw(QString::fromStdString(storePath()), QSettings::IniFormat);
        return raw.childGroups();
    }

    // A line "<function>: <message>" holds the text.
    bool logged(const std::string& text) const {
        for (const test_support::LoggedLine& line : m_log.lines()) {
            // Joining the two parts lets a test search for the function name, the message or both
            // together. A partial match is enough.
            if ((line.function + ": " + line.message).find(text) != std::string::npos) return true;
        }
        return false;
    }

    // The order of these members matters: m_root is initialised from m_tree, so m_tree has to be
    // declared first. It is also destroyed after the other two.
    const morva::platform::testing::TempTree m_tree;
    const std::string m_root{m_tree.root()};
    test_support::LogCapture m_log;
};

// Lets EXPECT_EQ compare with plain literals and print a readable text when it fails.
std::string s(const QString& text) { return text.toStdString(); }

TEST_F(SettingsTest, InitNeedsBothNamesAndKeepsTheStoreInTheUserConfigFolder) {
    Settings unnamed;
    EXPECT_FALSE(unnamed.init("", "MorvaCG"));
    EXPECT_FALSE(unnamed.init("Norvane\\Morva", ""));
    // With "\" as the folder separator this organization would mean two steps up, out of the
    // configuration folder, so init is expected to refuse it.
    EXPECT_FALSE(unnamed.init("..\\..", "MorvaCG"));
    EXPECT_EQ(s(unnamed.getApiService()), "");  // still unconfigured

    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    settings.setRegion("eu");
    // The object is still alive here, so the file exists because the write was flushed and not
    // because a destructor ran.
    EXPECT_TRUE(fs::exists(storePath()));
    EXPECT_EQ(storeGroups(), QStringList{"client"});
}

TEST_F(SettingsTest, EndpointsFollowOverrideThenTestRegionThenStore) {
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"client/api_service", "https://stored-api"},
        {"client/schedule_api", "https://stored-schedule"},
        {"client/web_api", "https://stored-web"}};
    // A null storedRegion means that no region is written to the store. With fillStore false as
    // well, the case starts without a store file and the defaults show.
    struct Case {
        const char* name;
        const char* config;
        bool fillStore;
        const char* storedRegion;
        const char* api;
        const char* schedule;
        const char* web;
    };
    const Case cases[] = {
        {"test region beats the store", "[setting]\nregion = test\n", true, nullptr,
         "https://api-test.morva.norvane.com", "https://schedule-test.morva.norvane.com",
         "https://web-test.morva.norvane.com"},
        {"override beats the pre region", "[setting]\nregion = Pre\nweb_api = https://override-web\n", true,
         nullptr, "https://api-test.morva.norvane.com", "https://schedule-test.morva.norvane.com",
         "https://override-web"},
        {"stored TEST region changes nothing", "", true, "TEST", "https://stored-api",
         "https://stored-schedule", "https://stored-web"},
        {"empty store gives the production bases", "", false, nullptr, "https://api.morva.norvane.com",
         "https://schedule.morva.norvane.com", "https://web.morva.norvane.com"},
        {"other regions keep the store; schedule override",
         "[setting]\nregion = eu\nschedule_api = https://override-schedule\n", true, nullptr,
         "https://stored-api", "https://override-schedule", "https://stored-web"},
        {"base URLs are settings too",
         "[setting]\nregion = TEST\ntest_api_service_base = https://qa-api\nweb_api_base = "
         "https://prod-web\n",
         false, nullptr, "https://qa-api", "https://schedule-test.morva.norvane.com",
         "https://web-test.morva.norvane.com"},
        {"production base settings are the store defaults", "[setting]\nweb_api_base = https://prod-web\n",
         false, nullptr, "https://api.morva.norvane.com", "https://schedule.morva.norvane.com",
         "https://prod-web"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the store of the previous case, whose values would otherwise hide the defaults.
        // Removing a file that does not exist is no error, which covers the first case.
        fs::remove(storePath());
        if (c.fillStore) writeStore(stored);
        if (c.storedRegion != nullptr) writeStore({{"client/region", c.storedRegion}});
        useConfig(c.config);
        Settings settings;
        ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
        EXPECT_EQ(s(settings.getApiService()), c.api);
        EXPECT_EQ(s(settings.getScheduleApi()), c.schedule);
        EXPECT_EQ(s(settings.getWebApi()), c.web);
    }
}

TEST_F(SettingsTest, WithoutStoreReadersGiveDefaultsAndWritersDoNothing) {
    useConfig("[setting]\nweb_api = https://override-web\n[game]\ncgs_ip = 10.0.0.1\n");
    Settings settings;  // never initialised
    EXPECT_EQ(s(settings.getApiService()), "");
    EXPECT_EQ(s(settings.getScheduleApi()), "");
    EXPECT_EQ(s(settings.getWebApi()), "");  // overrides are read by init only
    EXPECT_EQ(s(settings.getCgsIp()), "");
    // The value -1 is not a default of any reader, so finding it afterwards proves that the output
    // was left unwritten.
    int width = -1;
    settings.getVideoConfig(nullptr, &width, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(width, -1);
    settings.setRegion("eu");
    settings.setIgnoreDpi(true);
    settings.setNetTestResult(0, "a", "b", "c", 1, "d", 1, 2, 3);
    EXPECT_FALSE(settings.getIgnoreDpi());
    EXPECT_FALSE(settings.getLastNetTestResult(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr));
    // Unlike the video outputs, this one is overwritten even without a store; the old text shows
    // that it was really replaced.
    std::string out = "stale";
    settings.getStringValue("zkauth", "openid", out);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(storePath()));
}

TEST_F(SettingsTest, RegionOverrideShieldsTheStoredRegion) {
    {
        // Runs under the empty configuration from SetUp, so no override is set and the write
        // reaches the store. The block ends this object before the next one is configured.
        Settings settings;
        ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
        EXPECT_EQ(s(settings.getRegion()), "");
        settings.setRegion("eu-west");
        EXPECT_EQ(s(settings.getRegion()), "eu-west");
    }
    useConfig("[setting]\nregion = ap-east\n");
    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    settings.setRegion("us");
    EXPECT_EQ(s(settings.getRegion()), "ap-east");
    // The override hides the stored value from getRegion, so the file is read directly. It still
    // holds "eu-west", which shows that the attempt to store "us" was dropped.
    QSettings raw(QString::fromStdString(storePath()), QSettings::IniFormat);
    EXPECT_EQ(raw.value("client/region").toString().toStdString(), "eu-west");
}

TEST_F(SettingsTest, VideoConfigTakesStoreThenFrameRateAndSizeOverrides) {
    struct Case {
        const char* config;
        int width, height, fps;
    };
    // In the second case the height of 0 fails the test for both being above 0, so the width of
    // 1280 is dropped too and 2560 x 1440 stays. In the last case the size is complete and wins,
    // while -5 is not above 0 and leaves the stored 120 fps.
    const Case cases[] = {
        {"", 2560, 1440, 120},                                    // the store
        {"[game]\nwidth = 1280\nheight = 0\n", 2560, 1440, 120},  // one without the other
        {"[game]\nfps = 30\n", 2560, 1440, 30},
        {"[game]\nwidth = 1280\nheight = 720\nfps = -5\n", 1280, 720, 120},
    };
    writeStore({{"video/width", "2560"}, {"video/height", "1440"}, {"video/fps", "120"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        useConfig(c.config);
        Settings settings;
        ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
        // Starting from 0 shows that the four values absent from the store are really filled with
        // their defaults.
        int codec = 0, width = 0, height = 0, fps = 0, mode = 0, crf = 0, bitrate = 0;
        settings.getVideoConfig(&codec, &width, &height, &fps, &mode, &crf, &bitrate);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(fps, c.fps);
        EXPECT_EQ(codec, 1);
        EXPECT_EQ(mode, 1);
        EXPECT_EQ(crf, 22);
        EXPECT_EQ(bitrate, 32000000);
    }
}

TEST_F(SettingsTest, OverridesAndFlagsComeFromTheConfigurationStorage) {
    // Three spellings of true are used on purpose: "true", "yes" and "1". The cursor image flag is
    // left out and has to stay false.
    useConfig(
        "[log]\ndisable_report = true\n[game]\ncgs_ip = 10.0.0.1\nproxy_ip = 10.0.0.2\nproxy_port = 8001\n"
        "gpu = T4\n[debug]\nenable_cursor_log = yes\nenable_dump_audioin = 1\n");
    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    EXPECT_TRUE(settings.isReportDisabled());
    EXPECT_FALSE(settings.isSaveCursorImgEnabled());
    EXPECT_TRUE(settings.isCursorLogEnabled());
    EXPECT_TRUE(settings.isDumpAudioInEnabled());
    EXPECT_EQ(s(settings.getCgsIp()), "10.0.0.1");
    EXPECT_EQ(s(settings.getProxyIp()), "10.0.0.2");
    EXPECT_EQ(settings.getProxyPort(), 8001);
    EXPECT_EQ(s(settings.getGpu()), "T4");
}

TEST_F(SettingsTest, AutoTestParamsSplitTheProxyAddress) {
    struct Case {
        const char* proxy;
        const char* ip;
        int port;
    };
    const Case cases[] = {
        {"  10.1.2.3:8001 ", "10.1.2.3", 8001}, {"10.1.2.3", "192.0.2.1", 7000},  // no colon: unchanged
        {"a:b:c", "192.0.2.1", 7000},                                             // several: unchanged
        {"10.1.2.3:", "10.1.2.3", 0},           {"10.1.2.3:port", "10.1.2.3", 0}, {"", "192.0.2.1", 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        useConfig("[debug]\nauto = true\n[game]\nproxy_ip = 192.0.2.1\nproxy_port = 7000\nfps = 50\n");
        Settings settings;
        ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
        // The empty region, server and GPU texts and the frame rate of 0 mean "leave as it is", so
        // the proxy is the one thing this call can change.
        settings.setAutoTestParams("", "", c.proxy, "", 0);
        EXPECT_EQ(s(settings.getProxyIp()), c.ip);
        EXPECT_EQ(settings.getProxyPort(), c.port);
        int fps = 0;
        settings.getVideoConfig(nullptr, nullptr, nullptr, &fps, nullptr, nullptr, nullptr);
        EXPECT_EQ(fps, 50);  // fps 0 leaves it
    }
}

TEST_F(SettingsTest, AutoTestParamsSwitchHostsOnlyInAutomaticTestRuns) {
    for (bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        useConfig(automatic ? "[debug]\nauto = on\n" : "");
        Settings settings;
        ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
        settings.setAutoTestParams("TEST", "10.9.9.9", "10.8.8.8:9000", "A10", 30);
        int fps = 0;
        settings.getVideoConfig(nullptr, nullptr, nullptr, &fps, nullptr, nullptr, nullptr);
        if (automatic) {
            // The store and the base URLs were set up by init, yet the new region moves the
            // endpoint at once, because the endpoint is worked out when it is asked for.
            EXPECT_EQ(s(settings.getApiService()), "https://api-test.morva.norvane.com");
            EXPECT_EQ(s(settings.getRegion()), "TEST");
            EXPECT_EQ(s(settings.getCgsIp()), "10.9.9.9");
            EXPECT_EQ(s(settings.getProxyIp()), "10.8.8.8");
            EXPECT_EQ(settings.getProxyPort(), 9000);
            EXPECT_EQ(s(settings.getGpu()), "A10");
            EXPECT_EQ(fps, 30);
        } else {
            EXPECT_EQ(s(settings.getApiService()), "https://api.morva.norvane.com");
            EXPECT_EQ(s(settings.getCgsIp()), "");
            EXPECT_EQ(s(settings.getProxyIp()), "");
            // The 30 from the message was ignored, so this is the store's default frame rate.
            EXPECT_EQ(fps, 60);
            EXPECT_TRUE(logged("Settings::setAutoTestParams"));
        }
    }
}

TEST_F(SettingsTest, AutoTestParamsDoNotTearConcurrentReads) {
    useConfig("[debug]\nauto = true\n");
    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            QString ip = settings.getProxyIp();
            // Empty is valid until the first update arrives; after that, one of the two complete
            // addresses has to be seen. A mixture of them would mean that a read overlapped a
            // write.
            EXPECT_TRUE(ip.isEmpty() || ip == "10.0.0.1" || ip == "10.0.0.2") << ip.toStdString();
            settings.getScheduleApi();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        settings.setAutoTestParams(i % 2 ? "TEST" : "eu", "", i % 2 ? "10.0.0.1:1" : "10.0.0.2:2", "", 0);
    }
    // Has to come before join, since the reader loops until it sees this flag.
    done = true;
    reader.join();
}

TEST_F(SettingsTest, NetTestResultsSurviveARestartOfTheProcess) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An earlier run: writes and ends without any destructor.
        Settings settings;
        // The separate exit code lets the parent tell a failed init from a normal end.
        if (!settings.init("Norvane\\Morva", "MorvaCG")) _exit(2);
        for (int i = 0; i < 3; ++i) {
            settings.setNetTestResult(i, "region" + std::to_string(i), "isp", "198.51.100.7", 2,
                                      "r" + std::to_string(i), 10 + i, 1000 + i, -1);
        }
        // Ends the child without destructors or exit handlers, so the results reach the parent
        // only if each write was already flushed. It also keeps the child from returning into
        // gtest and from removing the temporary folder it shares with the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        int64_t time = 0, latency = 0, download = 0, upload = 0;
        std::string netRegion, netProvider, netIp, region;
        int netType = 0;
        ASSERT_TRUE(settings.getLastNetTestResult(i, &time, &netRegion, &netProvider, &netIp, &netType,
                                                  &region, &latency, &download, &upload));
        // The time is not passed in by the caller; setNetTestResult takes it from the clock.
        EXPECT_NE(time, 0);
        EXPECT_EQ(netRegion, "region" + std::to_string(i));
        EXPECT_EQ(netProvider, "isp");
        EXPECT_EQ(netIp, "198.51.100.7");
        EXPECT_EQ(netType, 2);
        EXPECT_EQ(region, "r" + std::to_string(i));
        EXPECT_EQ(latency, 10 + i);
        EXPECT_EQ(download, 1000 + i);
        EXPECT_EQ(upload, -1);
    }
    std::string untouched = "kept";
    // Indices 0 to 2 were written, so 3 is the first missing group.
    EXPECT_FALSE(settings.getLastNetTestResult(3, nullptr, &untouched, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr));
    EXPECT_EQ(untouched, "kept");
    EXPECT_TRUE(logged("Settings::getLastNetTestResult: settings do not contain group net_test_3"));
    // A negative index is not rejected separately: it forms the name "net_test_-1", which is
    // simply not in the store.
    EXPECT_FALSE(settings.getLastNetTestResult(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr));
    EXPECT_TRUE(logged("settings do not contain group net_test_-1"));
}

TEST_F(SettingsTest, ClearRemovesOnlyNetTestGroups) {
    // The near misses matter here: "net_testing" lacks the underscore after "net_test", and
    // "Net_test_1" differs in case, so both have to survive.
    writeStore({{"net_test/x", "1"},
                {"net_test_0/region", "a"},
                {"net_test_15/region", "b"},
                {"net_testing/x", "1"},
                {"Net_test_1/x", "1"},
                {"client/region", "eu"}});
    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    settings.clearNetTestResults();
    QStringList groups = storeGroups();
    // Sorting makes the comparison independent of the order in which the groups are returned. It
    // is case-sensitive, which puts "Net_test_1" before "client".
    groups.sort();
    EXPECT_EQ(groups, (QStringList{"Net_test_1", "client", "net_testing"}));
    EXPECT_FALSE(settings.getLastNetTestResult(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr));
}

TEST_F(SettingsTest, EnvCheckFlagsAndGenericValuesGoToTheirGroups) {
    writeStore({{"zkauth/openid", "open-123"}});
    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    EXPECT_FALSE(settings.getIgnoreDpi());
    EXPECT_FALSE(settings.getIgnoreDwm());
    EXPECT_FALSE(settings.getIgnoreNetwork());
    settings.setIgnoreDpi(true);
    settings.setIgnoreNetwork(true);
    settings.setIgnoreResolution(true);
    settings.setEnvCheckValue("hevc_fps", 144);
    // The escaped bytes are one non-ASCII character in UTF-8; it has to survive the conversion to
    // QString, the INI file and the way back.
    settings.setEnvCheckString("gpu_hardware", "Radeon \xE2\x84\xA2");
    EXPECT_TRUE(settings.getIgnoreDpi());
    EXPECT_TRUE(settings.getIgnoreNetwork());
    std::string openId;
    settings.getStringValue("zkauth", "openid", openId);
    EXPECT_EQ(openId, "open-123");
    // Reuses the variable that holds "open-123", so the empty result proves that an absent key
    // clears the output.
    settings.getStringValue("zkauth", "missing", openId);
    EXPECT_EQ(openId, "");

    QSettings raw(QString::fromStdString(storePath()), QSettings::IniFormat);
    EXPECT_TRUE(raw.value("env_check/ignore_resolution").toBool());
    EXPECT_EQ(raw.value("env_check/hevc_fps").toInt(), 144);
    EXPECT_EQ(raw.value("env_check/gpu_hardware").toString().toStdString(), "Radeon \xE2\x84\xA2");
}

// Counts constructions of a type built through the same template.
class CountedService : public Singleton<CountedService> {
    // The constructor is protected, so the template needs this friendship to build the object.
    friend Singleton<CountedService>;

public:
    static std::atomic<int> built;

protected:
    CountedService() {
        ++built;
        // Gives up the processor in the middle of construction, which widens the window in which a
        // second thread could start building another object.
        std::this_thread::yield();
    }
};
std::atomic<int> CountedService::built{0};

TEST(SingletonTest, TenThreadsGetOneObjectBuiltOnce) {
    std::vector<std::thread> threads;
    // Both vectors have their full size before a thread starts and are not resized, so each thread
    // can write its own element without a lock.
    std::vector<Settings*> settings(10, nullptr);
    std::vector<CountedService*> counted(10, nullptr);
    // Holds the threads back until all ten exist, so that their first calls to instance fall close
    // together.
    std::atomic<bool> go{false};
    for (size_t i = 0; i < settings.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            settings[i] = Singleton<Settings>::instance();
            counted[i] = Singleton<CountedService>::instance();
        });
    }
    go = true;
    // The results may be read only after these joins, which make the threads' plain writes visible
    // here.
    for (auto& t : threads) t.join();
    EXPECT_EQ(CountedService::built.load(), 1);
    for (size_t i = 0; i < settings.size(); ++i) {
        EXPECT_NE(settings[i], nullptr);
        EXPECT_EQ(settings[i], settings[0]);
        EXPECT_EQ(counted[i], counted[0]);
    }
}

}  // namespace
