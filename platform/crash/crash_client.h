#pragma once

// The crash-report client of every program of the suite (the player and the
// launcher): hands a crash of this process to the separate crash report
// tool (layouts and command line in crash_info_block.h). Its extras (the
// release monitor, the self-raised exception) are in crash_extras.h; the
// player's client (morvacommon/crashpost) and the launcher's exported face
// (launcher/app/MORVA.exports) build on both.
//
// InitCrashPostEx allocates the crash information block and installs
// handlers for the fatal signals on an alternate stack (the initialising
// thread gets a 64 KB one, so its stack overflow is reported; a thread
// without an alternate stack that overflows dies without a report). On a
// crash, or when the program calls DoCrashPost, the report step:
//   1. takes the report lock (a fault of the reporting thread during the
//      report, or any entry after the first report, passes the signal on);
//   2. calls the custom filter; a non-zero result claims the crash: no
//      report, no later one either, and a crashing thread carries on (the
//      filter mended it, or the same fault comes again and is passed on);
//   3. parks the other threads (thread_suspend.h);
//   4. fills the block (signal, registers, thread, tick count);
//   5. calls pfPreCrashPost, runs the extra-memory collector if one is set
//      (guarded: a fault in it leaves its part out), then, unless
//      CRASHPOST_FLAG_NO_HOOK_CHECK is set, the module hook check: the code
//      of each loaded module that differs from its file goes to the
//      extra-memory list, one range per run of differing bytes
//      (module_hook_check.h; modules named by AddIgnoreHookCheckModule are
//      skipped, a fault while one is checked skips that one); then it
//      starts the tool from an absolute path with the hand-off eventfd and
//      the block's address, and waits for it;
//   6. calls pfPostCrashPost; when the tool set the event the process ends
//      at once (no exit handlers, no sanitizer's exit checks) with exit
//      status 128 + signal number; otherwise the threads go on,
//      the lock is released, and a crash signal meets the action that was in
//      force before InitCrashPostEx (by default: death by that signal).
// From the filter's call to the tool's start only async-signal-safe work is
// done; the block and the command line need no heap. The filter and the two
// hooks run in the same conditions and must keep to that too when
// CrashPostPointers::fromSignal is 1.
//
// Texts are UTF-8; a null text counts as empty.
//
// Threads: Init, Uninit, the setters and the registry calls from one thread
// at a time (the program's main thread). The report step from any thread;
// crashing threads are serialised by the report lock.

#include "platform/crash/crash_info_block.h"

#include <cstddef>
#include <cstdint>

// The interface a program of the suite offers its modules (the launcher
// exports it from its program): every name so marked, and nothing else.
#define CRASHPOST_EXPORT __attribute__((visibility("default")))

