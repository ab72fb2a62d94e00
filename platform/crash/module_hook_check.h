#pragma once

// Finds code of the loaded modules that differs in memory from the module's
// file, so that a crash dump can carry it: a hook written over a function's
// entry, a debugger's breakpoint, code damaged by a stray write. A module's
// code segments are the readable, executable, not writable mappings of a
// file that /proc/self/maps lists; each is compared, as far as the file
// covers it, with the file's bytes at the mapped offset, and every run of
// differing bytes is handed on.
//
// Only the pages that may differ are read: those the process holds a
// private copy of (/proc/self/pagemap: present and anonymous, or swapped
// out). Every other page of such a mapping is the file's page cache, or is
// read from the file when touched, so it cannot differ; comparing only the
// copies keeps a process with a hundred megabytes of code (a software GL
// driver) from spending the hand-off's time budget on it. Without a
// pagemap every page is compared.
//
// A file that is no longer the mapped one (replaced on disk since it was
// loaded: another inode, or no longer a regular file) is not compared: it
// would differ everywhere without a byte having been patched.
//
// Everything here is async-signal-safe: system calls and this module's own
// fixed buffers, no heap, no locks. For the same reason it is not reentrant:
// one caller at a time (the crash report's lock serialises them). Reading a
// mapping can fault (a file cut short under it): the caller guards each
// checkModuleHooks call and closes the descriptor it gave, whatever happened.

#include <cstddef>
#include <cstdint>

namespace morva::platform::crash {

// One code segment, as a line of /proc/self/maps gives it.
struct CodeSegment {
    uint64_t start;  // [start, end): its addresses in this process
    uint64_t end;
    uint64_t fileOffset;  // the file offset mapped at `start`
    uint64_t inode;       // of the mapped file
    const char* path;     // absolute, NUL-terminated; valid during the visit only
};

// The work one report may spend on the check, counted down as it goes: a
// huge module, or one rewritten wholesale, must not hold up the hand-off to
// the tool.
struct HookCheckBudget {
    uint64_t bytesLeft;  // bytes compared
    uint32_t runsLeft;   // runs handed on
};
// Some 16 000 private pages of code, far more than hooks or breakpoints
// make; where every page must be compared (no pagemap), about 150 ms on a
// busy machine.
constexpr uint64_t kHookCheckMaxBytes = uint64_t{64} << 20;
// Each run becomes one range of the dump; this many leave room in the
// client's first extra-memory list for its own ranges.
constexpr uint32_t kHookCheckMaxRuns = 1000;

// Parses one line of a maps file (NUL-terminated, without its newline).
// True, with `segment` filled (its path points into `line`), for a readable,
// executable, not writable mapping of a file named by an absolute path.
bool parseCodeSegment(const char* line, CodeSegment* segment);

// Calls `visit` for each code segment of /proc/self/maps, in address order,
// until it returns false. A line longer than this module's buffer is
// skipped. False when the maps cannot be opened.
using CodeSegmentVisitor = bool (*)(const CodeSegment& segment, void* context);
bool forEachCodeSegment(CodeSegmentVisitor visit, void* context);

// The segment's file, opened read-only and close-on-exec, or -1 when it
// cannot be opened or is not the mapped file.
int openSegmentFile(const CodeSegment& segment);

// /proc/self/pagemap, opened read-only and close-on-exec, or -1.
int openPageMap();

// Receives one run of differing bytes at `address`; false stops the check.
using DifferingRunSink = bool (*)(uint64_t address, uint64_t bytes, void* context);

// `checkModuleHooks`: compares the part of `segment` that its file `fd`
// (from openSegmentFile) covers with the file's bytes, on the pages that
// `pageMap` (from openPageMap, or -1: all of them) shows may differ, and
// hands each run of differing bytes to `sink`, in address order, counting
// both down in `budget`. When the byte budget ends inside a run, the run is
// handed on up to there. False when the check must stop for every module:
// the budget is spent or the sink said so.
bool checkModuleHooks(const CodeSegment& segment, int fd, int pageMap, HookCheckBudget* budget,
                      DifferingRunSink sink, void* context);

}  // namespace morva::platform::crash
