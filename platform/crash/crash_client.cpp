#include "platform/crash/crash_client.h"

#include "platform/crash/crash_post_store.h"
#include "platform/crash/fatal_signals.h"
#include "platform/crash/module_hook_check.h"
#include "platform/crash/thread_suspend.h"
#include "platform/crash/tool_launch.h"

#include <dlfcn.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace CrashPost {

const char* const kDefaultReporterName = "crashpost";
void (*pfPreCrashPost)() = nullptr;
void (*pfPostCrashPost)() = nullptr;

namespace {

namespace pc = morva::platform::crash;

// How long the report waits for the other threads to park, and to leave.
constexpr int kSuspendDeadlineMs = 2000;

std::atomic<tagCrashPostInfo*> g_info{nullptr};
std::atomic<CrashPostExtInfo*> g_extInfo{nullptr};
std::atomic<CustomFilter> g_filter{nullptr};
// Both NUL-terminated; the default is "<program folder>/<kDefaultReporterName>".
char g_reporterPath[kCrashPostPathBytes];
char g_defaultReporterPath[kCrashPostPathBytes];
// The tool's descriptors, made at set-up so that a report need not allocate.
std::atomic<pc::ToolDescriptors*> g_toolDescriptors{nullptr};
// How long a report waits for the tool; CRASHPOST_TOOL_WAIT_MS at set-up may change it.
int g_toolWaitLimitMs = pc::kDefaultToolWaitLimitMs;

// 1 from the first entry into the report, for the rest of the process: a
// claimed crash ends reporting too.
std::atomic<int> g_reported{0};

// The report lock: kernel thread id of its owner, 0 when free (futex word).
std::atomic<uint32_t> g_lockOwner{0};

// The extra-memory list, in its own mapping so that a report can grow it.
std::atomic<CrashPostExtraMemList*> g_extraMem{nullptr};
size_t g_extraMemBytes = 0;

// The innermost guarded step of the report: a fault of the reporting
// thread inside it jumps back there. Null outside every guarded step.
sigjmp_buf* volatile g_guardJump = nullptr;

// Lower-cased file names of the modules the hook check skips, guarded by a
// flag rather than a mutex so that the crash path can try it from a signal
// handler: a report reads the set only when it finds the flag clear (a
// parked thread may be inside AddIgnoreHookCheckModule), else it checks no
// module.
std::atomic<bool> g_ignoredModulesBusy{false};
std::set<std::string, std::less<>> g_ignoredModules;

// Set by a client's extras (the player's release monitor); runs inside the
// report, guarded.
std::atomic<ExtraMemoryCollector> g_collector{nullptr};

const char kEmptyText[] = "";

// Runs `step`; a fault inside it ends the step and gives false. Steps nest:
// a fault comes back to the innermost one.
template <typename Step>
bool guarded(Step&& step) {
    sigjmp_buf jump;
    sigjmp_buf* const outer = g_guardJump;
    volatile bool completed = false;
    if (sigsetjmp(jump, 1) == 0) {
        g_guardJump = &jump;
        step();
        completed = true;
    }
    g_guardJump = outer;
    return completed;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the file name of `path`, lower-cased, is in the ignored set.
// Called with the set's flag held; no heap.
bool isIgnoredModule(const char* path) {
    const char* name = strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    char lowered[NAME_MAX + 1];
    size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        if (n == NAME_MAX) return false;  // longer than any file name: in no set
        lowered[n] = lowerAscii(name[n]);
    }
    lowered[n] = '\0';
    return g_ignoredModules.find(static_cast<const char*>(lowered)) != g_ignoredModules.end();
}

bool addDifferingRun(uint64_t address, uint64_t bytes, void*) { return AddExtraMem(address, bytes) == 1; }

struct HookWalk {
    int pageMap;
    pc::HookCheckBudget budget;
};

bool checkCodeSegment(const pc::CodeSegment& segment, void* context) {
    auto* walk = static_cast<HookWalk*>(context);
    if (isIgnoredModule(segment.path)) return true;
    const int fd = pc::openSegmentFile(segment);
    if (fd < 0) return true;
    // A fault while this module is compared skips the module, not the walk.
    volatile bool goOn = true;
    guarded([&] {
        goOn = pc::checkModuleHooks(segment, fd, walk->pageMap, &walk->budget, &addDifferingRun, nullptr);
    });
    pc::closeDescriptor(fd);
    return goOn && walk->budget.bytesLeft > 0 && walk->budget.runsLeft > 0;
}

// Hands the code that differs from the modules' files to the dump as extra
// memory (module_hook_check.h). A fault in the walk itself ends it.
void checkLoadedModules() {
    if (g_ignoredModulesBusy.exchange(true, std::memory_order_acquire)) return;
    HookWalk walk{pc::openPageMap(), {pc::kHookCheckMaxBytes, pc::kHookCheckMaxRuns}};
    guarded([&] { pc::forEachCodeSegment(&checkCodeSegment, &walk); });
    pc::closeDescriptor(walk.pageMap);
    g_ignoredModulesBusy.store(false, std::memory_order_release);
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// False when the calling thread holds the lock already (a fault during its
// own report).
bool enterReportLock() {
    uint32_t self = static_cast<uint32_t>(pc::currentThreadId());
    for (;;) {
        uint32_t owner = 0;
        if (g_lockOwner.compare_exchange_strong(owner, self)) return true;
        if (owner == self) return false;
        futex(&g_lockOwner, FUTEX_WAIT, owner);
    }
}

void leaveReportLock() {
    g_lockOwner.store(0);
    futex(&g_lockOwner, FUTEX_WAKE, INT32_MAX);
}

std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

std::string programPath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<size_t>(n));
}

