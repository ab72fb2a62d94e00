// File bytes through the reader of the launcher suite's ELF version note:
// whatever the headers and notes claim, nothing outside the input is read.
#include <cstddef>
#include <cstdint>

#include "launcher/common/elf_version_note.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MORVA::Common::FileVersionWords words;
    (void)MORVA::Common::readVersionNoteFromBytes(data, size, words);
    return 0;
}
