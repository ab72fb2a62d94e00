#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "gamelink/env/device_identity.h"
#include "gamelink/env/info.h"
#include "gamelink/env/info_impl.h"
#include "platform/display/xvfb_server.h"
#include "platform/testing/temp_tree.h"

namespace cg::client::env {
namespace {

using morva::platform::testing::TempTree;

// The first caller fills the instance; a second caller that arrives while the
// fill runs must get it only once it is complete. The fill holds on in its
// display probe until the second caller returns, or 300 ms have passed: a
// second caller that returns at once has been handed a half-filled instance.
TEST(InfoFactory, PublishedOnlyOnceFilled) {
    std::promise<void> fillStarted;
    std::promise<void> secondReturned;
    auto secondDone = secondReturned.get_future().share();

    std::thread first([&] {
        InfoImpl::instance([&] {
            InfoSources s;
            s.root = std::string(MORVA_MACHINE_FIXTURES) + "/desktop";
            s.display = [&] {
                fillStarted.set_value();
                secondDone.wait_for(std::chrono::milliseconds(300));
                return std::optional<morva::platform::DisplayFacts>();
            };
            return s;
        });
    });
    fillStarted.get_future().wait();
    IInfo* seen = InfoFactory::instance();
    const std::string processId = seen->getProcessId();
    const std::string deviceId = seen->getDeviceId();
    secondReturned.set_value();
    first.join();

    EXPECT_EQ(processId.size(), 32u);
    EXPECT_EQ(deviceId, "3f2f513cdd6c47776fd7771117207d35");
    EXPECT_EQ(seen, InfoFactory::instance());
    EXPECT_EQ(seen, InfoImpl::instance());
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string deviceIdOf(const std::string& root, const std::string& configHome) {
    return run("XDG_CONFIG_HOME='" + configHome + "' '" PRINT_DEVICE_ID "' '" + root + "'");
}

// This machine, whatever it has: the facts that exist are filled, the ones it
// lacks are empty, and its id is the same in every process.
TEST(InfoFactory, ThisMachine) {
    TempTree config;
    InfoSources sources = InfoSources::system();
    sources.configHome = config.root();
    InfoImpl info(sources);
    info.fill();

    EXPECT_GT(info.getCpuCount(), 0);
    EXPECT_GT(info.getMemory(), 0);
    EXPECT_NE(std::string(info.getOsVersion()), "");
    EXPECT_GT(info.kernelMajor(), 0u);
    EXPECT_EQ(info.getOsBit(), sizeof(void*) == 8 ? 64 : 32);
    EXPECT_NE(std::string(info.getComputerName()), "");
    EXPECT_EQ(info.getDirectX(), std::string());
    const bool firmwareIds = access("/sys/class/dmi/id/sys_vendor", R_OK) == 0;
    EXPECT_EQ(std::string(info.getManufacturer()).empty(), !firmwareIds);
    const std::string id = info.getDeviceId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::string once = deviceIdOf("/", config.root());
    EXPECT_EQ(once, id);
    EXPECT_EQ(deviceIdOf("/", config.root()), once);
}

// A machine where every identity source fails keeps one random id of its own.
TEST(InfoFactory, FallbackIdIsStableAcrossRuns) {
    TempTree bareRoot, config, otherConfig;
    const std::string first = deviceIdOf(bareRoot.root(), config.root());
    ASSERT_EQ(first.size(), 32u);
    EXPECT_NE(first, md5Hex("HDUUID:;HDINFO:;;;;;;;;;;;;;;"));
    EXPECT_EQ(deviceIdOf(bareRoot.root(), config.root()), first);
    std::ifstream stored(config.path("Norvane/MORVA/device_id"));
    std::string line;
    std::getline(stored, line);
    EXPECT_EQ(line, first);
    EXPECT_NE(deviceIdOf(bareRoot.root(), otherConfig.root()), first);
}

// The real display probes against an X server of the test's own.
TEST(InfoFactory, DisplayFactsFromTheXServer) {
    morva::platform::testing::XvfbServer server("1600x900x24");
    ASSERT_TRUE(server.running());
    const char* previous = std::getenv("DISPLAY");
    const std::string saved = previous ? previous : "";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    InfoSources sources = InfoSources::system();
    sources.root = std::string(MORVA_MACHINE_FIXTURES) + "/desktop";
    sources.wlanScan = [] { return std::optional<std::vector<morva::platform::WlanBss>>(); };
    InfoImpl info(sources);
    info.fill();
    EXPECT_STREQ(info.getResolutionText(), "1600x900");
    EXPECT_STREQ(info.getCurrentResolution(), "1600x900");
    EXPECT_STREQ(info.getDpi(), "96");
    EXPECT_FALSE(info.isDwmEnabled());  // no compositing manager runs there
    if (previous) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace
}  // namespace cg::client::env
