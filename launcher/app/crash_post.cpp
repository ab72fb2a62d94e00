#include "launcher/app/crash_post.h"

#include <pthread.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvacommon/setting/crash_post_store.h"
#include "platform/crash/fatal_signals.h"
#include "platform/crash/thread_suspend.h"
#include "platform/crash/tool_launch.h"

namespace CrashPost {

const char* const kDefaultReporterName = "crashpost";

namespace {

namespace pc = morva::platform::crash;

constexpr int kSuspendDeadlineMs = 2000;

std::atomic<tagCrashPostInfo*> g_info{nullptr};
std::atomic<CustomFilter> g_filter{nullptr};
char g_reporterPath[kCrashPostPathBytes];
// 1 once a report has begun: a crash during the report, or a second crash,
// passes the signal on.
std::atomic<int> g_reporting{0};
// The tool's descriptors, made at set-up so that a report need not allocate.
pc::ToolDescriptors* g_toolDescriptors = nullptr;
const char kEmptyText[] = "";

std::string programPath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

uint64_t tickMs() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void fillSignal(tagCrashPostInfo* info, const CrashPostPointers* pointers) {
    std::memset(&info->signal, 0, sizeof(info->signal));
    std::memset(&info->context, 0, sizeof(info->context));
    info->signal.signalNumber = pointers->signalNumber;
    if (const auto* signal = static_cast<const siginfo_t*>(pointers->signalInfo)) {
        info->signal.signalCode = signal->si_code;
        info->signal.signalErrno = signal->si_errno;
        if (signal->si_code > 0) {
            info->signal.faultAddress = reinterpret_cast<uintptr_t>(signal->si_addr);
        } else {
            info->signal.senderPid = static_cast<uint32_t>(signal->si_pid);
            info->signal.senderUid = static_cast<uint32_t>(signal->si_uid);
        }
    }
    if (const auto* context = static_cast<const ucontext_t*>(pointers->context)) {
        std::memcpy(info->context.gregs, context->uc_mcontext.gregs, sizeof(info->context.gregs));
        if (context->uc_mcontext.fpregs != nullptr)
            std::memcpy(info->context.fxsave, context->uc_mcontext.fpregs, sizeof(info->context.fxsave));
    }
}

// The report step; true when the tool took the crash over.
bool report(CrashPostPointers* pointers) {
    tagCrashPostInfo* info = g_info.load();
    if (info == nullptr || g_reporting.exchange(1) != 0) return false;
    CustomFilter filter = g_filter.load();
    if (filter != nullptr && filter(pointers) != 0) {
        g_reporting.store(0);  // claimed: a later crash is still reported
        return false;
    }
    pc::suspendOtherThreads(kSuspendDeadlineMs);
    info->processId = static_cast<uint32_t>(getpid());
    info->crashThreadId = static_cast<uint32_t>(pc::currentThreadId());
    info->crashThreadPointer = static_cast<uint64_t>(pthread_self());
    info->exceptionPointers = reinterpret_cast<uintptr_t>(pointers);
    fillSignal(info, pointers);
    info->reportText = reinterpret_cast<uintptr_t>(kEmptyText);
    info->reportTextLength = 0;
    info->tickCount = (info->flags & CRASHPOST_FLAG_NO_TICK) ? 0 : tickMs();
    void* stackLimit = nullptr;
    void* stackBase = nullptr;
    pc::currentAlternateStack(&stackLimit, &stackBase);
    info->savedStackLimit = reinterpret_cast<uintptr_t>(stackLimit);
    info->savedStackBase = reinterpret_cast<uintptr_t>(stackBase);

    bool handedOff = false;
    int event = pc::createHandOffEvent();
    if (event >= 0 && g_reporterPath[0] == '/') {
        int self = pc::openOwnProcessDescriptor();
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
        pc::formatHex(at, 0, kCrashPostHexDigits);
        char* argv[] = {g_reporterPath, bugInfo, extInfo, nullptr};
        pc::allowDescendantsToRead(true);
        handedOff =
            g_toolDescriptors != nullptr &&
            pc::runToolAndWait(*g_toolDescriptors, argv, event, self) == pc::ToolWaitResult::kHandedOff;
        pc::allowDescendantsToRead(false);
        pc::closeDescriptor(self);
    }
    pc::closeDescriptor(event);
    if (handedOff) _exit(128 + (pointers->signalNumber & 0x7F));
    pc::resumeOtherThreads(kSuspendDeadlineMs);
    return false;
}

void fatalSignalHandler(int signalNumber, siginfo_t* info, void* context) {
    int savedErrno = errno;
    CrashPostPointers pointers{signalNumber, 1, info, context};
    report(&pointers);
    pc::passOn(signalNumber, info);
    errno = savedErrno;
}

std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

}  // namespace

LogCallback noLogCallback() { return reinterpret_cast<LogCallback>(static_cast<intptr_t>(-1)); }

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
    // The launcher passes no log callback; only "none" is recorded.
    if (logCallback == noLogCallback()) info->logCallbackOffset = 1;
    CrashPostString* fields[5] = {&info->appName, &info->appCallName, &info->modulePath, &info->extraText,
                                  &info->exePath};
    size_t offset = sizeof(tagCrashPostInfo);
    for (int i = 0; i < 5; ++i) {
        fields[i]->offset = static_cast<uint32_t>(offset);
        fields[i]->length = static_cast<uint32_t>(texts[i].size());
        std::memcpy(reinterpret_cast<char*>(info) + offset, texts[i].c_str(), texts[i].size() + 1);
        offset += texts[i].size() + 1;
    }
    // Never looked up in PATH: only the tool beside the program.
    const std::string tool = exePath.substr(0, exePath.rfind('/') + 1) + kDefaultReporterName;
    if (exePath.empty() || tool.size() >= sizeof(g_reporterPath)) {
        g_reporterPath[0] = '\0';
    } else {
        pc::copyText(g_reporterPath, sizeof(g_reporterPath), tool.c_str());
    }
    // Held for the life of the process, as the hooks are.
    if (g_toolDescriptors == nullptr) g_toolDescriptors = new pc::ToolDescriptors();
    g_info.store(info);
    pc::installFatalHandlers(fatalSignalHandler);
}

void ValidateCrashPost() {
    if (g_info.load() == nullptr) return;
    if (!pc::fatalHandlersIntact(fatalSignalHandler)) pc::installFatalHandlers(fatalSignalHandler);
}

int SetCrashPostFlag(uint32_t flags) {
    tagCrashPostInfo* info = g_info.load();
    if (info == nullptr) return 0;
    info->flags = flags;
    return 1;
}

void SetCrashPostUin(uint32_t uin, int) {
    ValidateCrashPost();
    if (tagCrashPostInfo* info = g_info.load()) info->uin = uin;
}

void SetCustomFiltFunc(CustomFilter filter) { g_filter.store(filter); }
tagCrashPostInfo* GetCrashPostInfo() { return g_info.load(); }
int SetLogFileMd5Dir(const char* appName, const char* installDir, const char* excludedDir) {
    if (!CrashPostStore::writeValue(text(appName), "InstallDir", text(installDir))) return 0;
    if (excludedDir != nullptr && excludedDir[0] != '\0')
        return CrashPostStore::writeValue(text(appName), "ExcDir", excludedDir) ? 1 : 0;
    CrashPostStore::removeValue(text(appName), "ExcDir");
    return 1;
}
const char* ReporterPath() { return g_reporterPath; }
bool ReporterAvailable() { return pc::isExecutableFile(g_reporterPath); }

}  // namespace CrashPost
