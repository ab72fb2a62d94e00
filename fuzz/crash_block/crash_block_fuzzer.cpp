// The crash report tool's reading of its command line, the crash
// information block, the report text, the extra-memory list and the
// extra-information block, over a fake crashed process.
//
// Input: u16 little-endian length of the argument text, the text (one
// argument per line), u32 length of the block, the block's bytes (mapped at
// kBlockAddress), then the extra block's bytes (mapped at kExtAddress). The
// block's own pointers (report text, extra-memory list) may point into
// either region.

#include "crashpost/info/crash_post_info.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The tool's logger stays off in this program, as in any host that exports this.
extern "C" __attribute__((visibility("default"), used)) const int NoVQLog = 1;

namespace {

constexpr uint64_t kBlockAddress = 0x100000000;
constexpr uint64_t kExtAddress = 0x200000000;
constexpr uint32_t kPid = 4242;
constexpr uint32_t kThread = 4243;

class RegionMemory : public crashpost::IRemoteMemory {
public:
    RegionMemory(std::string block, std::string ext) : m_block(std::move(block)), m_ext(std::move(ext)) {}
    size_t read(uint64_t address, void* out, size_t bytes) override {
        for (const auto& region :
             {std::make_pair(kBlockAddress, &m_block), std::make_pair(kExtAddress, &m_ext)}) {
            const std::string& data = *region.second;
            if (address < region.first || address - region.first >= data.size()) continue;
            size_t n = std::min<size_t>(bytes, data.size() - (address - region.first));
            memcpy(out, data.data() + (address - region.first), n);
            return n;
        }
        return 0;
    }

private:
    std::string m_block;
    std::string m_ext;
};

class FakeProbe : public crashpost::IProcessProbe {
public:
    FakeProbe(std::string block, std::string ext) : m_block(std::move(block)), m_ext(std::move(ext)) {}
    bool isEventDescriptor(int fd) override { return fd == 7; }
    long processDescriptorPid(int fd) override { return fd == 8 || fd == 9 ? kPid : -1; }
    int openProcessDescriptor(uint32_t pid) override { return pid == kPid ? 9 : -1; }
    bool threadExists(uint32_t pid, uint32_t tid) override { return pid == kPid && tid == kThread; }
    std::unique_ptr<crashpost::IRemoteMemory> memory(uint32_t) override {
        return std::make_unique<RegionMemory>(m_block, m_ext);
    }
    bool setEvent(int) override { return true; }
    void closeDescriptor(int) override {}

private:
    std::string m_block;
    std::string m_ext;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto take = [&](size_t bytes) {
        std::string part(reinterpret_cast<const char*>(data) + at, std::min(bytes, size - at));
        at += part.size();
        return part;
    };
    if (size < 2) return 0;
    const size_t argsLength = data[0] | (size_t{data[1]} << 8);
    at = 2;
    const std::string argText = take(argsLength);
    const std::string lengthBytes = take(4);
    uint32_t blockLength = 0;
    memcpy(&blockLength, lengthBytes.data(), lengthBytes.size());
    const std::string block = take(blockLength);
    const std::string ext = take(size - at);

    std::vector<std::string> args = {"crashpost"};
    size_t start = 0;
    while (start <= argText.size()) {
        size_t end = argText.find('\n', start);
        if (end == std::string::npos) end = argText.size();
        args.push_back(argText.substr(start, end - start));
        start = end + 1;
    }
    FakeProbe probe(block, ext);
    crashpost::CCrashPostInfo info;
    if (info.PaseCmdLine(args, probe)) {
        // What later steps read must be what was checked.
        const tagCrashPostInfo* b = info.block();
        if (b == nullptr || b->size > crashpost::kMaxCrashPostInfoBytes || b->processId != kPid)
            __builtin_trap();
        if (info.processReportText().size() > crashpost::kMaxReportTextBytes) __builtin_trap();
        if (info.hasExtBlock() && info.extText().size() >= crashpost::kMaxExtInfoBytes) __builtin_trap();
        (void)info.versionNumber();
    }
    return 0;
}
