/*
 * Renders a crashed process's state into the strings of the crash report and writes the finished
 * text to disk. The functions share no mutable state: some format the signal block, registers and
 * remote memory, others read system files or sort modules by folder and signer. Their results
 * serve as values for the template, which expandReportTemplate fills in a single pass. Sources
 * that cannot be read give a fallback text or an empty string, so a damaged process still yields a
 * report; CreateTxtFile alone returns success or failure.
 */
#include "crashpost/report/report_text.h"

#include "crashpost/base/publisher_check.h"
#include "crashpost/base/text_encoding.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/report/crash_codes.h"

#include <fcntl.h>
#include <sys/ucontext.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace crashpost {

// Names are looked up case-sensitively, so $Exception$ needs a key of exactly that spelling; a
// name without a value silently leaves its place empty.
const char kReportTemplate[] =
    "$OSINFO$\r\n$APPCALLNAME$ $VERINFO$ $TIME$\r\n----------------------------------------\r\n"
    "Type: $Exception$\r\n\r\nCallStack:\r\n$CALLSTACK$\r\n$CONTEXT$\r\nModules(By Load "
    "Order):\r\n$MODULES$\r\n"
    "--------------------------------------------------------------------------------------------------------"
    "---"
    "\r\nWindows:\r\n$WINDOWS$\r\n"
    "--------------------------------------------------------------------------------------------------------"
    "---"
    "\r\n\r\n";

namespace {

constexpr char kTag[] = "crashpost";
constexpr size_t kMaxSystemTextChars = 100;
// Page-fault error code bits (x86): the access was a write, an instruction fetch.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;

std::string hex64(uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "%016" PRIX64, value);
    return text;
}

// At most `chars` UTF-8 characters of `text`.
std::string cutChars(const std::string& text, size_t chars) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls just before a lead byte and
    // never splits a character. With a limit of 2, "aéb" is cut at the "b", which keeps three
    // bytes.
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == chars)
            return text.substr(0, i);
    }
    return text;
}

std::string trim(const std::string& text) {
    size_t a = text.find_first_not_of(" \t\r\n");
    // Text of blanks alone must return here, because substr would throw on a start position of
    // npos.
    if (a == std::string::npos) return std::string();
    size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

// `count` pointer-sized words at `address`, each "%016X ", or "(failed to read)".
std::string wordsAt(IRemoteMemory& memory, uint64_t address, size_t count) {
    std::vector<uint64_t> words(count);
    // A short read counts as a failure as a whole, so words that were not read never appear as
    // zeros. Address 0 stands for a missing pointer and is not tried.
    if (address == 0 || memory.read(address, words.data(), count * 8) != count * 8) return "(failed to read)";
    std::string out;
    for (uint64_t w : words) out += hex64(w) + " ";
    return out;
}

}  // namespace

