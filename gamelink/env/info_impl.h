#pragma once

// The one implementation of IInfo. Facts come from a system root (/ on a real
// machine, a fixture tree in tests) and from probes of the display and WLAN,
// all gathered in InfoSources so tests can give their own.
//
// Ownership and threads: see info.h. fill() runs once, on the thread that
// builds the instance, before the instance is handed to anyone, and logs the
// environment block as its last step; after it only the network facts (under
// m_netMutex), the live resolution buffer (under its own lock) and
// maxWidth/maxHeight (atomics) change.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gamelink/env/info.h"
#include "gamelink/env/net_choice.h"
#include "platform/display/x11_display.h"
#include "platform/netif/net_adapters.h"
#include "platform/wlan/wlan_scan.h"

namespace cg::client::env {

struct InfoSources {
    std::string root = "/";
    // Milliseconds of the process clock.
    std::function<int64_t()> nowMs;
    // Unicast addresses by interface name.
    std::function<morva::platform::NetAddressMap()> addresses;
    std::function<std::optional<morva::platform::DisplayFacts>()> display;
    std::function<std::optional<bool>()> composition;
    // nullopt when the machine has no WLAN service.
    std::function<std::optional<std::vector<morva::platform::WlanBss>>()> wlanScan;
    std::function<const char*(const char*)> getenv;
    // Where a fallback device id is kept ($XDG_CONFIG_HOME).
    std::string configHome;

    // The real machine: root "/", the X server of $DISPLAY and nl80211.
    static InfoSources system();
};

class InfoImpl final : public IInfo {
public:
    explicit InfoImpl(InfoSources sources);
    // Runs the fill steps once, the environment block's log last; the
    // instance is complete when it returns.
    void fill();

    // The process-wide instance, built from `sources` on the first call and
    // published only once filled; later calls ignore the argument.
    static InfoImpl* instance(const std::function<InfoSources()>& sources = &InfoSources::system);
    // True on the thread that is building the process-wide instance: what it
    // calls while filling (its error reports) must not ask for the instance.
    static bool buildingOnThisThread();

    const char* getComputerName() override { return m_computerName.c_str(); }
    const char* getManufacturer() override { return m_manufacturer.c_str(); }
    const char* getLocale() override { return m_locale.c_str(); }
    const char* getModel() override { return m_model.c_str(); }
    const char* getCpu() override { return m_cpu.c_str(); }
    int32_t getCpuMhz() override { return m_cpuMhz; }
    int32_t getCpuCount() override { return m_cpuCount; }
    int64_t getMemory() override { return static_cast<int64_t>(m_memoryBytes); }
    int64_t getRomSize() override { return static_cast<int64_t>(m_romGiB); }
    const char* getGpuInfo() override { return m_gpu.c_str(); }
    const char* getCurrentResolution() override;
    const char* getResolutionText() override { return m_resolution.c_str(); }
    const char* getMaxResolutionText() override { return m_maxResolution.c_str(); }
    int32_t getMaxResolutionWidth() override { return m_maxWidth.load(); }
    int32_t getMaxResolutionHeight() override { return m_maxHeight.load(); }
    const char* getDpi() override { return m_dpi.c_str(); }
    int32_t getOsType() override { return m_osType; }
    int32_t getOsBit() override { return m_osBit; }
    const char* getOsVersion() override { return m_osVersion.c_str(); }
    int32_t getNetType() override;
    const char* getNetAdapterName() override;
    const char* getNetAdapterIp() override;
    const char* getNetAdapterMac() override;
    const char* getDirectX() override { return m_directX.c_str(); }
    const char* getOpenGL() override { return m_openGL.c_str(); }
    bool isDwmEnabled() override { return m_dwmEnabled; }
    int32_t getPowerBattery() override { return m_battery; }
    int32_t getPowerAcLine() override { return m_acLine; }
    int32_t getCurRefreshRate() override { return m_refreshRate; }
    const char* getDeviceId() override { return m_deviceId.c_str(); }
    int32_t getDeviceType() override { return m_battery == 1 ? 2 : 1; }
    const char* getProcessId() override { return m_processId.c_str(); }
    void copyRouterInfo(RouterInfoMap& out) override;
    int32_t currentConnectedWifiCenterFrequency() override;
    bool isIntelGpu() override { return m_gpuVendors.count(0x8086) != 0; }
    bool isNvidiaGpu() override { return m_gpuVendors.count(0x10DE) != 0; }
    bool isAmdGpu() override { return m_gpuVendors.count(0x1002) != 0; }
    // No Windows here: the kernel's version numbers are no Windows version.
    bool isWin10OrLater() override { return false; }

    // Kernel release numbers behind getOsVersion.
    uint32_t kernelMajor() const { return m_ntMajor; }
    // Network scans made so far (the one of fill() included).
    int netScans() const { return m_netScans.load(); }

private:
    void getOS();
    void getRom();
    void getGpu();
    void getResolution();
    void getDWM();
    void getRefreshRate();
    void makeDeviceId();
    void getRouterInfo();
    void logEnvironment();
    void refreshNetInfo();
    void refreshNetInfoIfDue();

    InfoSources m_sources;
    std::optional<morva::platform::DisplayFacts> m_display;

    std::string m_computerName;
    std::string m_locale;
    std::string m_manufacturer;
    std::string m_model;
    std::string m_cpu;
    int32_t m_cpuMhz = 0;
    int32_t m_cpuCount = 0;
    uint64_t m_memoryBytes = 0;
    uint64_t m_romGiB = 0;
    std::string m_gpu;
    std::set<int32_t> m_gpuVendors;
    std::atomic<int32_t> m_maxWidth{0};
    std::atomic<int32_t> m_maxHeight{0};
    std::string m_resolution;
    std::string m_maxResolution;
    std::string m_dpi;
    int32_t m_refreshRate = 0;
    int32_t m_osType = 0;
    int32_t m_osBit = 0;
    std::string m_osVersion;
    uint32_t m_ntMajor = 0, m_ntMinor = 0, m_ntBuild = 0;
    int32_t m_acLine = 0;
    int32_t m_battery = 0;
    bool m_dwmEnabled = false;

    // Adapter texts handed out, kept for the life of the instance so a pointer
    // a caller holds never dangles after a refresh (set nodes do not move).
    const char* keepNetText(const std::string& text);

    std::mutex m_netMutex;
    NetChoice m_net;                   // guarded by m_netMutex
    std::set<std::string> m_netTexts;  // guarded by m_netMutex
    int64_t m_lastNetRefreshMs = 0;    // guarded by m_netMutex
    std::atomic<int> m_netScans{0};

    std::string m_directX;  // no Direct3D on this system: always empty
    std::string m_openGL;   // no OpenGL version is gathered: always empty
    std::string m_deviceId;
    std::string m_processId;
    RouterInfoMap m_routerInfo;  // written only by fill()
};

}  // namespace cg::client::env
