#pragma once

// The launcher's crash-report client: the same interface, block and tool
// command line as the player's client (platform/crash/crash_post_info.h),
// with what the launcher uses of it. The tool is "crashpost" in the
// program's folder, started by that absolute path, never looked up in PATH;
// ReporterAvailable tells the launcher whether it is there, to log it.
//
// On a fatal signal (handlers from platform/crash, on an alternate stack):
// the first report of the process runs the custom filter (non-zero claims
// the crash), parks the other threads, fills the block, starts the tool with
// the hand-off eventfd, a pidfd of the process and the block's address, and
// waits. When the tool sets the event the process ends with exit status
// 128 + signal number; otherwise the signal goes on to the action in force
// before. From the filter's call on only async-signal-safe work is done.
//
// Threads: the set-up calls on the main thread; the report on the crashing
// thread.

#include <cstdint>

#include "platform/crash/crash_post_info.h"

namespace CrashPost {

using CustomFilter = int (*)(CrashPostPointers* pointers);
using LogCallback = int (*)(tagCrashPostInfo* info, const char*, const char*, const char*, const char*,
                            void** data, unsigned long* size, void*);

// The log callback value that means "none": logCallbackOffset 1.
LogCallback noLogCallback();

// The tool's file name in the program's folder.
extern const char* const kDefaultReporterName;

// Does nothing while a block exists.
void InitCrashPostEx(const char* appName, const char* appCallName, const char* modulePath,
                     const char* extraText, uint16_t versionMajor, uint16_t versionMinor,
                     uint32_t versionBuild, int optionA, int optionB, uint32_t lcid, uint32_t userParam,
                     LogCallback logCallback, int initExOption);
// Installs the handlers again when other code replaced them.
void ValidateCrashPost();
// 0 without a block; else stores the flags: 1.
int SetCrashPostFlag(uint32_t flags);
// ValidateCrashPost, then stores uin when a block exists.
void SetCrashPostUin(uint32_t uin, int unused);
void SetCustomFiltFunc(CustomFilter filter);
tagCrashPostInfo* GetCrashPostInfo();
// The crash report tool's per-application values: "InstallDir" (the
// folders it lists with MD5 sums), then "ExcDir" when excludedDir is
// non-empty, else "ExcDir" is removed. 1 when written; 0 for an application
// name the store refuses.
int SetLogFileMd5Dir(const char* appName, const char* installDir, const char* excludedDir);
// The tool's absolute path ("" before InitCrashPostEx).
const char* ReporterPath();
// True when ReporterPath names an executable file.
bool ReporterAvailable();

}  // namespace CrashPost