std::string expandReportTemplate(const std::string& text, const std::map<std::string, std::string>& values) {
    std::string out;
    size_t at = 0;
    // Inserted values are not scanned again, so a "$" inside a module path or window title cannot
    // start a name. Both breaks leave `at` before the unmatched "$", and the append after the loop
    // keeps that tail unchanged.
    while (at < text.size()) {
        size_t open = text.find('$', at);
        if (open == std::string::npos) break;
        size_t close = text.find('$', open + 1);
        if (close == std::string::npos) break;
        out.append(text, at, open - at);
        if (close == open + 1) {
            out += '$';
        } else {
            auto it = values.find(text.substr(open + 1, close - open - 1));
            if (it != values.end()) out += it->second;
        }
        at = close + 1;
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::string exceptionText(const tagCrashPostInfo& block, uint32_t code) {
    const char* name = crashCodeName(code);
    char hex[16];
    snprintf(hex, sizeof(hex), "%08X", code);
    std::string text = std::string(name != nullptr ? name : hex) + "\r\n";
    const int signal = block.signal.signalNumber;
    // A code above 0 means the kernel raised the signal. One sent by kill or tgkill has a code of
    // 0 or less and carries no fault address or page-fault error worth printing.
    if ((signal == SIGSEGV || signal == SIGBUS) && block.signal.signalCode > 0) {
        const uint64_t error = block.context.gregs[REG_ERR];
        // The fetch bit is tested first, so it wins over the write bit: 0x15 gives Execute, 0x6
        // Write and 0x4 Read.
        const char* access = (error & kPageFaultFetch) != 0   ? "Execute"
                             : (error & kPageFaultWrite) != 0 ? "Write"
                                                              : "Read";
        text += std::string("Error: ") + access + " address 0x" + hex64(block.signal.faultAddress) + "\r\n";
    }
    text += "Address: " + hex64(block.context.gregs[REG_RIP]);
    return text;
}

std::string registerText(const tagCrashPostInfo& block, IRemoteMemory& memory, const std::string& extText) {
    const uint64_t* r = block.context.gregs;
    // The register block needs fewer than 450 characters even with its last three fields at full
    // width. Further registers must still fit, since snprintf would cut the text without notice.
    char line[512];
    std::vector<std::string> parts;
    snprintf(line, sizeof(line),
             "Regs:\r\nRAX=%016" PRIX64 ", RBX=%016" PRIX64 ", RCX=%016" PRIX64 ", RDX=%016" PRIX64
             "\r\nRSI=%016" PRIX64 ", RDI=%016" PRIX64 ", RBP=%016" PRIX64 ", RSP=%016" PRIX64
             ", RIP=%016" PRIX64 "\r\nR8=%016" PRIX64 ", R9=%016" PRIX64 ", R10=%016" PRIX64
             ", R11=%016" PRIX64 "\r\nR12=%016" PRIX64 ", R13=%016" PRIX64 ", R14=%016" PRIX64
             ", R15=%016" PRIX64 "\r\nEFL=%08" PRIX64 ", ERR=%" PRIX64 ", TRAPNO=%" PRIX64 "\r\n",
             r[REG_RAX], r[REG_RBX], r[REG_RCX], r[REG_RDX], r[REG_RSI], r[REG_RDI], r[REG_RBP], r[REG_RSP],
             r[REG_RIP], r[REG_R8], r[REG_R9], r[REG_R10], r[REG_R11], r[REG_R12], r[REG_R13], r[REG_R14],
             r[REG_R15], r[REG_EFL], r[REG_ERR], r[REG_TRAPNO]);
    parts.push_back(line);
    parts.push_back("DWORD_PTRs at CS:RIP:\r\n" + wordsAt(memory, r[REG_RIP], 8));
    snprintf(line, sizeof(line), "pid=%08X init_tid=%08X crashtid=%08X", block.processId, block.initThreadId,
             block.crashThreadId);
    parts.push_back(line);
    parts.push_back("DWORD_PTRs at thread pointer:\r\n" + wordsAt(memory, block.crashThreadPointer, 17));
    // An empty part is still joined with its separator, so the text ends in CR LF with or without
    // extended information.
    parts.push_back(extText.empty() ? std::string() : "Extended Info:\r\n" + extText + "\r\n");
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i != 0 ? "\r\n" : "") + parts[i];
    return out;
}

std::string osLine(const std::string& osReleasePath) {
    std::string name;
    std::ifstream in(osReleasePath);
    std::string line;
    // The line limit bounds the work should the path lead to an endless or huge file.
    for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
        if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
        name = trim(line.substr(12));
        // Quotes are removed only as a matching pair; the length check keeps a lone quote
        // character from counting as both ends.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
            name = name.substr(1, name.size() - 2);
        break;
    }
    // The limit applies to the distribution name alone; the uname part is appended in full.
    name = cutChars(name, kMaxSystemTextChars);
    if (name.empty()) name = "Linux";
    struct utsname u;
    if (uname(&u) == 0)
        name += std::string(" [") + u.sysname + " " + u.release + " " + u.version + " " + u.machine + "]";
    return name;
}

std::string cpuName(const std::string& cpuInfoPath) {
    std::ifstream in(cpuInfoPath);
    std::string line;
    for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
        if (line.compare(0, 10, "model name") != 0) continue;
        // Splitting at the first colon keeps later ones as part of the name.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        return cutChars(trim(line.substr(colon + 1)), kMaxSystemTextChars);
    }
    return std::string();
}

bool inSystemFolder(const std::string& path) {
    // The trailing slashes make the prefix test stop at a folder boundary: "/library/x.so" is not
    // taken for "/lib/", and "/usr/local/lib/" is no system folder here.
    static const char* const kFolders[] = {"/lib/",       "/lib32/",      "/lib64/",
                                           "/libx32/",    "/usr/lib/",    "/usr/lib32/",
                                           "/usr/lib64/", "/usr/libx32/", "/usr/libexec/"};
    for (const char* folder : kFolders)
        if (path.compare(0, strlen(folder), folder) == 0) return true;
    return false;
}

