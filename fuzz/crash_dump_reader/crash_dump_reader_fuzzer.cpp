// The crash report tool's dump reader over any bytes: a file the fake
// crash server or a test hands it. Input: the file's bytes.

#include "crashpost/dump/dump_reader.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crashpost::CrashDumpReader dump;
    std::string why;
    if (!dump.parse(std::string(reinterpret_cast<const char*>(data), size), &why)) return 0;
    (void)crashpost::describeDump(dump);
    std::string bytes;
    for (const crashpost::DumpMemoryRange& r : dump.memory()) {
        dump.readMemory(r.address, r.size, &bytes);
        dump.readMemory(r.address + r.size / 2, r.size, &bytes);  // across the next range
        dump.readMemory(r.address - 1, 2, &bytes);
    }
    dump.readMemory(UINT64_MAX - 4, 16, &bytes);
    return 0;
}