uint64_t tickMs() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void fillLogCallback(tagCrashPostInfo* info, LogCallback callback) {
    if (callback == nullptr) return;
    if (callback == noLogCallback()) {
        info->logCallbackOffset = 1;
        return;
    }
    Dl_info where;
    link_map* module = nullptr;
    if (dladdr1(reinterpret_cast<void*>(callback), &where, reinterpret_cast<void**>(&module),
                RTLD_DL_LINKMAP) == 0 ||
        where.dli_fbase == nullptr) {
        return;
    }
    // The program itself has the empty name in the loader's list.
    if (module == nullptr || module->l_name == nullptr || module->l_name[0] == '\0') return;
    pc::copyText(info->logCallbackModule, sizeof(info->logCallbackModule), module->l_name);
    info->logCallbackOffset =
        reinterpret_cast<uintptr_t>(callback) - reinterpret_cast<uintptr_t>(where.dli_fbase);
}

void fillSignal(tagCrashPostInfo* info, const CrashPostPointers* pointers) {
    std::memset(&info->signal, 0, sizeof(info->signal));
    std::memset(&info->context, 0, sizeof(info->context));
    if (pointers == nullptr) return;
    info->signal.signalNumber = pointers->signalNumber;
    if (const auto* signal = static_cast<const siginfo_t*>(pointers->signalInfo)) {
        info->signal.signalNumber = signal->si_signo;
        info->signal.signalCode = signal->si_code;
        info->signal.signalErrno = signal->si_errno;
        if (signal->si_code > 0) {
            info->signal.faultAddress = reinterpret_cast<uintptr_t>(signal->si_addr);
        } else {
            info->signal.senderPid = static_cast<uint32_t>(signal->si_pid);
            info->signal.senderUid = static_cast<uint32_t>(signal->si_uid);
            if (signal->si_code == SI_QUEUE) {
                info->signal.value = reinterpret_cast<uintptr_t>(signal->si_value.sival_ptr);
            }
        }
    }
    if (const auto* context = static_cast<const ucontext_t*>(pointers->context)) {
        static_assert(sizeof(info->context.gregs) == sizeof(context->uc_mcontext.gregs), "register count");
        std::memcpy(info->context.gregs, context->uc_mcontext.gregs, sizeof(info->context.gregs));
        if (context->uc_mcontext.fpregs != nullptr) {
            static_assert(sizeof(info->context.fxsave) == sizeof(*context->uc_mcontext.fpregs),
                          "FXSAVE image");
            std::memcpy(info->context.fxsave, context->uc_mcontext.fpregs, sizeof(info->context.fxsave));
        }
    }
}