std::string productFolder() {
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    // readlink writes no terminator, so the length it returns decides where the path ends.
    if (n <= 0) return std::string();
    std::string folder(path, static_cast<size_t>(n));
    // The first round drops the file name, the second the tool's folder: "/opt/app/bin/tool"
    // becomes "/opt/app". "/bin/tool" would leave the root, which gives an empty string, as
    // otherwise each absolute path would count as the product's.
    for (int i = 0; i < 2; ++i) {
        size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::string();
        folder.erase(slash);
    }
    return folder + "/";
}

int evaluateModule(const std::string& path, const std::string& product, ErrorModuleRecord* record) {
    *record = ErrorModuleRecord();
    record->show = true;
    record->fileName = fileNameOf(path);
    record->path = path;
    int result = 1;
    // System folders are tested first and win over a product folder that contains them. An empty
    // product must be excluded, because a zero-length prefix matches every path.
    if (inSystemFolder(path)) {
        result = 3;
    } else if (!product.empty() && path.compare(0, product.size(), product) == 0) {
        result = 2;
    }
    Log(kTag, "error module : %s, estatus:%d", path.c_str(), result);
    return result;
}

std::string moduleListText(const std::vector<ModuleInfo>& modules, const std::string& product) {
    std::string out;
    std::string foreign;
    char line[128];
    for (const ModuleInfo& m : modules) {
        // The second number is the size, not the end address: a module from 0x400000 to 0x402000
        // starts with "[0000000000400000,002000]".
        snprintf(line, sizeof(line), "[%016" PRIX64 ",%06" PRIX64 "] ", m.base, m.end - m.base);
        out += line + m.path + " [" + m.buildId + "] [" + std::to_string(m.fileSize) + "]\r\n";
        if (inSystemFolder(m.path) || (!product.empty() && m.path.compare(0, product.size(), product) == 0))
            continue;
        // A trusted signature of another publisher still makes the module
        // foreign; its signer is named.
        std::string signer;
        if (isTrustedPublisherModule(m.path, signer)) continue;
        foreign += m.path + ",," + signer + "\r\n";
    }
    return out + "\r\nThirdPartyModules:\r\n" + foreign;
}

std::string crashHashInput(uint32_t versionNumber, uint32_t code, const std::string& signature) {
    char head[64];
    snprintf(head, sizeof(head), "AppVer=%u&code=%x&", versionNumber, code);
    std::string input = head + signature;
    // Lowering only ASCII letters keeps the result independent of the locale and leaves the bytes
    // of UTF-8 names alone.
    for (char& c : input)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return input;
}

std::string crashInfoToken(const std::string& digest, uint32_t nowSeconds, bool flagB) {
    char stamp[16];
    // The flag takes the place of the lowest time bit, so the stamp is exact to two seconds:
    // 0x12345679 without the flag becomes "12345678".
    snprintf(stamp, sizeof(stamp), "%08X", (nowSeconds & ~1u) | (flagB ? 1u : 0u));
    // 16 digest bytes and 8 digits make 24 bytes, a multiple of three, so the Base64 text has 32
    // characters and no "=" padding.
    std::string bytes = digest.substr(0, kMd5DigestBytes) + stamp;
    return urlEncode(base64Encode(bytes.data(), bytes.size()));
}

bool CreateTxtFile(const std::string& path, const std::string& text) {
    if (path.empty()) {
        Log(kTag, "CreateTxtFile failed (empty file path)");
        return false;
    }
    // Removing the old entry first means a new file with mode 0600 is created instead of one that
    // keeps earlier permissions. unlink removes a link itself, not its target.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Log(kTag, "Create txt file (%s) failed (%ld)", path.c_str(), static_cast<long>(errno));
        return false;
    }
    auto writeAll = [fd](const char* data, size_t bytes) {
        size_t done = 0;
        // write may take only part of the data, so the loop goes on from `done`. A result of 0
        // ends it as a failure, since repeating could spin forever.
        while (done < bytes) {
            ssize_t n = write(fd, data + done, bytes - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    bool ok = writeAll("\xEF\xBB\xBF", 3);
    if (!ok)
        Log(kTag, "[1]Write prefix to txt file (%s) failed (%ld)", path.c_str(), static_cast<long>(errno));
    if (ok) {
        ok = writeAll(text.data(), text.size());
        if (!ok)
            Log(kTag, "[2]Write content to txt file (%s) failed (%ld)", path.c_str(),
                static_cast<long>(errno));
    }
    // Some file systems report a delayed write error only at close, so its result counts too.
    if (close(fd) != 0) ok = false;
    return ok;
}

}  // namespace crashpost
