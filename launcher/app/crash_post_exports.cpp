// The crash-report interface MORVA exports to the modules it loads
// (MORVA.exports): the table's functions in their slot order, then the two
// hooks. Taking every address here keeps the whole table in the program,
// the parts the launcher never calls itself included.

#include "platform/crash/crash_client.h"
#include "platform/crash/crash_extras.h"

#include <cstdint>

namespace {

using namespace CrashPost;
using Slot = void (*)();

template <typename Function>
constexpr Slot slot(Function function) {
    return reinterpret_cast<Slot>(function);
}

__attribute__((used)) const Slot kCrashPostFunctions[] = {
    slot(&InitCrashPost),
    slot(&InitCrashPostEx),
    slot(&DoCrashPost),
    slot(&ValidateCrashPost),
    slot(&UninitCrashPost),
    slot(&SetCrashPostPath),
    slot(&SetCrashPostFlag),
    slot(&GetCrashPostFlag),
    slot(&SetCrashPostUin),
    slot(&SetCustomFiltFunc),
    slot(&GetCustomFiltFunc),
    slot(&GetCrashPostInfo),
    slot(&SetExtInfoW),
    slot(&SetExtInfo),
    slot(&SetExtDisplayText),
    slot(&SetExtRptFilePath),
    slot(&SetLogFileMd5Dir),
    slot(static_cast<int (*)(uint64_t, uint64_t)>(&AddExtraMem)),
    slot(static_cast<int (*)(const void*, uint64_t)>(&AddExtraMem)),
    slot(&AddIgnoreHookCheckModule),
    slot(&AddReleaseMonitorPoint),
    slot(&RecordCallStackIfNeed),
    slot(&RaiseSelfFatalException),
};
static_assert(sizeof(kCrashPostFunctions) / sizeof(kCrashPostFunctions[0]) == 23, "the whole table");

__attribute__((used)) void (** const kCrashPostHooks[])() = {&pfPreCrashPost, &pfPostCrashPost};

}  // namespace
