#pragma once

// A debugger captures one kind of data of a running game session as records
// of one dump file in a dump folder.
//
// A debugger is created disabled. While disabled it still records: its
// records are kept in memory (a bounded cache that drops its oldest records
// first) and land in the file, ahead of newer records, the next time it is
// enabled. While enabled, records are queued for the dump file's writer
// thread. When disable returns, every record written before it is in the
// file.
//
// Threads: every operation may be called from any thread. enable, disable
// and write of one debugger are serialised by the debugger, so a record
// written while another thread switches the debugger lands exactly once,
// either in the file or in the cache. Records of one writing thread keep
// their order.

#include <cstdint>

#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

class GAMELINK_API IDebugger {
public:
    // Factories delete debuggers through it; it disables first.
    virtual ~IDebugger() = default;

    // Opens the kind's dump file in `dumpDir` (a trailing '/' is optional)
    // and starts writing, cached records first. True when already enabled;
    // false, leaving the debugger disabled with its cache kept, for a null
    // or empty folder or a folder or file that cannot be made.
    virtual bool enable(const char* dumpDir) = 0;

    // Writes what is queued, closes the file and stops writing; nothing when
    // disabled.
    virtual void disable() = 0;

    virtual bool isEnabled() = 0;

    // One record of `len` bytes of `data`, stamped with the client clock.
    // False for null data or a negative length. Type 0 makes no record; it
    // only moves the cache to the file while enabled.
    virtual bool write(uint8_t type, uint8_t subType, const void* data, int32_t len) = 0;
};

}  // namespace cg::client::debug