// The report step. Async-signal-safe from the filter's call to the tool's
// start; `pointers->fromSignal` says whether it runs in a signal handler.
long launchReporter(CrashPostPointers* pointers, const char* reportText) {
    tagCrashPostInfo* info = g_info.load();
    if (info == nullptr) return 0;
    if (!enterReportLock()) return 0;  // a fault of our own report: pass it on
    if (g_reported.exchange(1) != 0) {
        leaveReportLock();
        return 0;
    }
    CustomFilter filter = g_filter.load();
    if (filter != nullptr && filter(pointers) != 0) {
        // Claimed: no report, and the flag stays, so no later crash of this
        // process is reported either; the crashing thread carries on.
        leaveReportLock();
        return -1;
    }

    pc::suspendOtherThreads(kSuspendDeadlineMs);

    if (reportText == nullptr) reportText = kEmptyText;
    // A child forked after InitCrashPostEx reports itself, not its parent.
    info->processId = static_cast<uint32_t>(getpid());
    info->crashThreadId = static_cast<uint32_t>(pc::currentThreadId());
    info->crashThreadPointer = static_cast<uint64_t>(pthread_self());
    info->exceptionPointers = reinterpret_cast<uintptr_t>(pointers);
    fillSignal(info, pointers);
    info->reportText = reinterpret_cast<uintptr_t>(reportText);
    info->reportTextLength = static_cast<uint32_t>(strlen(reportText));
    info->tickCount = (info->flags & CRASHPOST_FLAG_NO_TICK) ? 0 : tickMs();
    void* stackLimit = nullptr;
    void* stackBase = nullptr;
    pc::currentAlternateStack(&stackLimit, &stackBase);
    info->savedStackLimit = reinterpret_cast<uintptr_t>(stackLimit);
    info->savedStackBase = reinterpret_cast<uintptr_t>(stackBase);

    if (pfPreCrashPost != nullptr) pfPreCrashPost();

    bool handedOff = false;
    int event = pc::createHandOffEvent();
    if (event >= 0) {
        int self = pc::openOwnProcessDescriptor();  // 0 on the command line when there is none
        const char* reporter = ReporterPath();

        void* collected = nullptr;
        size_t collectedBytes = 0;
        if (ExtraMemoryCollector collect = g_collector.load()) {
            guarded([&] { collect(&collected, &collectedBytes); });
        }
        if ((info->flags & CRASHPOST_FLAG_NO_HOOK_CHECK) == 0) checkLoadedModules();

        // "/buginfo:" + 4 x 16 hex digits with colons, decimal pid; all on the stack.
        char bugInfo[128];
        char extInfo[64];
        char* at = bugInfo + pc::copyText(bugInfo, sizeof(bugInfo), kCrashPostBugInfoOption);
        // The numbers the tool finds them under, not ours.
        at += pc::formatHex(at, static_cast<uint64_t>(pc::kToolEventDescriptor), kCrashPostHexDigits);
        *at++ = ':';
        at += pc::formatHex(at, static_cast<uint64_t>(self >= 0 ? pc::kToolProcessDescriptor : 0),
                            kCrashPostHexDigits);
        *at++ = ':';
        at += pc::formatHex(at, reinterpret_cast<uintptr_t>(info), kCrashPostHexDigits);
        *at++ = ':';
        pc::formatDecimal(at, static_cast<uint64_t>(info->processId));
        at = extInfo + pc::copyText(extInfo, sizeof(extInfo), kCrashPostExtInfoOption);
        pc::formatHex(at, reinterpret_cast<uintptr_t>(g_extInfo.load()), kCrashPostHexDigits);
        char* argv[] = {const_cast<char*>(reporter), bugInfo, extInfo, nullptr};

        pc::allowDescendantsToRead(true);
        const pc::ToolDescriptors* tool = g_toolDescriptors.load();
        handedOff = tool != nullptr && pc::runToolAndWait(*tool, argv, event, self, g_toolWaitLimitMs) ==
                                           pc::ToolWaitResult::kHandedOff;
        pc::allowDescendantsToRead(false);
        if (collected != nullptr) munmap(collected, collectedBytes);
        pc::closeDescriptor(self);
        pc::closeDescriptor(event);
    }

    if (pfPostCrashPost != nullptr) pfPostCrashPost();
    // The tool has what it needs: the process ends at once, with nothing of
    // it run any more. Not even a sanitizer's checks at _exit, which would
    // judge a process stopped in a crash (its finished threads never joined,
    // the others parked) and replace the status with their own.
    if (handedOff) syscall(SYS_exit_group, 128 + (info->signal.signalNumber & 0x7F));

    pc::resumeOtherThreads(kSuspendDeadlineMs);
    leaveReportLock();
    return 0;
}

