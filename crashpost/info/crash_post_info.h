#pragma once

// CCrashPostInfo: the tool's process-wide crash information. PaseCmdLine
// reads the command line the crash client wrote (crash_post_info.h of the
// client) and, through IProcessProbe, the crash information block, the
// report text, the extra-memory list and the extra-information block out of
// the crashed process. Every other step of the tool reads the result here.
//
// What the tool refuses (PaseCmdLine false, nothing read is kept):
//   - a "/buginfo:" value that is not 16 hex digits, ":", 16, ":", 16, ":"
//     and a decimal pid (1 to 10 digits, no overflow), or a second one;
//   - an event that is no eventfd; a process descriptor that is no pidfd of
//     that pid (0: the tool opens one itself, and fails when it cannot);
//   - a block whose version is not kCrashPostInfoVersion, whose fixed size
//     is not sizeof(tagCrashPostInfo), whose size is not above the fixed
//     size and at most kMaxCrashPostInfoBytes, or that one read of `size`
//     bytes does not give whole;
//   - a text whose offset lies inside the fixed part, that does not end
//     with a NUL inside the block (offset + length + 1 <= size), holds a NUL
//     before its end or is not UTF-8; a fixed text array without a NUL or
//     not UTF-8;
//   - a block pid other than the command line's, a crashing thread that is
//     not one of that process, or a process that ended while it was read;
//   - a "/extinfo:" value that is not 16 hex digits, or one with no
//     "/buginfo:" read before it.
// What it only logs and leaves out: an extra block whose size is not
// 14 <= size < 4096, that is not read whole or whose text has no NUL or is
// not UTF-8; an extra-memory list whose count exceeds its capacity or
// kMaxExtraMemEntries, or that cannot be read. The report text is cut at
// kMaxReportTextBytes (and to its valid UTF-8 part).
// Other arguments (the logger's options) are logged and ignored.
//
// Threads: PaseCmdLine on the main thread before anything else runs; the
// accessors from any thread after that.

#include "crashpost/info/process_probe.h"
#include "crashpost/info/remote_memory.h"

#include "platform/crash/crash_info_block.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace crashpost {

constexpr uint32_t kMaxCrashPostInfoBytes = 64 * 1024;
constexpr size_t kMaxReportTextBytes = 64 * 1024;
constexpr uint32_t kMinExtInfoBytes = kCrashPostExtInfoHeaderBytes + 2;
constexpr uint32_t kMaxExtInfoBytes = 4095;
constexpr uint32_t kMaxExtraMemEntries = 65536;

// Longest values of the per-application store the tool takes, in bytes.
constexpr size_t kMaxHashBytes = 100;
constexpr size_t kMaxExtRptFileChars = 780;
constexpr size_t kMaxInstallDirChars = 520;
constexpr size_t kMaxExcDirChars = 260;
// How long a restart waits for the crashed process to end, in ms.
constexpr int kRestartWaitMs = 10000;

// The tool's version text.
extern const char kCrashPostToolVersion[];

// The error module's display record (filled by the report step).
struct ErrorModuleRecord {
    bool show = false;
    std::string fileName;
    std::string path;
    std::string product;
    std::string company;
};

class CCrashPostInfo {
public:
    CCrashPostInfo();
    // Closes the descriptors from the command line.
    ~CCrashPostInfo();
    CCrashPostInfo(const CCrashPostInfo&) = delete;
    CCrashPostInfo& operator=(const CCrashPostInfo&) = delete;

    // The process-wide one, made on first use.
    static CCrashPostInfo& instance();

    // `args` is argv (args[0] the tool). True only when the block was read
    // and every check passed; otherwise failureReason() says why.
    bool PaseCmdLine(const std::vector<std::string>& args, IProcessProbe& probe);
    bool PaseCmdLine(const std::vector<std::string>& args);  // LinuxProcessProbe
    const std::string& failureReason() const { return m_failure; }

    // Sets the hand-off event; the crashed process then ends. False when no
    // event is known or the write failed.
    bool setHandOffEvent();

    // Starts the program of the block's module path with the arguments of
    // its extra text (splitCommandLine), once the crashed process has ended
    // (at most kRestartWaitMs). False, with nothing started, when the path
    // is not an absolute one of a regular executable file.
    bool RestartCrashProcess(pid_t* started = nullptr);

    // --- Facts from the command line and the block (valid after PaseCmdLine).
    uint32_t processId() const { return m_processId; }
    int processDescriptor() const { return m_processFd; }
    int eventDescriptor() const { return m_eventFd; }
    // The tool's copy of the block; null before a successful parse.
    const tagCrashPostInfo* block() const;
    // The crashed process's memory; null before a successful parse.
    IRemoteMemory* memory() const { return m_memory.get(); }
    // A reader of its own for another thread (a reader is used by one thread
    // at a time); null before a successful parse.
    std::unique_ptr<IRemoteMemory> newMemoryReader() const;

