#pragma once

// Machine and network facts of the process (computer, CPU, memory, disk, GPU,
// display, OS, power, device and process ids, network type, WLAN).
//
// InfoFactory::instance() hands out the one instance, filling it on the first
// call; concurrent first callers wait until it is filled, and the object lives
// until process exit. Text results point into the instance and stay valid for
// the life of the process; the network texts (getNetAdapterName, Ip, Mac) may
// be replaced by a later refresh, so callers copy them at once.
//
// Threads: every operation may be called from any thread. Facts are fixed
// after the fill except the network facts (refreshed at most once per 1000 ms,
// under the instance's lock) and getCurrentResolution (queried on every call).
//
// The slot order below is part of the interface: the player calls it across
// the library boundary.

#include <cstdint>
#include <map>
#include <string>

#ifndef GAMELINK_ENV_EXPORT
#define GAMELINK_ENV_EXPORT __attribute__((visibility("default")))
#endif

namespace cg::client::env {

// Access points seen when the instance was built: key = BSSID as 12 lower-case
// hex digits, value = property name -> text ("dot11Ssid", "lRssi", ...).
using RouterInfoMap = std::map<std::string, std::map<std::string, std::string>>;

class IInfo {
public:
    virtual ~IInfo() = default;

    virtual const char* getComputerName() = 0;
    virtual const char* getManufacturer() = 0;
    virtual const char* getLocale() = 0;
    virtual const char* getModel() = 0;
    virtual const char* getCpu() = 0;
    virtual int32_t getCpuMhz() = 0;
    virtual int32_t getCpuCount() = 0;
    virtual int64_t getMemory() = 0;   // total physical memory, bytes
    virtual int64_t getRomSize() = 0;  // total of the fixed disks, whole GiB
    virtual const char* getGpuInfo() = 0;
    // Live "WxH" of the monitor under the pointer, at most 15 characters, in
    // one process-wide buffer that every call overwrites; empty on failure.
    virtual const char* getCurrentResolution() = 0;
    virtual const char* getResolutionText() = 0;
    virtual const char* getMaxResolutionText() = 0;
    virtual int32_t getMaxResolutionWidth() = 0;
    virtual int32_t getMaxResolutionHeight() = 0;
    virtual const char* getDpi() = 0;
    virtual int32_t getOsType() = 0;
    virtual int32_t getOsBit() = 0;
    virtual const char* getOsVersion() = 0;
    // 0 none, 2 wired, 3 wireless, 4 other.
    virtual int32_t getNetType() = 0;
    virtual const char* getNetAdapterName() = 0;
    virtual const char* getNetAdapterIp() = 0;
    virtual const char* getNetAdapterMac() = 0;
    virtual const char* getDirectX() = 0;
    virtual const char* getOpenGL() = 0;
    virtual bool isDwmEnabled() = 0;
    virtual int32_t getPowerBattery() = 0;    // 0 none, 1 present, 2 unknown
    virtual int32_t getPowerAcLine() = 0;     // 0 off line, 1 on line, 2 unknown
    virtual int32_t getCurRefreshRate() = 0;  // Hz
    virtual const char* getDeviceId() = 0;    // 32 lower-case hex digits
    virtual int32_t getDeviceType() = 0;      // 2 with a battery, else 1
    virtual const char* getProcessId() = 0;   // 32 lower-case hex digits, new per process
    virtual void copyRouterInfo(RouterInfoMap& out) = 0;
    // Centre frequency of the connected WLAN in kHz, 0 without one.
    virtual int32_t currentConnectedWifiCenterFrequency() = 0;
    virtual bool isIntelGpu() = 0;
    virtual bool isNvidiaGpu() = 0;
    virtual bool isAmdGpu() = 0;
    virtual bool isWin10OrLater() = 0;
};

class GAMELINK_ENV_EXPORT InfoFactory {
public:
    static IInfo* instance();
};

}  // namespace cg::client::env