void fatalSignalHandler(int signalNumber, siginfo_t* info, void* context) {
    int savedErrno = errno;
    sigjmp_buf* const guard = g_guardJump;
    if (guard != nullptr && g_lockOwner.load() == static_cast<uint32_t>(pc::currentThreadId()))
        siglongjmp(*guard, 1);
    CrashPostPointers pointers{signalNumber, 1, info, context};
    long result = launchReporter(&pointers, kEmptyText);
    // Claimed: return and let the thread carry on (the filter mended it, or
    // the fault comes again and, reporting being over, is passed on).
    if (result == 0) pc::passOn(signalNumber, info);
    errno = savedErrno;
}

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

LogCallback noLogCallback() { return reinterpret_cast<LogCallback>(static_cast<intptr_t>(-1)); }

void InitCrashPost(const char* appName, const char* appCallName, const char* modulePath,
                   const char* extraText, uint16_t versionMajor, uint16_t versionMinor, uint32_t versionBuild,
                   int optionA, int optionB, uint32_t lcid, uint32_t userParam, LogCallback logCallback) {
    InitCrashPostEx(appName, appCallName, modulePath, extraText, versionMajor, versionMinor, versionBuild,
                    optionA, optionB, lcid, userParam, logCallback, 0);
}

void InitCrashPostEx(const char* appName, const char* appCallName, const char* modulePath,
                     const char* extraText, uint16_t versionMajor, uint16_t versionMinor,
                     uint32_t versionBuild, int optionA, int optionB, uint32_t lcid, uint32_t userParam,
                     LogCallback logCallback, int initExOption) {
    if (g_info.load() != nullptr) return;
    const std::string exePath = programPath();
    const std::string texts[5] = {text(appName), text(appCallName), text(modulePath), text(extraText),
                                  exePath};
    size_t size = sizeof(tagCrashPostInfo);
    for (const std::string& t : texts) size += t.size() + 1;
    if (size > UINT32_MAX) return;
    auto* info = static_cast<tagCrashPostInfo*>(calloc(1, size));
    if (info == nullptr) return;

    info->size = static_cast<uint32_t>(size);
    info->version = kCrashPostInfoVersion;
    info->fixedSize = sizeof(tagCrashPostInfo);
    info->processId = static_cast<uint32_t>(getpid());
    info->initThreadId = static_cast<uint32_t>(pc::currentThreadId());
    info->lcid = lcid;
    info->userParam = userParam;
    info->versionMajor = versionMajor;
    info->versionMinor = versionMinor;
    info->versionBuild = versionBuild;
    info->optionA = optionA != 0 ? 1 : 0;
    info->optionB = optionB != 0 ? 1 : 0;
    info->initExOption = static_cast<uint32_t>(initExOption);
    fillLogCallback(info, logCallback);

    CrashPostString* fields[5] = {&info->appName, &info->appCallName, &info->modulePath, &info->extraText,
                                  &info->exePath};
    size_t offset = sizeof(tagCrashPostInfo);
    for (int i = 0; i < 5; ++i) {
        fields[i]->offset = static_cast<uint32_t>(offset);
        fields[i]->length = static_cast<uint32_t>(texts[i].size());
        std::memcpy(reinterpret_cast<char*>(info) + offset, texts[i].c_str(), texts[i].size() + 1);
        offset += texts[i].size() + 1;
    }

    // The default tool lies beside the program; never looked up in PATH.
    std::string folder = exePath.substr(0, exePath.rfind('/') + 1);
    std::string fallback = folder.empty() ? std::string() : folder + kDefaultReporterName;
    pc::copyText(g_defaultReporterPath, sizeof(g_defaultReporterPath),
                 fallback.size() < sizeof(g_defaultReporterPath) ? fallback.c_str() : "");

    if (const char* limit = getenv("CRASHPOST_TOOL_WAIT_MS")) {
        char* end = nullptr;
        const long ms = strtol(limit, &end, 10);
        if (end != limit && *end == '\0' && ms > 0 && ms <= 24L * 3600 * 1000)
            g_toolWaitLimitMs = static_cast<int>(ms);
    }

    if (g_toolDescriptors.load() == nullptr) g_toolDescriptors.store(new pc::ToolDescriptors());
    g_info.store(info);
    pc::installFatalHandlers(fatalSignalHandler);
}

