/*
 * Gives the command-line parser a probe with fixed answers, whose memory is a map from start
 * address to bytes. parse() stores the block in that map, writes an argument naming the fake
 * descriptors, the address and the pid, and passes itself as the probe. Memory handed out is a
 * view onto the same map, so a test can add further regions before calling parse().
 */
#pragma once

// A pretend crashed process for the tool's in-process tests: readable
// regions at chosen addresses and a probe that hands them out, so that
// CCrashPostInfo parses a forged block without a second process.

#include "crashpost/info/process_probe.h"
#include "crashpost/info/forged_block_test_support.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace crashpost::testing {

constexpr int kFakeEventFd = 7;
constexpr int kFakeProcessFd = 8;
constexpr uint32_t kFakePid = 4242;
constexpr uint32_t kFakeThread = 4243;
constexpr uint64_t kFakeBlockAddress = 0x10000000;

class FakeRegions : public IRemoteMemory {
public:
    std::map<uint64_t, std::string> regions;
    size_t read(uint64_t address, void* out, size_t bytes) override {
        size_t done = 0;
        while (done < bytes) {
            const uint64_t at = address + done;
            // upper_bound gives the first region starting after `at`, so the one before it has the
            // nearest start at or below. With 16 bytes mapped at 0x1000, a read of 32 from 0x1008
            // copies 8, finds 0x1010 outside and returns 8; another region starting at 0x1010
            // would carry the read on.
            auto it = regions.upper_bound(at);
            if (it == regions.begin()) break;
            --it;
            if (at >= it->first + it->second.size()) break;
            const size_t n = std::min<size_t>(bytes - done, it->first + it->second.size() - at);
            memcpy(static_cast<char*>(out) + done, it->second.data() + (at - it->first), n);
            done += n;
        }
        return done;
    }
};

class FakeRegionsView : public IRemoteMemory {
public:
    explicit FakeRegionsView(FakeRegions* regions) : m_regions(regions) {}
    size_t read(uint64_t address, void* out, size_t bytes) override {
        return m_regions->read(address, out, bytes);
    }

private:
    FakeRegions* m_regions;
};

class FakeProcessProbe : public IProcessProbe {
public:
    FakeRegions regions;
    bool isEventDescriptor(int fd) override { return fd == kFakeEventFd; }
    long processDescriptorPid(int fd) override { return fd == kFakeProcessFd ? kFakePid : -1; }
    int openProcessDescriptor(uint32_t) override { return -1; }
    bool threadExists(uint32_t pid, uint32_t tid) override { return pid == kFakePid && tid == kFakeThread; }
    // The reader points into this probe and must not outlive it.
    std::unique_ptr<IRemoteMemory> memory(uint32_t) override {
        return std::make_unique<FakeRegionsView>(&regions);
    }
    bool setEvent(int) override { return true; }
    void closeDescriptor(int) override {}

    // Maps `block` at kFakeBlockAddress and parses it into `info`.
    bool parse(CCrashPostInfo& info, ForgedBlock& block) {
        // The length comes from the block's own size field, so a test that changes the field must
        // keep it within the allocated words.
        regions.regions[kFakeBlockAddress] =
            std::string(reinterpret_cast<const char*>(block.bytes()), block.size());
        char arg[128];
        snprintf(arg, sizeof(arg), "/buginfo:%016X:%016X:%016llX:%u", kFakeEventFd, kFakeProcessFd,
                 static_cast<unsigned long long>(kFakeBlockAddress), kFakePid);
        return info.PaseCmdLine({"/opt/crashpost", arg}, *this);
    }
};

}  // namespace crashpost::testing
