#pragma once

// The report step's text half: the stack walk that decides the module a
// crash belongs to, and the report text with its signature, hash and token.
// Both read the crashed process through `CrashView` and write their results
// into CCrashPostInfo's report fields.
//
// Threads: the main thread, while the crashed process waits.

#include "crashpost/info/crash_post_info.h"
#include "crashpost/walk/process_maps.h"

#include <cstdint>
#include <string>
#include <vector>

namespace crashpost {

// What is known of the crashed process's address space.
struct CrashView {
    IRemoteMemory* memory = nullptr;
    std::vector<MapEntry> maps;
    std::vector<ModuleInfo> modules;
    std::string productFolder;  // with a trailing "/"; "" for none
    std::string windowsText;    // the window list
};

// Maps, modules (with build ids), the product folder and the window list of
// `info`'s process.
CrashView viewOfCrash(const CCrashPostInfo& info);

// The crash code of the block (crash_codes.h), the stack mapping of `view`
// deciding between overflow and access violation.
uint32_t crashCodeOfBlock(const tagCrashPostInfo& block, const CrashView& view);

// Walks at most `depth` frames and fills callStackText, crashSignature,
// errorModuleName, moduleOffsetText, currentModuleCandidate and
// errorModule. Frames in the handler's own stack are never walked: the
// walk starts from the registers of the fault.
void StackWalk(CCrashPostInfo& info, const CrashView& view, int depth);

// Expands the template into info.reportText, appends "Crash Signature: "
// and the hash, fills crashHash and crashInfoToken, and writes the report
// file (CreateTxtFile). `nowSeconds` 0 takes the clock.
bool BuildReportText(CCrashPostInfo& info, const CrashView& view, uint32_t nowSeconds = 0);

}  // namespace crashpost