long DoCrashPost(CrashPostPointers* pointers, const char* reportText) {
    CrashPostPointers explicitCall{0, 0, nullptr, nullptr};
    return launchReporter(pointers != nullptr ? pointers : &explicitCall, reportText);
}

void ValidateCrashPost() {
    if (g_info.load() == nullptr) return;
    if (!pc::fatalHandlersIntact(fatalSignalHandler)) pc::installFatalHandlers(fatalSignalHandler);
}

void UninitCrashPost() {
    tagCrashPostInfo* info = g_info.load();
    if (info == nullptr) return;
    pc::restoreFatalHandlers();
    g_info.store(nullptr);
    delete g_toolDescriptors.exchange(nullptr);
    if (CrashPostExtraMemList* list = g_extraMem.exchange(nullptr)) munmap(list, g_extraMemBytes);
    g_extraMemBytes = 0;
    free(info);
}

int SetCrashPostPath(const char* path) {
    if (path == nullptr || path[0] != '/') return 0;
    if (strlen(path) > kMaxReporterPathBytes) return 0;
    pc::copyText(g_reporterPath, sizeof(g_reporterPath), path);
    return 1;
}

int SetCrashPostFlag(uint32_t flags) {
    tagCrashPostInfo* info = g_info.load();
    if (info == nullptr) return 0;
    info->flags = flags;
    return 1;
}

uint32_t GetCrashPostFlag() {
    tagCrashPostInfo* info = g_info.load();
    return info != nullptr ? info->flags : 0;
}

void SetCrashPostUin(uint32_t uin, int) {
    ValidateCrashPost();
    if (tagCrashPostInfo* info = g_info.load()) info->uin = uin;
}

void SetCustomFiltFunc(CustomFilter filter) { g_filter.store(filter); }
CustomFilter GetCustomFiltFunc() { return g_filter.load(); }
tagCrashPostInfo* GetCrashPostInfo() { return g_info.load(); }

int SetExtInfo(uint32_t ext1, uint32_t ext2, const char* value) {
    size_t length = value != nullptr ? strlen(value) : 0;
    size_t bytes = 0;  // the text's bytes with its terminator
    if (length != 0) {
        length = std::min(length, kCrashPostExtTextBytes - 1);
        // Never cut inside a character.
        while (length > 0 && isContinuationByte(static_cast<unsigned char>(value[length]))) --length;
        bytes = length + 1;
    }
    CrashPostExtInfo* previous = g_extInfo.exchange(nullptr);
    free(previous);
    size_t size = kCrashPostExtInfoHeaderBytes + bytes + 2;
    auto* block = static_cast<CrashPostExtInfo*>(calloc(1, size));
    if (block == nullptr) return 0;
    block->size = static_cast<uint32_t>(size);
    block->ext1 = ext1;
    block->ext2 = ext2;
    if (length != 0)
        std::memcpy(reinterpret_cast<char*>(block) + kCrashPostExtInfoHeaderBytes, value, length);
    g_extInfo.store(block);
    return 1;
}

