#pragma once

// The hand-off between a crashing process and the crash report tool: the
// crash information block, the extra-information block, the extra-memory
// list and the tool's command line. Every crash client (the player's, the
// launcher's) and the tool include this header; the
// tool reads every structure here out of the crashed process's memory with
// process_vm_readv, so the layouts below are a wire format. Plain C++, no Qt,
// x86-64 Linux, little-endian, natural alignment with every gap spelled out.
//
// Texts are UTF-8. Each text either lives in a fixed array, NUL-terminated
// inside it, or behind the fixed part of the block as an {offset, length}
// pair; a reader checks offset + length + 1 <= size and the NUL at the end
// before it uses one.

#include <cstddef>
#include <cstdint>

// Layout version of tagCrashPostInfo; a reader refuses any other.
constexpr uint32_t kCrashPostInfoVersion = 1;

// Bytes, terminator included, of the fixed path fields.
constexpr size_t kCrashPostPathBytes = 4096;
constexpr size_t kCrashPostAccountBytes = 192;
constexpr size_t kCrashPostDisplayTextBytes = 260;

// CrashPostFlag bits of tagCrashPostInfo::flags.
enum CrashPostFlag : uint32_t {
    CRASHPOST_FLAG_NO_RESTART = 0x1,      // the tool does not start the program again
    CRASHPOST_FLAG_NO_UI = 0x2,           // no user interface in the tool
    CRASHPOST_FLAG_NO_TICK = 0x4,         // the client stores 0 instead of the tick count
    CRASHPOST_FLAG_HIDE_RESTART = 0x8,    // the report dialog's restart box is unchecked and hidden
    CRASHPOST_FLAG_NO_HOOK_CHECK = 0x10,  // the client skips the module hook check
    CRASHPOST_FLAG_CLOSE_IS_OK = 0x20,    // closing the report dialog sends as OK does, without restart
};

// One text stored behind the fixed part of the block.
struct CrashPostString {
    uint32_t offset;  // from the block's start
    uint32_t length;  // bytes, terminator not counted
};

// The signal that ended the process (siginfo_t reduced to what a report
// needs). An explicit report without a signal has signalNumber 0.
struct CrashPostSignalRecord {
    int32_t signalNumber;  // SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, ...
    int32_t signalCode;    // si_code: > 0 a fault, <= 0 sent (kill, raise, abort)
    int32_t signalErrno;   // si_errno
    uint32_t senderPid;    // si_pid when the signal was sent, else 0
    uint32_t senderUid;    // si_uid when the signal was sent, else 0
    uint32_t reserved;
    uint64_t faultAddress;  // si_addr of a fault, else 0
    uint64_t value;         // si_value of a queued signal (the code of a raised fatal exception)
};

// The crashing thread's registers as the kernel handed them to the handler.
struct CrashPostCpuContext {
    uint64_t gregs[23];   // mcontext_t::gregs in the kernel's order, REG_R8 .. REG_CR2
    uint64_t reserved;    // zero
    uint8_t fxsave[512];  // the FXSAVE image (x87, SSE); zero when the kernel gave none
};

// What the report step was given: the handler's arguments. Its address in
// the crashed process is tagCrashPostInfo::exceptionPointers.
struct CrashPostPointers {
    int32_t signalNumber;    // 0 for an explicit report without a signal
    int32_t fromSignal;      // 1 inside a signal handler: only async-signal-safe work
    const void* signalInfo;  // siginfo_t*, may be null
    const void* context;     // ucontext_t*, may be null
};

