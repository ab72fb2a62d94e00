/*
 * Collects the machine facts once, in fill(), and serves them from one process-wide object.
 * InfoSources supplies the file root and the probes as functions, so the same code runs on the
 * real system or on a fixture tree. A probe that finds nothing is logged or passed over, and the
 * fill goes on. After the fill, the network getters rescan under m_netMutex at a limited rate,
 * while the current resolution and the WLAN frequency are queried on each call.
 */
#include "gamelink/env/info_impl.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/env/device_identity.h"
#include "gamelink/env/env_services.h"
#include "gamelink/env/router_info.h"
#include "platform/gpu/drm_gpus.h"
#include "platform/machine/machine_facts.h"
#include "platform/power/power_status.h"

namespace cg::client::env {

namespace platform = morva::platform;

namespace {

// Function names as they appear in the log. kFnInstance also labels the lines of makeDeviceId and
// logEnvironment.
constexpr const char* kFnInstance = "cg::client::env::InfoImpl::instance";
constexpr const char* kFnRefreshRate = "cg::client::env::InfoImpl::getRefreshRate";
constexpr const char* kFnRom = "cg::client::env::InfoImpl::getRom";
constexpr const char* kFnGpu = "cg::client::env::InfoImpl::getGpu";
constexpr const char* kFnResolution = "cg::client::env::InfoImpl::getResolution";
constexpr const char* kFnOs = "cg::client::env::InfoImpl::getOS";
constexpr const char* kFnDwm = "cg::client::env::InfoImpl::getDWM";
constexpr const char* kFnRouterInfo = "cg::client::env::InfoImpl::getRouterInfo";
constexpr const char* kFnFrequency = "cg::client::env::InfoImpl::currentConnectedWifiCenterFrequency";

// One process-wide buffer of getCurrentResolution, as callers expect.
char g_currentResolution[16];
// Keeps two callers from mixing their writes in the shared buffer.
std::mutex g_currentResolutionMutex;

std::string modeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// A firmware id as the computer-system facts keep it: absent stays empty, a
// present but empty one reads "Not set".
std::string dmiText(const std::optional<std::string>& value) {
    if (!value) return {};
    return value->empty() ? std::string("Not set") : *value;
}

}  // namespace

InfoSources InfoSources::system() {
    InfoSources s;
    s.root = "/";
    s.nowMs = &envTimeMs;
    // Reads "/" whatever root is set to later, so a caller that changes only root still gets the
    // addresses of this machine.
    s.addresses = [] { return platform::readSystemAddresses(platform::FileTree("/")); };
    s.display = [] { return platform::queryDisplay(); };
    s.composition = [] { return platform::compositionEnabled(); };
    s.wlanScan = [] { return platform::readWlanScan(); };
    s.getenv = [](const char* name) -> const char* { return std::getenv(name); };
    s.configHome = userConfigHome();
    return s;
}

// Gives each unset function a default, because calling an empty std::function throws. Apart from
// the clock, the defaults answer "nothing found", so a test sets only the probes it cares about.
InfoImpl::InfoImpl(InfoSources sources) : m_sources(std::move(sources)) {
    if (!m_sources.nowMs) m_sources.nowMs = &envTimeMs;
    if (!m_sources.addresses) m_sources.addresses = [] { return platform::NetAddressMap{}; };
    if (!m_sources.display) m_sources.display = [] { return std::optional<platform::DisplayFacts>(); };
    if (!m_sources.composition) m_sources.composition = [] { return std::optional<bool>(); };
    if (!m_sources.wlanScan)
        m_sources.wlanScan = [] { return std::optional<std::vector<platform::WlanBss>>(); };
    if (!m_sources.getenv) m_sources.getenv = [](const char*) -> const char* { return nullptr; };
}

namespace {
// True only on the thread that runs the fill; threads that wait for it see false. Calling
// instance() while it is true would enter the initialiser of the static a second time, which C++
// leaves undefined.
thread_local bool t_building = false;
}

bool InfoImpl::buildingOnThisThread() { return t_building; }

// Only the call that builds the object uses its sources argument; later calls ignore theirs.
InfoImpl* InfoImpl::instance(const std::function<InfoSources()>& sources) {
    // Built and filled inside the initialiser: a thread that comes while the
    // first one fills waits here, and nobody sees a half-filled instance.
    static InfoImpl* const s_instance = [&sources] {
        t_building = true;
        // Never deleted, so the pointers handed out stay valid while the process shuts down.
        auto* info = new InfoImpl(sources());
        info->fill();
        t_building = false;
        return info;
    }();
    return s_instance;
}

IInfo* InfoFactory::instance() { return InfoImpl::instance(); }

// Order matters in places: getResolution stores the display facts that getRefreshRate reads, and
// logEnvironment prints what the steps before it have set. A fact whose source is missing keeps
// its initial value, or gets an empty or zero one, and does not stop the steps after it.
void InfoImpl::fill() {
    const platform::FileTree files(m_sources.root);
    getOS();
    m_computerName = platform::readHostName(files);
    m_manufacturer = dmiText(platform::readDmiId(files, "sys_vendor"));
    m_model = dmiText(platform::readDmiId(files, "product_name"));
    m_locale = platform::localeName(m_sources.getenv);
    const platform::CpuFacts cpu = platform::readCpuFacts(files);
    m_cpu = cpu.name;
    m_cpuMhz = cpu.mhz;
    m_cpuCount = cpu.count;
    m_memoryBytes = platform::readTotalMemoryBytes(files).value_or(0);
    getRom();
    getGpu();
    getResolution();
    getDWM();
    {
        // The scan of the fill does not arm the throttle: the first getter
        // call scans again.
        std::lock_guard<std::mutex> lock(m_netMutex);
        refreshNetInfo();
    }
    if (const auto power = platform::readPowerStatus(files)) {
        m_acLine = power->acLine;
        m_battery = power->battery;
    }
    getRefreshRate();
    makeDeviceId();
    char uuid[33] = {};
    // Copies exactly 32 characters. If no UUID can be made, the process id keeps its initial
    // value.
    if (envUuid(uuid) == 0) m_processId.assign(uuid, 32);
    getRouterInfo();
    logEnvironment();
}

void InfoImpl::getOS() {
    m_osType = 1;
    const platform::OsFacts os = platform::readOsFacts(platform::FileTree(m_sources.root));
    m_osBit = os.is64Bit ? 64 : 32;
    // Major version 0 stands for an unreadable release. The type and the bit width are already set
    // by then; the version numbers and text are left alone.
    if (os.kernelMajor == 0) {
        envLog(kLogInfo, kFnOs, "read kernel release failed");
        return;
    }
    m_ntMajor = os.kernelMajor;
    m_ntMinor = os.kernelMinor;
    // Keeps the low 16 bits: patch 167 stays 167, while 70000 would become 4464.
    m_ntBuild = os.kernelPatch & 0xFFFF;
    m_osVersion = os.name + " (" + std::to_string(m_ntMajor) + "." + std::to_string(m_ntMinor) + "." +
                  std::to_string(m_ntBuild) + ")";
}

void InfoImpl::getRom() {
    const auto disks = platform::readFixedDisks(platform::FileTree(m_sources.root));
    uint64_t bytes = 0;
    for (const auto& disk : disks) bytes += disk.sizeBytes;
    if (disks.empty()) envLog(kLogError, kFnRom, "Failed to get the disk space drive");
    // Shifted after summing, so parts of a GiB add up across disks: two disks of 1.5 GiB give 3,
    // where rounding each one first would give 2.
    m_romGiB = bytes >> 30;
}

void InfoImpl::getGpu() {
    m_gpu.clear();
    for (const auto& gpu : platform::readDrmGpus(platform::FileTree(m_sources.root))) {
        // The separator goes between entries only: two cards read "A (1);B (2)".
        if (!m_gpu.empty()) m_gpu += ";";
        m_gpu += gpu.description + " (" + gpu.driverVersion + ")";
        m_gpuVendors.insert(static_cast<int32_t>(gpu.vendorId));
    }
    if (m_gpu.empty()) {
        envLog(kLogInfo, kFnGpu, "get gpu info failed");
    } else {
        envLog(kLogInfo, kFnGpu, "gpu info from drm");
    }
}

void InfoImpl::getResolution() {
    m_display = m_sources.display();
    // A display without a usable size leaves the resolution and DPI texts as they were. m_display
    // still keeps its facts, so getRefreshRate can use them.
    if (!m_display || m_display->width <= 0 || m_display->height <= 0) {
        envLog(kLogInfo, kFnResolution, "open display failed");
        return;
    }
    const platform::DisplayFacts& d = *m_display;
    float scale = 1.0f;
    if (d.logicalDpi == 96) {
        // At 96 DPI the scale comes from the two widths instead: 3840 over 1920 gives 2. Without a
        // monitor width it stays 1, which also avoids a division by zero.
        if (d.monitorWidth > 0) scale = static_cast<float>(d.width) / static_cast<float>(d.monitorWidth);
    } else {
        scale = static_cast<float>(d.logicalDpi) / 96.0f;
    }
    // Rounds to a whole percent. 2560 over 1536 is 1.6667, which gives 167 and a DPI text of
    // "160"; cutting would give 166 and "159".
    const int scale100 = static_cast<int>(scale * 100.0f + 0.5f);
    int maxWidth = d.width, maxHeight = d.height;
    // Compares areas in 64 bits, since the product of two large ints can overflow. The current
    // mode stays the maximum unless the reported one is really larger, which also covers a
    // reported size of 0.
    if (static_cast<int64_t>(d.maxWidth) * d.maxHeight > static_cast<int64_t>(maxWidth) * maxHeight) {
        maxWidth = d.maxWidth;
        maxHeight = d.maxHeight;
    }
    m_maxWidth = maxWidth;
    m_maxHeight = maxHeight;
    m_resolution = modeText(d.width, d.height);
    m_maxResolution = modeText(maxWidth, maxHeight);
    m_dpi = std::to_string(scale100 * 96 / 100);
}

void InfoImpl::getDWM() {
    const std::optional<bool> enabled = m_sources.composition();
    // No answer is not the same as "disabled": it leaves m_dwmEnabled alone and is reported under
    // its own code. The -1 is a fixed value in the text, not a result of the probe.
    if (!enabled) {
        envLog(kLogInfo, kFnDwm, "DwmIsCompositionEnabled return %ld", -1L);
        envReportError(kModuleApplication, kAppDwmQueryFailed, 0, "DwmIsCompositionEnabled return %ld", -1L);
        return;
    }
    m_dwmEnabled = *enabled;
    if (!m_dwmEnabled) envReportError(kModuleEnvironment, kEnvDwmDisabled, 1, "dwm is disabled");
}

void InfoImpl::getRefreshRate() {
    // Relies on getResolution having run before; it does not query the display itself.
    if (!m_display) {
        envLog(kLogInfo, kFnRefreshRate, "get desktop dc failed");
        return;
    }
    m_refreshRate = m_display->refreshHz;
}

void InfoImpl::makeDeviceId() {
    DeviceIdentity identity{platform::FileTree(m_sources.root)};
    // Has to come before anySourceFound, which is false until the text is built. The reference
    // points into identity and is good only as long as that object lives.
    const std::string& text = identity.buildHardwareText();
    // One non-empty text from any source is enough for the hash. The stored random id is used only
    // when there is none at all.
    if (identity.anySourceFound()) {
        m_deviceId = md5Hex(text);
        return;
    }
    m_deviceId = loadOrCreateFallbackDeviceId(m_sources.configHome);
    envLog(kLogInfo, kFnInstance, "no hardware identity found; device id kept in the config folder");
}

// Called from the fill, so the map shows the access points of that moment. Without a scan it stays
// as it was.
void InfoImpl::getRouterInfo() {
    const auto scan = m_sources.wlanScan();
    if (!scan) return;
    m_routerInfo = buildRouterInfo(*scan);
    envLog(kLogInfo, kFnRouterInfo, "getRouterInfo:%d,%u", 1, 0u);
}

void InfoImpl::copyRouterInfo(RouterInfoMap& out) {
    if (&out == &m_routerInfo) return;
    out = m_routerInfo;
}

int32_t InfoImpl::currentConnectedWifiCenterFrequency() {
    const auto scan = m_sources.wlanScan();
    if (!scan) return 0;
    std::vector<std::string> connected;
    for (const auto& bss : *scan)
        if (bss.associated) connected.push_back(bss.ssid);
    // The new scan supplies only the names of the networks connected now; their frequency is
    // looked up in the map made by the fill.
    const int32_t result = connectedCenterFrequency(m_routerInfo, connected);
    envLog(kLogInfo, kFnFrequency, "currentConnectedWifiCenterFrequency:%d,%u", 1, 0u);
    return result;
}

const char* InfoImpl::getCurrentResolution() {
    // Queried before the lock is taken, so a slow display does not hold up other callers.
    const auto d = m_sources.display();
    std::lock_guard<std::mutex> lock(g_currentResolutionMutex);
    std::memset(g_currentResolution, 0, sizeof g_currentResolution);
    if (d && d->width > 0 && d->height > 0) {
        // A size whose text does not fit is left empty rather than cut.
        const int n =
            std::snprintf(g_currentResolution, sizeof g_currentResolution, "%dx%d", d->width, d->height);
        // snprintf returns the length the full text needs, so 16 or more means it was cut:
        // "1234567x12345678" has 16 characters and leaves no room for the terminator.
        if (n < 0 || n >= static_cast<int>(sizeof g_currentResolution))
            std::memset(g_currentResolution, 0, sizeof g_currentResolution);
        int maxWidth = d->width, maxHeight = d->height;
        if (static_cast<int64_t>(d->maxWidth) * d->maxHeight > static_cast<int64_t>(maxWidth) * maxHeight) {
            maxWidth = d->maxWidth;
            maxHeight = d->maxHeight;
        }
        m_maxWidth = maxWidth;
        m_maxHeight = maxHeight;
    }
    return g_currentResolution;
}

// The caller holds m_netMutex. m_netScans goes up only when a scan has replaced m_net, not when
// the folder is missing.
void InfoImpl::refreshNetInfo() {
    const platform::FileTree files(m_sources.root);
    if (!files.isDirectory("sys/class/net")) return;  // a failing query keeps the previous facts
    m_net = chooseNetAdapter(platform::readNetAdapters(files, m_sources.addresses()));
    ++m_netScans;
}

// The caller holds m_netMutex. With the last refresh at 5000 ms, a call at 5999 keeps the facts
// and one at 6000 scans again.
void InfoImpl::refreshNetInfoIfDue() {
    const int64_t now = m_sources.nowMs();
    if (now - m_lastNetRefreshMs < 1000) return;  // a clock that went back counts as not due
    // Set before the scan, so a failing query also uses up its interval and is not repeated on
    // every call.
    m_lastNetRefreshMs = now;
    refreshNetInfo();
}

// A pointer into m_net would break when the next refresh replaces it, so the text is copied into
// m_netTexts and the pointer goes there. Equal texts share one entry, so repeated calls do not add
// more. The container has to keep its elements in place and entries must not be erased, or
// pointers already handed out would dangle.
const char* InfoImpl::keepNetText(const std::string& text) { return m_netTexts.insert(text).first->c_str(); }

// Like the three getters below, takes the lock, refreshes if due and then reads. Each call locks
// on its own, so a name and an address fetched one after the other can come from different scans.
int32_t InfoImpl::getNetType() {
    std::lock_guard<std::mutex> lock(m_netMutex);
    refreshNetInfoIfDue();
    return m_net.type;
}

const char* InfoImpl::getNetAdapterName() {
    std::lock_guard<std::mutex> lock(m_netMutex);
    refreshNetInfoIfDue();
    return keepNetText(m_net.name);
}

const char* InfoImpl::getNetAdapterIp() {
    std::lock_guard<std::mutex> lock(m_netMutex);
    refreshNetInfoIfDue();
    return keepNetText(m_net.ip);
}

const char* InfoImpl::getNetAdapterMac() {
    std::lock_guard<std::mutex> lock(m_netMutex);
    refreshNetInfoIfDue();
    return keepNetText(m_net.mac);
}

void InfoImpl::logEnvironment() {
    envLog(kLogInfo, kFnInstance, "********* environment begin *********");
    envLog(kLogInfo, kFnInstance, "manufacture     : %s", m_manufacturer.c_str());
    envLog(kLogInfo, kFnInstance, "model           : %s", m_model.c_str());
    envLog(kLogInfo, kFnInstance, "cpu             : %s", m_cpu.c_str());
    // The cast makes the argument match %lld on platforms where the 64-bit integer type is long.
    envLog(kLogInfo, kFnInstance, "mem             : %lld", static_cast<long long>(m_memoryBytes));
    envLog(kLogInfo, kFnInstance, "gpu             : %s", m_gpu.c_str());
    envLog(kLogInfo, kFnInstance, "resolution      : %s", m_resolution.c_str());
    envLog(kLogInfo, kFnInstance, "os type         : %d", m_osType);
    envLog(kLogInfo, kFnInstance, "os bit          : %d", m_osBit);
    envLog(kLogInfo, kFnInstance, "os version      : %s", m_osVersion.c_str());
    envLog(kLogInfo, kFnInstance, "dwm             : %s", m_dwmEnabled ? "enabled" : "disabled");
    envLog(kLogInfo, kFnInstance, "directx         : %s", m_directX.c_str());
    envLog(kLogInfo, kFnInstance, "opengl          : %s", m_openGL.c_str());
    envLog(kLogInfo, kFnInstance, "device id       : %s", m_deviceId.c_str());
    envLog(kLogInfo, kFnInstance, "dpi             : %s", m_dpi.c_str());
    envLog(kLogInfo, kFnInstance, "power ac line   : %d", m_acLine);
    envLog(kLogInfo, kFnInstance, "power battery   : %d", m_battery);
    envLog(kLogInfo, kFnInstance, "cur refresh rate: %d", m_refreshRate);
    envLog(kLogInfo, kFnInstance, "*********  environment end  *********");
}

}  // namespace cg::client::env
