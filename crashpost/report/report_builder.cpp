/*
 * Turns the crash block and the crashed process's memory map into the report text, the crash hash
 * and the module to blame. viewOfCrash takes the snapshot the other functions work on. StackWalk
 * must come next: it leaves the call stack and the signature in the CCrashPostInfo, and
 * BuildReportText reads both from there. BuildReportText then derives the code, fills the
 * template, hashes the signature and writes the file.
 */
#include "crashpost/report/report_builder.h"

#include "crashpost/base/text_encoding.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/report/crash_codes.h"
#include "crashpost/report/report_text.h"
#include "crashpost/report/x11_windows.h"
#include "crashpost/walk/stack_walker.h"

#include <sys/ucontext.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>

namespace crashpost {
namespace {

constexpr char kTag[] = "crashpost";
constexpr int kSignatureFrames = 12;

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match without end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// The modules are derived from the maps just read, so both describe the same layout. `memory` may
// be null; StackWalk and BuildReportText check for it.
CrashView viewOfCrash(const CCrashPostInfo& info) {
    CrashView view;
    view.memory = info.memory();
    view.maps = readProcessMaps(info.processId());
    view.modules = modulesFromMaps(view.maps, true);
    view.productFolder = productFolder();
    view.windowsText = windowListText(info.processId());
    return view;
}

uint32_t crashCodeOfBlock(const tagCrashPostInfo& block, const CrashView& view) {
    bool nearStack = false;
    if (block.signal.signalNumber == SIGSEGV) {
        const uint64_t sp = block.context.gregs[REG_RSP];
        const uint64_t fault = block.signal.faultAddress;
        // The stack's mapping (a thread's guard page is one too), or, when
        // RSP ran off into the gap below the main stack, the mapping above.
        const MapEntry* stack = findMapping(view.maps, sp);
        if (stack == nullptr) {
            // Needs the maps sorted by start address. The entry found starts above `sp`, so the
            // subtraction below cannot wrap.
            auto above = std::upper_bound(view.maps.begin(), view.maps.end(), sp,
                                          [](uint64_t a, const MapEntry& e) { return a < e.start; });
            if (above != view.maps.end() && above->start - sp <= kStackGuardReachBytes) stack = &*above;
        }
        if (stack != nullptr) {
            // A mapping that starts at 0x7F0000200000 gives a `low` of 0x7F0000100000, so a fault
            // at 0x7F00001FFFF8 counts as near. The comparison stops `low` from wrapping for a
            // mapping in the first 1 MiB.
            const uint64_t low =
                stack->start > kStackGuardReachBytes ? stack->start - kStackGuardReachBytes : 0;
            nearStack = fault >= low && fault < stack->end;
        }
    }
    return crashCodeOf(block.signal, nearStack);
}

void StackWalk(CCrashPostInfo& info, const CrashView& view, int depth) {
    const tagCrashPostInfo* block = info.block();
    // Cleared before the null check, so an early return leaves no results of a previous walk.
    info.callStackText.clear();
    info.crashSignature.clear();
    info.errorModuleName.clear();
    info.moduleOffsetText.clear();
    info.currentModuleCandidate.clear();
    info.errorModule = ErrorModuleRecord();
    if (block == nullptr || view.memory == nullptr) return;
    const uint64_t* r = block->context.gregs;
    const uint64_t faultPc = r[REG_RIP];
    StackWalker walker(*view.memory, view.maps);
    const std::vector<StackFrame> frames = walker.walk(faultPc, r[REG_RSP], r[REG_RBP], depth);
    // A short walk is only logged; the frames it found are still used.
    if (static_cast<int>(frames.size()) < depth)
        Log(kTag, "ZK StackWalk. Failed! Level[%d]", static_cast<int>(frames.size()));

    bool systemDropped = false;
    int signatureFrames = 0;
    char line[128];
    for (size_t level = 0; level < frames.size(); ++level) {
        const uint64_t pc = frames[level].pc;
        if (pc == 0) {
            Log(kTag, "ZK StackWalk. Offset is zero! Level[%d]", static_cast<int>(level));
            continue;
        }
        const ModuleInfo* module = findModule(view.modules, pc);
        // Runs until a module is accepted. Result 3 clears the candidate, so the next frame is
        // tried, and a later result 2 then switches `show` off. errorModuleName keeps the first
        // module found, even when that one was dropped.
        if (info.currentModuleCandidate.empty()) {
            if (module != nullptr) {
                info.currentModuleCandidate = fileNameOf(module->path);
                // Measured from the crash address, not from this frame's pc: 0x401500 in a module
                // at 0x400000 gives "5376", in decimal. A module based at or above that address
                // gives "0", as the unsigned difference would wrap.
                info.moduleOffsetText = module->base < faultPc ? std::to_string(faultPc - module->base) : "0";
                if (info.errorModuleName.empty()) info.errorModuleName = info.currentModuleCandidate;
                const int result = evaluateModule(module->path, view.productFolder, &info.errorModule);
                if (result == 3) {
                    info.currentModuleCandidate.clear();
                    systemDropped = true;
                } else if (systemDropped && result == 2) {
                    info.errorModule.show = false;
                }
            } else {
                info.moduleOffsetText = "0";
            }
        }
        // Such a frame shows its absolute address and stays out of the signature, which holds only
        // offsets within modules and so does not change with the load address.
        if (module == nullptr) {
            snprintf(line, sizeof(line), "0x%016" PRIX64 "<unknown module>\r\n", pc);
            info.callStackText += line;
            continue;
        }
        snprintf(line, sizeof(line), " + %" PRIX64 "\r\n", pc - module->base);
        info.callStackText += fileNameWithoutExtension(module->path) + line;
        // At most 12 frames with a known module count. With pc 0x401500 and base 0x400000, a file
        // named app adds "app::0000000000001500;".
        if (signatureFrames < kSignatureFrames) {
            ++signatureFrames;
            snprintf(line, sizeof(line), "::%016" PRIX64 ";", pc - module->base);
            info.crashSignature += fileNameOf(module->path) + line;
        }
    }
    if (info.errorModuleName.empty()) info.errorModule.show = false;
}

// False without a block or memory, or when the file cannot be written; in that last case the text,
// hash and token in `info` are set all the same. `nowSeconds` goes into the token only, with 0
// meaning the current time; the TIME field always uses the clock.
bool BuildReportText(CCrashPostInfo& info, const CrashView& view, uint32_t nowSeconds) {
    const tagCrashPostInfo* block = info.block();
    if (block == nullptr || view.memory == nullptr) return false;
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char timeText[64];
    snprintf(timeText, sizeof(timeText), "%d/%d/%d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Version 1, 2, 34 becomes "1.02.0034".
    char version[48];
    snprintf(version, sizeof(version), "%d.%02d.%04lu", block->versionMajor, block->versionMinor,
             static_cast<unsigned long>(block->versionBuild));
    const uint32_t code = crashCodeOfBlock(*block, view);
    const std::string oneLine = replaceAll(info.callStackText, "\r\n", " ");

    const std::map<std::string, std::string> values = {
        {"OSINFO", osLine() + "\r\nCPU: " + cpuName()},
        {"APPNAME", info.appName()},
        {"APPCALLNAME", info.appCallName()},
        {"VERINFO", version},
        {"TIME", timeText},
        {"Exception", exceptionText(*block, code)},
        {"CALLSTACK", info.callStackText + "show in line:" + oneLine + "\r\n"},
        {"MODULES", moduleListText(view.modules, view.productFolder)},
        {"WINDOWS", view.windowsText},
        {"CONTEXT", registerText(*block, *view.memory, info.processReportText())},
    };
    info.reportText = expandReportTemplate(kReportTemplate, values);

    // The time and the report text stay out of the input, so the same code and signature in the
    // same version give the same hash.
    const std::string input = crashHashInput(info.versionNumber(), code, info.crashSignature);
    const std::string digest = md5Digest(input.data(), input.size());
    info.crashHash = upperHex(digest);
    info.reportText += "Crash Signature: " + info.crashHash;
    Log(kTag, "Hash=%s", info.crashHash.c_str());
    info.crashInfoToken = crashInfoToken(digest, nowSeconds != 0 ? nowSeconds : static_cast<uint32_t>(now),
                                         block->optionB != 0);
    return CreateTxtFile(info.reportTextPath(), info.reportText);
}

}  // namespace crashpost