struct tagCrashPostInfo {
    uint32_t size;       // whole block in bytes, texts included; > fixedSize
    uint32_t version;    // kCrashPostInfoVersion
    uint32_t fixedSize;  // sizeof(tagCrashPostInfo) of the writer
    uint32_t flags;      // CrashPostFlag bits
    // The alternate signal stack the report ran on, [limit, base); 0 when the
    // handler ran on the thread's own stack. Frames in it are the handler's.
    uint64_t savedStackBase;
    uint64_t savedStackLimit;
    uint32_t processId;
    uint32_t initThreadId;        // kernel thread id of the thread that called InitCrashPostEx
    uint32_t crashThreadId;       // kernel thread id of the thread that ran the report
    uint32_t uin;                 // the caller's number (the player stores its version type)
    uint64_t crashThreadPointer;  // pthread_self() of the reporting thread
    uint32_t userParam;
    uint32_t lcid;
    CrashPostSignalRecord signal;
    CrashPostCpuContext context;
    uint64_t exceptionPointers;  // address of the CrashPostPointers in the crashed process
    // Offset of the log callback from its module's load address; 1 for "none
    // asked" (-1 given), 0 when no callback or it lies in the program itself.
    uint64_t logCallbackOffset;
    char logCallbackModule[kCrashPostPathBytes];  // path of the module that holds the callback
    char account[kCrashPostAccountBytes];         // left empty by this client
    CrashPostString appName;
    CrashPostString appCallName;  // display name
    CrashPostString modulePath;   // program the tool may start again
    CrashPostString extraText;    // its command line
    CrashPostString exePath;      // the running program file
    uint16_t versionMajor;
    uint16_t versionMinor;
    uint32_t versionBuild;
    uint8_t optionA;  // 1 when the caller's first option was non-zero
    uint8_t optionB;
    uint8_t reserved1[2];
    uint32_t initExOption;
    uint64_t reportText;        // address of the report text in the crashed process, 0 for none
    uint32_t reportTextLength;  // its bytes, terminator not counted
    uint32_t reserved2;
    uint64_t tickCount;  // CLOCK_MONOTONIC in milliseconds at the report; 0 with CRASHPOST_FLAG_NO_TICK
    char displayText[kCrashPostDisplayTextBytes];
    uint8_t reserved3[4];
    uint64_t extraMemList;  // address of the CrashPostExtraMemList, 0 when none
    // The five texts follow, each NUL-terminated, in field order.
};

static_assert(sizeof(CrashPostSignalRecord) == 40, "wire layout");
static_assert(sizeof(CrashPostCpuContext) == 704, "wire layout");
static_assert(offsetof(tagCrashPostInfo, signal) == 64, "wire layout");
static_assert(offsetof(tagCrashPostInfo, context) == 104, "wire layout");
static_assert(offsetof(tagCrashPostInfo, logCallbackModule) == 824, "wire layout");
static_assert(offsetof(tagCrashPostInfo, extraMemList) % 8 == 0, "aligned");
static_assert(sizeof(tagCrashPostInfo) == 5464, "wire layout");

// Memory ranges the tool adds to the dump: this header, then `count`
// entries from offset 8.
struct CrashPostExtraMemList {
    uint32_t capacity;  // entries the list has room for
    uint32_t count;
};
struct CrashPostExtraMemEntry {
    uint64_t address;
    uint64_t size;  // bytes
};
// The first list has room for this many entries; a full list doubles the
// count it holds.
constexpr uint32_t kCrashPostExtraMemFirstCapacity = 1023;

// The recorded release call stacks, added as one extra-memory range at the
// report: this header, then one record per stack, grouped by monitored
// address in ascending order, each group's stacks in ascending order of
// their four addresses compared one after another.
struct CrashPostReleaseMonitorList {
    uint32_t addressCount;  // monitored addresses that have stacks
    uint32_t recordCount;
};
struct CrashPostReleaseMonitorRecord {
    uint64_t address;
    uint64_t returnAddress[4];  // innermost first; 0 past the end of the walk
};

// The extra-information block; its address follows "/extinfo:".
struct CrashPostExtInfo {
    uint32_t size;  // 12 + text bytes (terminator included) + 2
    uint32_t ext1;
    uint32_t ext2;
    // The UTF-8 text with its terminator (at most kCrashPostExtTextBytes,
    // cut at a character boundary), then 2 more zero bytes.
};
constexpr size_t kCrashPostExtInfoHeaderBytes = 12;
constexpr size_t kCrashPostExtTextBytes = 512;

// The tool's arguments: argv[1] = "/buginfo:<event>:<process>:<block>:<pid>",
// argv[2] = "/extinfo:<ext block>". <event> is the descriptor of an eventfd
// the tool inherits (writing a count to it hands the crash over: the process
// then ends with exit status 128 + signal number); <process> the inherited
// pidfd of the crashed process or 0; <block> and <ext block> addresses in the
// crashed process (0: none). Those four are 16 upper-case hexadecimal digits;
// <pid> is decimal.
constexpr char kCrashPostBugInfoOption[] = "/buginfo:";
constexpr char kCrashPostExtInfoOption[] = "/extinfo:";
constexpr int kCrashPostHexDigits = 16;
