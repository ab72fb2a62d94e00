#pragma once

// Crash information blocks built by hand, the way the crash client lays
// them out (platform/crash/crash_info_block.h), for tests that hand
// the tool good and broken ones.

#include "platform/crash/crash_info_block.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace crashpost::testing {

struct ForgedTexts {
    std::string appName = "forgedapp";
    std::string appCallName = "Forged App";
    std::string modulePath = "/opt/forged/forgedapp";
    std::string extraText = "--again";
    std::string exePath = "/opt/forged/forgedapp.bin";
};

// A block of 8-byte words (so it may be read as tagCrashPostInfo in place)
// holding the five texts behind the fixed part.
struct ForgedBlock {
    std::vector<uint64_t> words;
    tagCrashPostInfo* info() { return reinterpret_cast<tagCrashPostInfo*>(words.data()); }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.data()); }
    size_t size() const { return reinterpret_cast<const tagCrashPostInfo*>(words.data())->size; }
};

inline ForgedBlock forgeBlock(const ForgedTexts& texts, uint32_t pid, uint32_t crashThread) {
    const std::string* all[5] = {&texts.appName, &texts.appCallName, &texts.modulePath, &texts.extraText,
                                 &texts.exePath};
    size_t size = sizeof(tagCrashPostInfo);
    for (const std::string* t : all) size += t->size() + 1;
    ForgedBlock block;
    block.words.assign((size + 7) / 8 + 1, 0);  // a spare word: tests move the size past the texts
    tagCrashPostInfo* info = block.info();
    info->size = static_cast<uint32_t>(size);
    info->version = kCrashPostInfoVersion;
    info->fixedSize = sizeof(tagCrashPostInfo);
    info->processId = pid;
    info->initThreadId = crashThread;
    info->crashThreadId = crashThread;
    info->versionMajor = 1;
    info->versionMinor = 2;
    info->versionBuild = 3;
    info->lcid = 2052;
    info->tickCount = 0xabc123;
    CrashPostString* fields[5] = {&info->appName, &info->appCallName, &info->modulePath, &info->extraText,
                                  &info->exePath};
    size_t offset = sizeof(tagCrashPostInfo);
    for (int i = 0; i < 5; ++i) {
        fields[i]->offset = static_cast<uint32_t>(offset);
        fields[i]->length = static_cast<uint32_t>(all[i]->size());
        std::memcpy(block.bytes() + offset, all[i]->c_str(), all[i]->size() + 1);
        offset += all[i]->size() + 1;
    }
    return block;
}

// An extra-information block as SetExtInfo builds it: `size` 0 means the
// client's own size.
inline std::vector<uint64_t> forgeExtBlock(uint32_t ext1, uint32_t ext2, const std::string& text,
                                           uint32_t size = 0) {
    const uint32_t natural = static_cast<uint32_t>(kCrashPostExtInfoHeaderBytes + text.size() + 1 + 2);
    const uint32_t bytes = size != 0 ? size : natural;
    std::vector<uint64_t> words((std::max(bytes, natural) + 7) / 8, 0);
    auto* ext = reinterpret_cast<CrashPostExtInfo*>(words.data());
    ext->size = bytes;
    ext->ext1 = ext1;
    ext->ext2 = ext2;
    std::memcpy(reinterpret_cast<char*>(words.data()) + kCrashPostExtInfoHeaderBytes, text.c_str(),
                text.size() + 1);
    return words;
}

}  // namespace crashpost::testing