    const std::string& appName() const { return m_appName; }
    const std::string& appCallName() const { return m_appCallName; }
    const std::string& modulePath() const { return m_modulePath; }
    const std::string& extraText() const { return m_extraText; }
    const std::string& exePath() const { return m_exePath; }
    const std::string& account() const { return m_account; }
    const std::string& displayText() const { return m_displayText; }
    const std::string& logCallbackModule() const { return m_logCallbackModule; }
    // The text the crashed process handed over with the report.
    const std::string& processReportText() const { return m_processReportText; }
    const std::vector<CrashPostExtraMemEntry>& extraMemory() const { return m_extraMemory; }
    uint32_t flags() const;
    uint32_t uin() const;
    uint32_t lcid() const;
    uint64_t tickCount() const;
    // major * 1000000 + minor * 10000 + build, cut to 32 bits.
    uint32_t versionNumber() const;

    bool hasExtBlock() const { return m_hasExtBlock; }
    uint32_t ext1() const { return m_ext1; }
    uint32_t ext2() const { return m_ext2; }
    const std::string& extText() const { return m_extText; }

    // --- The per-application store ("bUseInterMod", "FullDump", "HASH",
    // "ExtRptFile", "InstallDir", "ExcDir"), read after a successful parse.
    bool internalMode() const { return m_internalMode; }
    uint32_t fullDump() const { return m_fullDump; }
    const std::string& hash() const { return m_hash; }
    const std::string& extRptFile() const { return m_extRptFile; }
    const std::string& installDir() const { return m_installDir; }
    const std::string& excDir() const { return m_excDir; }

    // --- Report files, computed once. "" when the folder is refused.
    const std::string& reportFolder();
    std::string reportTextPath() { return fileName(".txt"); }
    std::string miniDumpPath() { return fileName(".dmp"); }
    std::string midDumpPath() { return fileName("MidDump.dmp"); }
    std::string fullDumpPath() { return fileName("FullDump.dmp"); }
    std::string logListPath() { return fileName("FMD5.txt"); }
    // Where the folder is made; temporaryRoot() unless set before first use.
    void setTemporaryRoot(const std::string& root) { m_temporaryRoot = root; }
    // The report files' base (reportFileBase); "" when the folder is refused.
    std::string fileBase();
    // Another base for every report file, before any of them is written
    // (the report's record took another one).
    void setFileBase(const std::string& base);

    // --- Filled by the report step.
    std::string reportText;
    std::string crashHash;  // 32 upper-case hexadecimal digits
    std::string crashInfoToken;
    std::string crashSignature;
    std::string callStackText;
    std::string errorModuleName;
    std::string moduleOffsetText;
    std::string currentModuleCandidate;
    ErrorModuleRecord errorModule;

private:
    bool parseBugInfo(const std::string& arg, IProcessProbe& probe);
    bool readBlock(uint64_t address, IProcessProbe& probe);
    void readReportText();
    void readExtraMemory();
    void readExtBlock(uint64_t address);
    void readStore();
    bool fail(const std::string& reason);
    std::string fileName(const char* suffix);

    std::string m_failure;
    std::string m_commandLine;
    uint32_t m_processId = 0;
    int m_processFd = -1;
    int m_eventFd = -1;
    bool m_ownProcessFd = false;
    IProcessProbe* m_probe = nullptr;
    std::unique_ptr<IProcessProbe> m_ownProbe;
    std::unique_ptr<IRemoteMemory> m_memory;
    std::vector<uint64_t> m_block;  // 8-byte aligned storage of the copy
    bool m_blockRead = false;

    std::string m_appName;
    std::string m_appCallName;
    std::string m_modulePath;
    std::string m_extraText;
    std::string m_exePath;
    std::string m_account;
    std::string m_displayText;
    std::string m_logCallbackModule;
    std::string m_processReportText;
    std::vector<CrashPostExtraMemEntry> m_extraMemory;

    bool m_hasExtBlock = false;
    uint32_t m_ext1 = 0;
    uint32_t m_ext2 = 0;
    std::string m_extText;

    bool m_internalMode = false;
    uint32_t m_fullDump = 0;
    std::string m_hash;
    std::string m_extRptFile;
    std::string m_installDir;
    std::string m_excDir;

    std::string m_temporaryRoot;
    bool m_folderDone = false;
    std::string m_reportFolder;
    std::string m_fileBase;
};

}  // namespace crashpost
