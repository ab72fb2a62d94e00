/*
 * Exercises InfoImpl without the real machine: each test points InfoSources at a recorded system
 * tree, supplies the probes it needs as lambdas, calls fill() once and then compares what the
 * getters return with fixed texts and numbers. The values that may change after fill() (live
 * resolution, network facts, connected WLAN) are driven through shared pointers captured by those
 * lambdas, so a test alters the pointee and asks the getter again. A hand-set clock decides when a
 * getter may rescan the network, which keeps the timing cases exact and free of sleeps.
 */
#include "gamelink/env/info_impl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <map>
#include <memory>

#include "gamelink/base/core_services_test_support.h"
#include "platform/testing/temp_tree.h"

namespace cg::client::env {
namespace {

using morva::platform::DisplayFacts;
using morva::platform::NetAddressMap;
using morva::platform::WlanBss;

// Only the root and the clock are set. The other probes stay empty std::functions, so fill() has
// to cope with a probe that is not there. The clock stands still at 0, so a second of throttle
// time never passes and the network getters answer from the scan fill() made, unless a test
// installs its own clock.
InfoSources fixtureSources(const char* machine) {
    InfoSources s;
    s.root = std::string(MORVA_MACHINE_FIXTURES) + "/" + machine;
    s.nowMs = [] { return int64_t(0); };
    return s;
}

// The rows also pin the adapter choice. On the desktop the wired adapter wins over the wireless
// one, and its IPv4 address over the link-local IPv6 address listed before it. The laptop has IPv6
// only, and the answer is ::4: neither the first address nor the last, whose flag is false.
TEST(InfoImpl, FixtureMachines) {
    const struct {
        const char* machine;
        NetAddressMap addresses;
        const char* computer;
        const char* manufacturer;
        const char* model;
        // Disk sizes are sectors of 512 bytes, summed over the disks and rounded down to whole
        // GiB: the desktop's two disks give 2794, the laptop's 476, and the vm's 41943040 sectors
        // exactly 20.
        int64_t romGiB;
        const char* gpu;
        // These follow the PCI vendor ids found, not the text: the laptop's unnamed 8086:9a49
        // still counts as Intel, and the vm's 1af4 matches none of the three.
        bool intel, nvidia, amd;
        const char* os;
        // The device type is derived from the battery value: 1 gives type 2, anything else gives
        // type 1.
        int acLine, battery, deviceType;
        int netType;
        const char* netName;
        const char* netIp;
        const char* netMac;
        const char* deviceId;
    } cases[] = {
        {"desktop",
         {{"enp2s0", {{AF_INET6, "fe80::2d8:61ff:feaa:bb01", true}, {AF_INET, "192.168.1.10", true}}},
          {"wlp4s0", {{AF_INET, "192.168.1.11", true}}},
          {"docker0", {{AF_INET, "172.17.0.1", true}}}},
         "desk-01",
         "Micro-Star International Co., Ltd.",
         "MS-7C02",
         (1953525168ll + 3907029168ll) * 512 >> 30,
         "NVIDIA Corporation TU106 [GeForce RTX 2060 Rev. A] (nvidia 535.104.05);"
         "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630] (i915)",
         true,
         true,
         false,
         "Debian GNU/Linux 12 (bookworm) (6.1.0)",
         1,
         0,
         1,
         kNetTypeWired,
         "enp2s0",
         "192.168.1.10",
         "00d861aabb01",
         "3f2f513cdd6c47776fd7771117207d35"},
        {"laptop",
         {{"wlp0s20f3",
           {{AF_INET6, "2001:db8::3", true},
            {AF_INET6, "2001:db8::4", true},
            {AF_INET6, "2001:db8::5", false}}}},
         "thinkpad",
         "LENOVO",
         "20XW0055GE",
         1000215216ll * 512 >> 30,
         "PCI device 8086:9a49 (i915)",
         true,
         false,
         false,
         "Ubuntu 22.04.3 LTS (6.5.0)",
         0,
         1,
         2,
         kNetTypeWireless,
         "wlp0s20f3",
         "2001:db8::4",
         "70cf49000003",
         "000298c7da70172ea3ad1746429826e8"},
        // The bridge, the host-only adapter and the veth are skipped.
        {"vm",
         {{"eth0", {{AF_INET, "10.0.2.15", true}}},
          {"docker0", {{AF_INET, "172.17.0.1", true}}},
          {"vboxnet0", {{AF_INET, "192.168.56.1", true}}}},
         "vm-guest",
         "QEMU",
         "Standard PC (Q35 + ICH9, 2009)",
         41943040ll * 512 >> 30,
         "PCI device 1af4:0010 (virtio_gpu)",
         false,
         false,
         false,
         "Debian GNU/Linux 12 (bookworm) (6.1.0)",
         1,
         0,
         1,
         kNetTypeWired,
         "eth0",
         "10.0.2.15",
         "525400123456",
         "f674e70320eb6b340b91719a76bae082"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        InfoSources sources = fixtureSources(c.machine);
        const NetAddressMap addresses = c.addresses;
        // The closure owns its copy of the map, so the probe does not depend on the table row.
        sources.addresses = [addresses] { return addresses; };
        InfoImpl info(sources);
        info.fill();
        EXPECT_STREQ(info.getComputerName(), c.computer);
        EXPECT_STREQ(info.getManufacturer(), c.manufacturer);
        EXPECT_STREQ(info.getModel(), c.model);
        EXPECT_GT(info.getCpuCount(), 0);
        EXPECT_GT(info.getMemory(), 0);
        EXPECT_EQ(info.getRomSize(), c.romGiB);
        EXPECT_STREQ(info.getGpuInfo(), c.gpu);
        EXPECT_EQ(info.isIntelGpu(), c.intel);
        EXPECT_EQ(info.isNvidiaGpu(), c.nvidia);
        EXPECT_EQ(info.isAmdGpu(), c.amd);
        EXPECT_EQ(info.getOsType(), 1);
        EXPECT_EQ(info.getOsBit(), 64);
        EXPECT_STREQ(info.getOsVersion(), c.os);
        EXPECT_FALSE(info.isWin10OrLater());
        EXPECT_EQ(info.getPowerAcLine(), c.acLine);
        EXPECT_EQ(info.getPowerBattery(), c.battery);
        EXPECT_EQ(info.getDeviceType(), c.deviceType);
        EXPECT_EQ(info.getNetType(), c.netType);
        EXPECT_STREQ(info.getNetAdapterName(), c.netName);
        EXPECT_STREQ(info.getNetAdapterIp(), c.netIp);
        EXPECT_STREQ(info.getNetAdapterMac(), c.netMac);
        EXPECT_STREQ(info.getDeviceId(), c.deviceId);
        // An empty text would pass this search too, so the length check on the next line is needed
        // as well. Together they demand exactly 32 lowercase hex digits.
        EXPECT_EQ(std::string(info.getProcessId()).find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(std::strlen(info.getProcessId()), 32u);
        EXPECT_STREQ(info.getDirectX(), "");
        // No display or WLAN probe answers in this test, and no OpenGL text
        // is ever gathered.
        EXPECT_STREQ(info.getResolutionText(), "");
        EXPECT_STREQ(info.getOpenGL(), "");
        EXPECT_EQ(info.getCurRefreshRate(), 0);
        EXPECT_FALSE(info.isDwmEnabled());
        EXPECT_EQ(info.currentConnectedWifiCenterFrequency(), 0);
    }
}

// The environment block is the fill's last step: whole, in its order, by the
// time fill() returns, with the OpenGL line empty.
TEST(InfoImpl, FillEndsWithTheEnvironmentBlock) {
    using base::testing::CoreServiceRecorder;
    // The recorder has to exist before fill() runs, because the block is logged during that call.
    CoreServiceRecorder recorder;
    InfoImpl info(fixtureSources("desktop"));
    info.fill();
    EXPECT_STREQ(info.getOpenGL(), "");

    const auto lines = recorder.lines();
    // Stops the test here if fewer lines came, since the unsigned subtraction below would
    // otherwise wrap round to a huge index.
    ASSERT_GE(lines.size(), 19u);
    std::vector<std::string> block;
    // Takes the last 19 lines of the log, so a line logged after the block, or one added to or
    // dropped from it, shifts the indexes checked below.
    for (size_t i = lines.size() - 19; i < lines.size(); ++i) {
        // The block is logged under the name of instance(), even though fill() is called directly
        // here.
        EXPECT_EQ(lines[i].function, "cg::client::env::InfoImpl::instance") << lines[i].text;
        block.push_back(lines[i].text);
    }
    EXPECT_EQ(block.front(), "********* environment begin *********");
    EXPECT_EQ(block[1], "manufacture     : Micro-Star International Co., Ltd.");
    EXPECT_EQ(block[11], "directx         : ");
    EXPECT_EQ(block[12], "opengl          : ");
    EXPECT_EQ(block[13], "device id       : 3f2f513cdd6c47776fd7771117207d35");
    EXPECT_EQ(block.back(), "*********  environment end  *********");
    // The tail alone would not show a second block logged earlier in the fill.
    EXPECT_EQ(recorder.countLines("environment begin"), 1);
}

// Both instances read the same tree within one process. The device id must therefore be stable for
// a machine, while the process id belongs to the instance and cannot be the system's pid.
TEST(InfoImpl, ProcessIdIsNewForEveryInstance) {
    InfoImpl a(fixtureSources("vm")), b(fixtureSources("vm"));
    a.fill();
    b.fill();
    EXPECT_STREQ(a.getDeviceId(), b.getDeviceId());
    EXPECT_STRNE(a.getProcessId(), b.getProcessId());
}

TEST(InfoImpl, ResolutionTextsAndDpi) {
    const struct {
        DisplayFacts display;
        const char* resolution;
        const char* maxResolution;
        // A reported value other than 96 is passed on as it is. At 96 it is multiplied by the
        // mode's width over the fifth field: 3000 / 1500 * 96 = 192, while 1920 / 1920 leaves 96.
        const char* dpi;
        int refresh;
    } cases[] = {
        {{1920, 1080, 3840, 2160, 1920, 96, 60}, "1920x1080", "3840x2160", "96", 60},
        {{2560, 1440, 2560, 1440, 2560, 144, 144}, "2560x1440", "2560x1440", "144", 144},  // 150 %
        {{1920, 1200, 1920, 1200, 1920, 120, 59}, "1920x1200", "1920x1200", "120", 59},    // 125 %
        // At 96 the scale comes from the mode over the monitor's desktop area.
        {{3000, 2000, 3000, 2000, 1500, 96, 60}, "3000x2000", "3000x2000", "192", 60},
        // A largest mode smaller than the current one leaves the current one.
        {{1920, 1080, 1280, 720, 1920, 96, 75}, "1920x1080", "1920x1080", "96", 75},
    };
    for (const auto& c : cases) {
        InfoSources sources = fixtureSources("desktop");
        const DisplayFacts display = c.display;
        sources.display = [display] { return std::optional<DisplayFacts>(display); };
        InfoImpl info(sources);
        info.fill();
        EXPECT_STREQ(info.getResolutionText(), c.resolution);
        EXPECT_STREQ(info.getMaxResolutionText(), c.maxResolution);
        EXPECT_STREQ(info.getDpi(), c.dpi);
        EXPECT_EQ(info.getCurRefreshRate(), c.refresh);
    }
}

TEST(InfoImpl, CurrentResolutionIsLiveInOneShortBuffer) {
    InfoSources sources = fixtureSources("desktop");
    // Holding the optional itself behind the pointer lets the test change the mode and later take
    // the display away altogether.
    auto display =
        std::make_shared<std::optional<DisplayFacts>>(DisplayFacts{1920, 1080, 1920, 1080, 1920, 96, 60});
    sources.display = [display] { return *display; };
    InfoImpl info(sources);
    info.fill();

    const char* first = info.getCurrentResolution();
    EXPECT_STREQ(first, "1920x1080");
    *display = DisplayFacts{2560, 1600, 3840, 2400, 2560, 96, 60};
    // The same buffer is rewritten in place, so a pointer kept from an earlier call shows the new
    // text after the next one.
    EXPECT_EQ(info.getCurrentResolution(), first);
    EXPECT_STREQ(first, "2560x1600");
    // The largest mode follows the live query; the texts of the fill stay.
    EXPECT_EQ(info.getMaxResolutionWidth(), 3840);
    EXPECT_EQ(info.getMaxResolutionHeight(), 2400);
    EXPECT_STREQ(info.getMaxResolutionText(), "1920x1080");
    *display = DisplayFacts{1000000000, 1000000000, 0, 0, 1, 96, 60};
    // The full text would be 21 characters (ten digits, an x, ten digits). It has to be cut to 15,
    // which with the terminator makes 16 bytes.
    EXPECT_LE(std::strlen(info.getCurrentResolution()), 15u);
    *display = std::nullopt;
    // When the display no longer answers, the buffer is emptied instead of keeping the last known
    // mode.
    EXPECT_STREQ(info.getCurrentResolution(), "");
}

TEST(InfoImpl, NetworkScansAtMostOncePerSecond) {
    InfoSources sources = fixtureSources("desktop");
    auto now = std::make_shared<int64_t>(5000);
    sources.nowMs = [now] { return *now; };
    InfoImpl info(sources);
    info.fill();
    ASSERT_EQ(info.netScans(), 1);

    // The steps run in order on one instance, and each count includes the scans before it. The
    // time of the last scan starts at 0, so 5000 is due at once; that scan moves the next one to
    // 6000, and the one there moves it to 7000.
    const struct {
        int64_t now;
        int scans;
    } steps[] = {
        {5000, 2},             // the fill's scan does not arm the throttle
        {5200, 2},             // 200 ms later: no scan
        {5999, 2}, {6000, 3},  // 1000 ms after the last scan
        {4000, 3},             // a clock that went back does not scan
        {7000, 4},
    };
    for (const auto& step : steps) {
        *now = step.now;
        // The getter is what triggers a scan when one is due; netScans() only reads the counter.
        info.getNetType();
        EXPECT_EQ(info.netScans(), step.scans) << step.now;
    }
}

TEST(InfoImpl, AdapterTextsOutliveARefresh) {
    InfoSources sources = fixtureSources("desktop");
    auto now = std::make_shared<int64_t>(0);
    auto ip = std::make_shared<std::string>("192.168.1.10");
    sources.nowMs = [now] { return *now; };
    sources.addresses = [ip] { return NetAddressMap{{"enp2s0", {{AF_INET, *ip, true}}}}; };
    InfoImpl info(sources);
    info.fill();
    *now = 1000;
    // At 1000 a rescan is already due, counted from the initial 0, but it finds the address
    // unchanged. The change comes with the rescan at 2000.
    const char* before = info.getNetAdapterIp();
    EXPECT_STREQ(before, "192.168.1.10");
    *ip = "10.20.30.40";
    *now = 2000;
    EXPECT_STREQ(info.getNetAdapterIp(), "10.20.30.40");
    EXPECT_STREQ(before, "192.168.1.10");  // still readable
}

TEST(InfoImpl, RouterSnapshotAndConnectedFrequency) {
    InfoSources sources = fixtureSources("laptop");
    auto scan = std::make_shared<std::vector<WlanBss>>();
    WlanBss home;
    home.bssid[5] = 1;
    home.ssid = "home";
    home.centerFrequencyKhz = 5180000;
    home.associated = true;
    scan->push_back(home);
    // The vector is copied at each call, so later edits through the pointer reach the next scan
    // but not results already taken.
    sources.wlanScan = [scan] { return std::optional<std::vector<WlanBss>>(*scan); };
    InfoImpl info(sources);
    info.fill();

    RouterInfoMap copy;
    info.copyRouterInfo(copy);
    ASSERT_EQ(copy.size(), 1u);
    // The key is the six BSSID bytes as hex digits without separators; only the last byte was set,
    // to 1.
    EXPECT_EQ(copy.at("000000000001").at("dot11Ssid"), "home");
    // The value is in kHz, as the scan gives it. It follows the state of the WLAN at the time of
    // the call, whereas the router map stays as fill() left it.
    EXPECT_EQ(info.currentConnectedWifiCenterFrequency(), 5180000);

    // A network joined after the snapshot is not in it.
    scan->at(0).associated = false;
    WlanBss later;
    later.bssid[5] = 2;
    later.ssid = "later";
    later.associated = true;
    scan->push_back(later);
    EXPECT_EQ(info.currentConnectedWifiCenterFrequency(), 0);
}

}  // namespace
}  // namespace cg::client::env