int SetExtInfoW(uint32_t ext1, uint32_t ext2, const wchar_t* value) {
    std::string utf8;
    for (const wchar_t* c = value; c != nullptr && *c != L'\0'; ++c) {
        uint32_t code = static_cast<uint32_t>(*c);
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
        if (code < 0x80) {
            utf8 += static_cast<char>(code);
        } else if (code < 0x800) {
            utf8 += static_cast<char>(0xC0 | (code >> 6));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (code >> 12));
            utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (code >> 18));
            utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return SetExtInfo(ext1, ext2, utf8.c_str());
}

const CrashPostExtInfo* GetExtInfo() { return g_extInfo.load(); }

int SetExtDisplayText(const char* value) {
    tagCrashPostInfo* info = g_info.load();
    if (info == nullptr) return 0;
    if (value != nullptr && strlen(value) > kMaxDisplayTextBytes) return 0;
    std::memset(info->displayText, 0, sizeof(info->displayText));
    pc::copyText(info->displayText, sizeof(info->displayText), value);
    return 1;
}

int SetExtRptFilePath(const char* appName, const char* filePath) {
    return CrashPostStore::writeValue(text(appName), "ExtRptFile", text(filePath)) ? 1 : 0;
}

int SetLogFileMd5Dir(const char* appName, const char* installDir, const char* excludedDir) {
    if (!CrashPostStore::writeValue(text(appName), "InstallDir", text(installDir))) return 0;
    if (excludedDir != nullptr && excludedDir[0] != '\0') {
        return CrashPostStore::writeValue(text(appName), "ExcDir", excludedDir) ? 1 : 0;
    }
    CrashPostStore::removeValue(text(appName), "ExcDir");
    return 1;
}

int AddExtraMem(uint64_t address, uint64_t size) {
    if (g_info.load() == nullptr) return 0;
    CrashPostExtraMemList* list = g_extraMem.load();
    if (list == nullptr) {
        size_t bytes =
            sizeof(CrashPostExtraMemList) + sizeof(CrashPostExtraMemEntry) * kCrashPostExtraMemFirstCapacity;
        void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) return 0;
        list = static_cast<CrashPostExtraMemList*>(mapping);
        list->capacity = kCrashPostExtraMemFirstCapacity;
        list->count = 0;
        g_extraMemBytes = bytes;
    } else if (list->count + 1 > list->capacity) {
        if (list->count > UINT32_MAX / 2) return 0;
        size_t bytes =
            sizeof(CrashPostExtraMemList) + sizeof(CrashPostExtraMemEntry) * 2 * size_t{list->count};
        void* mapping = mremap(list, g_extraMemBytes, bytes, MREMAP_MAYMOVE);
        if (mapping == MAP_FAILED) return 0;
        list = static_cast<CrashPostExtraMemList*>(mapping);
        list->capacity = 2 * list->count;
        g_extraMemBytes = bytes;
    }
    auto* entries = reinterpret_cast<CrashPostExtraMemEntry*>(list + 1);
    entries[list->count] = CrashPostExtraMemEntry{address, size};
    ++list->count;
    g_extraMem.store(list);
    if (tagCrashPostInfo* info = g_info.load()) info->extraMemList = reinterpret_cast<uintptr_t>(list);
    return 1;
}

int AddExtraMem(const void* address, uint64_t size) {
    return AddExtraMem(reinterpret_cast<uintptr_t>(address), size);
}

void SetExtraMemoryCollector(ExtraMemoryCollector collector) { g_collector.store(collector); }

void AddIgnoreHookCheckModule(const char* moduleName) {
    std::string name = text(moduleName);
    for (char& c : name) c = lowerAscii(c);
    while (g_ignoredModulesBusy.exchange(true, std::memory_order_acquire)) sched_yield();
    struct Release {
        ~Release() { g_ignoredModulesBusy.store(false, std::memory_order_release); }
    } release;
    g_ignoredModules.insert(std::move(name));
}

const char* ReporterPath() {
    return pc::isExecutableFile(g_reporterPath) ? g_reporterPath : g_defaultReporterPath;
}

}  // namespace CrashPost