namespace CrashPost {

using CustomFilter = int (*)(CrashPostPointers* pointers);
// GetLogInfo: recorded as module path and offset for the tool, never called here.
using LogCallback = int (*)(tagCrashPostInfo* info, const char*, const char*, const char*, const char*,
                            void** data, unsigned long* size, void*);

// The log callback value that means "none": logCallbackOffset 1.
LogCallback noLogCallback();

// The tool's file name in the program's folder when no usable path was set.
extern const char* const kDefaultReporterName;
// The longest reporter path and display text accepted, in bytes.
constexpr size_t kMaxReporterPathBytes = kCrashPostPathBytes - 1;
constexpr size_t kMaxDisplayTextBytes = kCrashPostDisplayTextBytes - 1;

CRASHPOST_EXPORT void InitCrashPost(const char* appName, const char* appCallName, const char* modulePath,
                                    const char* extraText, uint16_t versionMajor, uint16_t versionMinor,
                                    uint32_t versionBuild, int optionA, int optionB, uint32_t lcid,
                                    uint32_t userParam, LogCallback logCallback);
// Does nothing while a block exists.
CRASHPOST_EXPORT void InitCrashPostEx(const char* appName, const char* appCallName, const char* modulePath,
                                      const char* extraText, uint16_t versionMajor, uint16_t versionMinor,
                                      uint32_t versionBuild, int optionA, int optionB, uint32_t lcid,
                                      uint32_t userParam, LogCallback logCallback, int initExOption);

// The report step with `pointers` (null: an explicit report without a
// signal) and a text. 0: not reported or the tool ended without the event;
// -1: the custom filter claimed it. Does not return when the tool set the
// event. Without a block, 0 and nothing happens.
CRASHPOST_EXPORT long DoCrashPost(CrashPostPointers* pointers, const char* reportText);

// Installs the handlers again when other code replaced them.
CRASHPOST_EXPORT void ValidateCrashPost();
// Puts back the signal actions of before, frees the block and the extra
// memory list. The reporter path, the extra information, the filter and the
// monitor sets stay.
CRASHPOST_EXPORT void UninitCrashPost();

// An absolute path of at most kMaxReporterPathBytes replaces the reporter
// path: 1. An empty, relative or longer one: 0, nothing changes.
CRASHPOST_EXPORT int SetCrashPostPath(const char* path);
// 0 without a block; else stores the flags: 1.
CRASHPOST_EXPORT int SetCrashPostFlag(uint32_t flags);
// The block's flags; 0 without a block.
CRASHPOST_EXPORT uint32_t GetCrashPostFlag();
// ValidateCrashPost, then stores uin when a block exists.
CRASHPOST_EXPORT void SetCrashPostUin(uint32_t uin, int unused);
CRASHPOST_EXPORT void SetCustomFiltFunc(CustomFilter filter);
CRASHPOST_EXPORT CustomFilter GetCustomFiltFunc();
CRASHPOST_EXPORT tagCrashPostInfo* GetCrashPostInfo();

// Replaces the extra-information block: the text cut to
// kCrashPostExtTextBytes with its terminator, at a character boundary; an
// empty text gives a 14-byte block. 0 when it cannot be allocated (then no
// block is kept).
CRASHPOST_EXPORT int SetExtInfoW(uint32_t ext1, uint32_t ext2, const wchar_t* text);
CRASHPOST_EXPORT int SetExtInfo(uint32_t ext1, uint32_t ext2, const char* text);
// The current extra-information block, null until set.
const CrashPostExtInfo* GetExtInfo();

// 0 without a block or for a text longer than kMaxDisplayTextBytes (the
// field is left as it was); else copies it: 1.
CRASHPOST_EXPORT int SetExtDisplayText(const char* text);

// The tool's per-application values (platform/crash/crash_post_store.h).
// 1 when written; 0 for an application name the store refuses.
CRASHPOST_EXPORT int SetExtRptFilePath(const char* appName, const char* filePath);
// "InstallDir", then "ExcDir" when excludedDir is non-empty, else "ExcDir"
// is removed.
CRASHPOST_EXPORT int SetLogFileMd5Dir(const char* appName, const char* installDir, const char* excludedDir);

// Appends a range to the extra-memory list: 1, or 0 without a block or
// when the list cannot grow. Async-signal-safe (the list lives in its own
// mapping).
CRASHPOST_EXPORT int AddExtraMem(uint64_t address, uint64_t size);
CRASHPOST_EXPORT int AddExtraMem(const void* address, uint64_t size);

// A client's own part of the extra memory, collected during the report after
// the other threads are parked: it may map one region with mmap, add it with
// AddExtraMem and hand it back in `mapping`/`mappingBytes` (the report unmaps
// it once the tool is done). A fault inside it is caught and leaves its part
// out. Null (the default) collects nothing.
using ExtraMemoryCollector = void (*)(void** mapping, size_t* mappingBytes);
void SetExtraMemoryCollector(ExtraMemoryCollector collector);

// The module hook check skips modules whose file name, lower-cased (ASCII
// letters), is `moduleName` lower-cased. The names stay for the process's
// life, across UninitCrashPost.
CRASHPOST_EXPORT void AddIgnoreHookCheckModule(const char* moduleName);

// The tool a report starts now: the path SetCrashPostPath set when it names
// an executable file, else kDefaultReporterName beside the program ("" before
// InitCrashPostEx).
const char* ReporterPath();

// Called right before the tool starts and after the wait (or a failed
// start); null by default.
CRASHPOST_EXPORT extern void (*pfPreCrashPost)();
CRASHPOST_EXPORT extern void (*pfPostCrashPost)();

}  // namespace CrashPost
