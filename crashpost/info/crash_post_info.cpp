/*
 * Takes in the description of a crash from a crashed process and holds it for the rest of the
 * tool. PaseCmdLine gets two descriptors, a pid and an address from the command line, copies the
 * crash block out of that process's memory, checks it, and then reads the optional data it points
 * at and the program's store values. A fault in the block refuses the whole crash through fail(),
 * while a fault in optional data is logged and leaves that part empty. m_blockRead guards the
 * getters, so parsing must succeed before they give anything but 0 or null.
 */
#include "crashpost/info/crash_post_info.h"

#include "crashpost/base/command_line_utils.h"
#include "crashpost/base/text_utf.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/info/report_folder.h"
#include "crashpost/info/restart_process.h"

#include "platform/crash/crash_post_store.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

namespace crashpost {

const char kCrashPostToolVersion[] = "4.2";

namespace {

constexpr char kTag[] = "crashpost";
// sizeof counts the closing NUL, hence the minus 1. This works while the option is declared as an
// array; a pointer would give the pointer's size.
constexpr size_t kBugInfoPrefix = sizeof(kCrashPostBugInfoOption) - 1;
constexpr size_t kExtInfoPrefix = sizeof(kCrashPostExtInfoOption) - 1;
// The longest command line a log line repeats.
constexpr size_t kLoggedCommandLineBytes = 2048;

// Upper and lower case digits are accepted, with no "0x" and no blanks. On false *value stays
// untouched, as the result is gathered in v first.
bool parseHex16(const std::string& text, uint64_t* value) {
    if (text.size() != static_cast<size_t>(kCrashPostHexDigits)) return false;
    uint64_t v = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
        if (digit < 0) return false;
        // Each digit adds four bits, so sixteen fill the 64 bits exactly and nothing is shifted
        // out. "00000000000000FF" gives 255.
        v = (v << 4) | static_cast<uint64_t>(digit);
    }
    *value = v;
    return true;
}

// 1 to 10 decimal digits, above 0, at most INT_MAX (a pid_t).
bool parsePid(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits reach at most 9999999999, which fits 64 bits, so the range can be tested after
    // the loop. Leading zeros pass: "0000000007" is pid 7.
    if (v == 0 || v > INT_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Keeps empty parts, so the number of parts is the number of separators plus one: "a::b" gives
// "a", "" and "b", and an empty text gives one empty part. Callers can therefore check a format by
// its part count.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// A text behind the fixed part; false with the reason when it is unusable.
bool blockText(const unsigned char* base, uint32_t size, const CrashPostString& field, std::string* out,
               std::string* why) {
    // The order of the tests matters: each later one reads bytes whose position the earlier ones
    // have shown to be inside the block. The sum is taken in 64 bits so that a huge offset or
    // length cannot wrap. With a size of 5000 and an offset of 4990, a length of 9 passes with its
    // NUL at byte 4999, and a length of 10 is refused.
    if (field.offset < sizeof(tagCrashPostInfo)) {
        *why = "lies inside the fixed part";
    } else if (uint64_t{field.offset} + field.length + 1 > size) {
        *why = "runs past the block";
    } else if (base[field.offset + field.length] != '\0') {
        *why = "has no NUL at its end";
    } else if (memchr(base + field.offset, '\0', field.length) != nullptr) {
        *why = "holds a NUL before its end";
    } else if (!isValidUtf8(reinterpret_cast<const char*>(base) + field.offset, field.length)) {
        *why = "is not UTF-8";
    } else {
        out->assign(reinterpret_cast<const char*>(base) + field.offset, field.length);
        return true;
    }
    *why += " (offset " + std::to_string(field.offset) + ", length " + std::to_string(field.length) + ")";
    return false;
}

// For a text in an array of fixed size: the search for the NUL stops at the array's end, and bytes
// behind the NUL are ignored. *out changes only on success.
bool fixedText(const char* field, size_t bytes, std::string* out) {
    const void* end = memchr(field, '\0', bytes);
    if (end == nullptr) return false;
    size_t length = static_cast<size_t>(static_cast<const char*>(end) - field);
    if (!isValidUtf8(field, length)) return false;
    out->assign(field, length);
    return true;
}

// Counts code points by skipping UTF-8 continuation bytes (binary 10xxxxxx). An "é" stored as C3
// A9 counts once. The text is not checked for validity here.
size_t characters(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

CCrashPostInfo::CCrashPostInfo() = default;

// m_probe is null when no command line was parsed, and then there is no descriptor to close. A
// probe handed in by the caller must outlive this object, because it is used here; the object's
// own probe is still alive while this body runs.
CCrashPostInfo::~CCrashPostInfo() {
    if (m_probe == nullptr) return;
    m_probe->closeDescriptor(m_eventFd);
    m_probe->closeDescriptor(m_processFd);
}

CCrashPostInfo& CCrashPostInfo::instance() {
    static CCrashPostInfo info;
    return info;
}

// The pointer leads into m_block, so it is good only until fail() or another parse empties or
// refills that buffer.
const tagCrashPostInfo* CCrashPostInfo::block() const {
    return m_blockRead ? reinterpret_cast<const tagCrashPostInfo*>(m_block.data()) : nullptr;
}

// Each call asks the probe for a reader of its own, apart from m_memory, so that another thread
// need not share one. Null until a block was accepted.
std::unique_ptr<IRemoteMemory> CCrashPostInfo::newMemoryReader() const {
    if (!m_blockRead || m_probe == nullptr) return nullptr;
    return m_probe->memory(m_processId);
}

// In these getters 0 also stands for "no block", so a caller that must tell the two apart has to
// ask block().
uint32_t CCrashPostInfo::flags() const { return m_blockRead ? block()->flags : 0; }
uint32_t CCrashPostInfo::uin() const { return m_blockRead ? block()->uin : 0; }
uint32_t CCrashPostInfo::lcid() const { return m_blockRead ? block()->lcid : 0; }
uint64_t CCrashPostInfo::tickCount() const { return m_blockRead ? block()->tickCount : 0; }

// Packs the three parts into one decimal number: 3, 5 and 120 give 3050120. The parts stay
// readable, and the numbers ordered by version, while minor is below 100 and build below 10000.
uint32_t CCrashPostInfo::versionNumber() const {
    if (!m_blockRead) return 0;
    const tagCrashPostInfo* b = block();
    return static_cast<uint32_t>(uint64_t{b->versionMajor} * 1000000 + uint64_t{b->versionMinor} * 10000 +
                                 b->versionBuild);
}

// Returns false so that callers can write "return fail(...)". It drops the block and the ext
// values but keeps the descriptors and the pid, so setHandOffEvent still works after a crash was
// refused.
bool CCrashPostInfo::fail(const std::string& reason) {
    m_failure = reason;
    Log(kTag, "PaseCmdLine refused the crash: %s", reason.c_str());
    m_blockRead = false;
    m_block.clear();
    m_hasExtBlock = false;
    m_extText.clear();
    m_ext1 = m_ext2 = 0;
    return false;
}

bool CCrashPostInfo::PaseCmdLine(const std::vector<std::string>& args) {
    m_ownProbe = std::make_unique<LinuxProcessProbe>();
    return PaseCmdLine(args, *m_ownProbe);
}

// args[0] is the program's own name, so parsing starts at index 1. Options are handled in the
// order given, and /buginfo: must come before /extinfo:, which needs the memory reader and the
// accepted block.
bool CCrashPostInfo::PaseCmdLine(const std::vector<std::string>& args, IProcessProbe& probe) {
    m_probe = &probe;
    // The joined line is for log messages only; parsing works on the separate arguments, so
    // cutting it loses no option.
    m_commandLine.clear();
    for (const std::string& arg : args) {
        if (!m_commandLine.empty()) m_commandLine += ' ';
        m_commandLine += arg;
    }
    if (m_commandLine.size() > kLoggedCommandLineBytes) m_commandLine.resize(kLoggedCommandLineBytes);
    const char* cmd = m_commandLine.c_str();
    if (args.size() <= 1) {
        Log(kTag, "PaseCmdLine: parameter is null.__argc:%i,cmdline:%s", static_cast<int>(args.size()), cmd);
        return fail("no arguments");
    }
    bool bugInfoSeen = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.compare(0, kBugInfoPrefix, kCrashPostBugInfoOption) == 0) {
            // The object has room for one event and one process descriptor; a second option would
            // overwrite them, and the first pair would stay open.
            if (bugInfoSeen) return fail("a second /buginfo:");
            bugInfoSeen = true;
            if (!parseBugInfo(arg, probe)) return false;
        } else if (arg.compare(0, kExtInfoPrefix, kCrashPostExtInfoOption) == 0) {
            uint64_t address = 0;
            if (!parseHex16(arg.substr(kExtInfoPrefix), &address)) {
                Log(kTag, "Parse cmd line (ext info) failed, hProcess=%d, CmdLine=%s", m_processFd, cmd);
                return fail("the /extinfo: value is not 16 hexadecimal digits");
            }
            if (!m_blockRead) {
                Log(kTag, "Parse cmd line (ext info) failed, hProcess=%d, CmdLine=%s", m_processFd, cmd);
                return fail("/extinfo: without a /buginfo: read before it");
            }
            // Address 0 means there is no ext block. The result is not checked, because an
            // unreadable ext block does not refuse the crash.
            if (address != 0) readExtBlock(address);
        } else {
            // An unknown argument is logged and skipped, so it does not stop the report.
            Log(kTag, "Invalid parameters: %s", arg.c_str());
        }
    }
    if (!m_blockRead) return fail("no /buginfo:");
    // Still alive, so the pid read from was not handed to another process meanwhile.
    if (probe.processDescriptorPid(m_processFd) != static_cast<long>(m_processId))
        return fail("the crashed process ended while it was read");
    // Comes last because the store is looked up by the application name, which readBlock has
    // filled in by now.
    readStore();
    m_failure.clear();
    return true;
}

// The value has four parts: event descriptor, process descriptor, block address and pid.
// "0000000000000005:0000000000000000:00007F0012340000:4321" means event 5, no process descriptor
// given, and the block at 0x7F0012340000 in process 4321.
bool CCrashPostInfo::parseBugInfo(const std::string& arg, IProcessProbe& probe) {
    const char* cmd = m_commandLine.c_str();
    std::vector<std::string> parts = splitAt(arg.substr(kBugInfoPrefix), ':');
    uint64_t event = 0, process = 0, address = 0;
    uint32_t pid = 0;
    if (parts.size() != 4 || !parseHex16(parts[0], &event) || !parseHex16(parts[1], &process) ||
        !parseHex16(parts[2], &address) || !parsePid(parts[3], &pid)) {
        Log(kTag, "Parse cmd line (bug info) failed, CmdLine=%s", cmd);
        return fail("the /buginfo: value is not <16 hex>:<16 hex>:<16 hex>:<pid>");
    }
    // Tested before the casts to int below, which would otherwise cut a large value down to some
    // other descriptor number.
    if (event > INT_MAX || process > INT_MAX) return fail("a descriptor number out of range");
    if (!probe.isEventDescriptor(static_cast<int>(event))) return fail("the event is no eventfd");
    // Stored before the remaining checks, so the event can be set even when one of them refuses
    // the crash.
    m_eventFd = static_cast<int>(event);
    m_processId = pid;
    if (process == 0) {
        int fd = probe.openProcessDescriptor(pid);
        if (fd < 0) {
            Log(kTag, "open process handle failed, cmd line=%s", cmd);
            return fail("no process descriptor for pid " + std::to_string(pid));
        }
        m_processFd = fd;
        m_ownProcessFd = true;
    } else {
        // Memory is read by pid, while the end of the process is watched through the descriptor,
        // so both must name the same process.
        long described = probe.processDescriptorPid(static_cast<int>(process));
        if (described != static_cast<long>(pid)) {
            return fail("the process descriptor is no pidfd of pid " + std::to_string(pid) + " (it names " +
                        std::to_string(described) + ")");
        }
        m_processFd = static_cast<int>(process);
    }
    m_memory = probe.memory(pid);
    return readBlock(address, probe);
}

// Reads in two steps: the three header words give the size, then one read fetches the whole block.
// The texts are checked on that copy, so a change in the process cannot alter them between check
// and use.
bool CCrashPostInfo::readBlock(uint64_t address, IProcessProbe& probe) {
    const char* cmd = m_commandLine.c_str();
    uint32_t head[3] = {};
    const size_t got = m_memory->read(address, head, sizeof(head));
    Log(kTag, "bReadCrashPostInfoSizeSucc:%u,pid:%u,addr:0x%016" PRIx64 ",SizeValue:%u,SizeOfStruct:%u",
        got == sizeof(head) ? 1u : 0u, m_processId, address, head[0],
        static_cast<unsigned>(sizeof(tagCrashPostInfo)));
    if (got != sizeof(head)) {
        Log(kTag, "Read process bug info size failed, CmdLine=%s", cmd);
        return fail("the block's header cannot be read");
    }
    // The size comes from another process and decides an allocation and a read, so version, fixed
    // size and both bounds are checked first. A size equal to the fixed part is refused too, as it
    // leaves no room for the texts behind it.
    const uint32_t size = head[0];
    if (head[1] != kCrashPostInfoVersion) return fail("block version " + std::to_string(head[1]) + ", not 1");
    if (head[2] != sizeof(tagCrashPostInfo))
        return fail("block fixed size " + std::to_string(head[2]) + ", not " +
                    std::to_string(sizeof(tagCrashPostInfo)));
    if (size <= sizeof(tagCrashPostInfo) || size > kMaxCrashPostInfoBytes) {
        Log(kTag, "Read process bug info size failed, CmdLine=%s", cmd);
        return fail("block size " + std::to_string(size) + " outside (" +
                    std::to_string(sizeof(tagCrashPostInfo)) + ", " + std::to_string(kMaxCrashPostInfoBytes) +
                    "]");
    }
    // Rounds up to whole 8-byte words: 1001 bytes need 126 words. Word storage also gives the
    // struct the alignment that the casts to tagCrashPostInfo rely on.
    m_block.assign((size + 7) / 8, 0);
    const size_t whole = m_memory->read(address, m_block.data(), size);
    if (whole != size) {
        Log(kTag, "Read process bug info string failed, CmdLine=%s", cmd);
        return fail("one read of the block gave " + std::to_string(whole) + " of " + std::to_string(size) +
                    " bytes");
    }
    const auto* b = reinterpret_cast<const tagCrashPostInfo*>(m_block.data());
    // The header was read twice; a difference means the process wrote to the block between the two
    // reads.
    if (b->size != size || b->version != head[1] || b->fixedSize != head[2])
        return fail("the block changed while it was read");

    const auto* base = reinterpret_cast<const unsigned char*>(m_block.data());
    // One row per text behind the fixed part, so that all go through the same check. `field`
    // refers into m_block, which must not be resized while the table is in use.
    struct Text {
        const char* name;
        const CrashPostString& field;
        std::string* out;
    };
    const Text texts[] = {{"application name", b->appName, &m_appName},
                          {"application call name", b->appCallName, &m_appCallName},
                          {"module path", b->modulePath, &m_modulePath},
                          {"extra text", b->extraText, &m_extraText},
                          {"executable path", b->exePath, &m_exePath}};
    for (const Text& t : texts) {
        std::string why;
        if (!blockText(base, size, t.field, t.out, &why)) {
            Log(kTag, "Read process bug info string failed, CmdLine=%s", cmd);
            return fail(std::string("the ") + t.name + " " + why);
        }
    }
    if (!fixedText(b->logCallbackModule, sizeof(b->logCallbackModule), &m_logCallbackModule) ||
        !fixedText(b->account, sizeof(b->account), &m_account) ||
        !fixedText(b->displayText, sizeof(b->displayText), &m_displayText)) {
        return fail("a fixed text field has no NUL or is not UTF-8");
    }
    // The pid is known from two sources, the command line and the block. A mismatch means the
    // address led to a block that does not describe this process.
    if (b->processId != m_processId)
        return fail("block pid " + std::to_string(b->processId) + " is not the command line's " +
                    std::to_string(m_processId));
    if (!probe.threadExists(m_processId, b->crashThreadId))
        return fail("crashing thread " + std::to_string(b->crashThreadId) + " is no thread of pid " +
                    std::to_string(m_processId));
    // Must be set before the two calls below, as both use block(), which is null until then. They
    // return nothing, because the crash is accepted with or without their data.
    m_blockRead = true;
    readReportText();
    readExtraMemory();
    return true;
}

void CCrashPostInfo::readReportText() {
    m_processReportText.clear();
    const uint64_t address = block()->reportText;
    if (address == 0) return;
    bool cut = false;
    bool unreadable = false;
    std::string text = readRemoteText(*m_memory, address, kMaxReportTextBytes, &cut, &unreadable);
    if (cut) Log(kTag, "report text cut at %zu bytes", kMaxReportTextBytes);
    if (unreadable) Log(kTag, "report text ends at an unreadable page after %zu bytes", text.size());
    // A cut at the byte limit can fall inside a character: "aé" cut after its second byte ends in
    // a lone C3, and "a" is kept. The valid start of the text is kept rather than losing all of
    // it.
    const size_t valid = validUtf8Prefix(text.data(), text.size());
    if (valid != text.size()) {
        Log(kTag, "report text is not UTF-8 after byte %zu; the rest is left out", valid);
        text.resize(valid);
    }
    m_processReportText = std::move(text);
}

// The list is a header followed directly by its entries. m_extraMemory is emptied first and filled
// at the very end, so each early return leaves it empty, never half read.
void CCrashPostInfo::readExtraMemory() {
    m_extraMemory.clear();
    const uint64_t address = block()->extraMemList;
    if (address == 0) return;
    CrashPostExtraMemList list{};
    if (m_memory->read(address, &list, sizeof(list)) != sizeof(list)) {
        Log(kTag, "extra-memory list at 0x%016" PRIx64 " cannot be read; left out", address);
        return;
    }
    // Checked before the vector is made, since the count comes from the crashed process and sets
    // the size of the allocation.
    if (list.count > list.capacity || list.count > kMaxExtraMemEntries) {
        Log(kTag, "extra-memory list count %u exceeds its capacity %u (or %u); left out", list.count,
            list.capacity, kMaxExtraMemEntries);
        return;
    }
    std::vector<CrashPostExtraMemEntry> entries(list.count);
    const size_t bytes = entries.size() * sizeof(CrashPostExtraMemEntry);
    // An empty list is valid and needs no second read, so a count of 0 does not depend on memory
    // behind the header being readable.
    if (bytes != 0 && m_memory->read(address + sizeof(list), entries.data(), bytes) != bytes) {
        Log(kTag, "extra-memory list entries cannot be read; left out");
        return;
    }
    m_extraMemory = std::move(entries);
}

// Same two steps as readBlock: size first, then all bytes, then the size compared again. The
// members are set only after every check, so a refused ext block leaves no partial values.
void CCrashPostInfo::readExtBlock(uint64_t address) {
    uint32_t size = 0;
    if (m_memory->read(address, &size, sizeof(size)) != sizeof(size) || size < kMinExtInfoBytes ||
        size > kMaxExtInfoBytes) {
        Log(kTag, "Read InfoSize failed! hProcess=%d, err=%lu, size=%u", m_processFd,
            static_cast<unsigned long>(errno), size);
        return;
    }
    std::vector<char> bytes(size);
    uint32_t again = 0;
    // The comma expression copies the size out of the new bytes and then compares it. It runs only
    // when the read was complete, because || stops at a short read.
    if (m_memory->read(address, bytes.data(), size) != size ||
        (memcpy(&again, bytes.data(), sizeof(again)), again != size)) {
        Log(kTag, "Read ExtInfo failed! ptr=0x%016" PRIx64 ", err=%lu", address,
            static_cast<unsigned long>(errno));
        return;
    }
    // The text takes the rest of the block up to its first NUL. The subtraction below relies on
    // kMinExtInfoBytes being no smaller than the header, or the unsigned length would wrap.
    const char* text = bytes.data() + kCrashPostExtInfoHeaderBytes;
    const void* end = memchr(text, '\0', size - kCrashPostExtInfoHeaderBytes);
    if (end == nullptr || !isValidUtf8(text, static_cast<size_t>(static_cast<const char*>(end) - text))) {
        Log(kTag, "Read ExtInfo failed! ptr=0x%016" PRIx64 ", err=0: the text has no NUL or is not UTF-8",
            address);
        return;
    }
    // The two numbers sit at bytes 4 and 8, after the size. memcpy is used because a char buffer
    // may not be read through a pointer to another type.
    memcpy(&m_ext1, bytes.data() + 4, sizeof(m_ext1));
    memcpy(&m_ext2, bytes.data() + 8, sizeof(m_ext2));
    m_extText.assign(text);
    m_hasExtBlock = true;
    Log(kTag, "Ext1=%lu, Ext2=%lu, Ext3=%s", static_cast<unsigned long>(m_ext1),
        static_cast<unsigned long>(m_ext2), m_extText.c_str());
}

void CCrashPostInfo::readStore() {
    auto value = [this](const char* name) { return CrashPostStore::readValue(m_appName, name); };
    unsigned number = 0;
    // Only the number 1 turns the mode on; a missing or unreadable value, or any other number,
    // leaves it off. FullDump keeps its number, with 0 for text that does not parse.
    m_internalMode = parseUnsignedText(value("bUseInterMod").c_str(), number) && number == 1;
    m_fullDump = parseUnsignedText(value("FullDump").c_str(), number) ? number : 0;
    struct Bounded {
        const char* name;
        size_t limit;
        bool inBytes;
        std::string* out;
    };
    // The limit of HASH counts bytes, those of the other three count characters, so "ééé" is 3
    // against a path limit though it takes 6 bytes.
    const Bounded bounded[] = {{"HASH", kMaxHashBytes, true, &m_hash},
                               {"ExtRptFile", kMaxExtRptFileChars, false, &m_extRptFile},
                               {"InstallDir", kMaxInstallDirChars, false, &m_installDir},
                               {"ExcDir", kMaxExcDirChars, false, &m_excDir}};
    for (const Bounded& b : bounded) {
        std::string v = value(b.name);
        size_t length = b.inBytes ? v.size() : characters(v);
        if (length > b.limit) {
            Log(kTag, "store value %s is longer than %zu; ignored", b.name, b.limit);
            // A value that is too long is dropped whole, since a shortened path or hash would name
            // something else.
            v.clear();
        }
        *b.out = std::move(v);
    }
}

// False when no command line was parsed or it failed before the event descriptor was accepted.
bool CCrashPostInfo::setHandOffEvent() {
    if (m_probe == nullptr || m_eventFd < 0) return false;
    return m_probe->setEvent(m_eventFd);
}

// The extra text of the block serves as the arguments of the new run. *started is written only on
// success, and `started` may be null.
bool CCrashPostInfo::RestartCrashProcess(pid_t* started) {
    std::vector<std::string> args;
    splitCommandLine(m_extraText, args);
    std::string why;
    // A crashed program still on its way out holds what its next run needs
    // (its single-instance lock above all), and the new run would stop at
    // once: it starts when the old one has ended, or at the limit.
    if (m_blockRead && isStartableProgram(m_modulePath, nullptr) && m_probe != nullptr &&
        !m_probe->waitForProcessEnd(m_processFd, kRestartWaitMs))
        Log(kTag, "the crashed process %u has not ended within %d ms; restarting all the same", m_processId,
            kRestartWaitMs);
    pid_t pid = 0;
    if (!m_blockRead || !startProgram(m_modulePath, args, &pid, &why)) {
        Log("CrashPost", "CCrashPostInfo::RestartCrashProcess Fail! %s",
            m_blockRead ? why.c_str() : "no crash information");
        return false;
    }
    Log("CrashPost", "CCrashPostInfo::RestartCrashProcess started pid %d", static_cast<int>(pid));
    if (started != nullptr) *started = pid;
    return true;
}

// The folder is prepared on the first call and the outcome kept. m_folderDone is set before the
// attempt, so a refusal is remembered as an empty string and not tried again. A different
// m_temporaryRoot has to be in place before that first call.
const std::string& CCrashPostInfo::reportFolder() {
    if (!m_folderDone) {
        m_folderDone = true;
        std::string why;
        m_reportFolder =
            prepareReportFolder(m_temporaryRoot.empty() ? temporaryRoot() : m_temporaryRoot, &why);
        if (m_reportFolder.empty()) Log(kTag, "report folder refused: %s", why.c_str());
        // The flag is inverted here: CRASHPOST_FLAG_NO_TICK set passes false, and without a block
        // flags() is 0, which passes true.
        m_fileBase = reportFileBase(m_exePath, tickCount(), (flags() & CRASHPOST_FLAG_NO_TICK) == 0);
    }
    return m_reportFolder;
}

// reportFolder() runs first because it also fills m_fileBase.
std::string CCrashPostInfo::fileBase() { return reportFolder().empty() ? std::string() : m_fileBase; }

void CCrashPostInfo::setFileBase(const std::string& base) {
    // Called for its side effect: if the first call came later, it would overwrite the base set
    // here. An empty base keeps the current one.
    reportFolder();
    if (!base.empty()) m_fileBase = base;
}

std::string CCrashPostInfo::fileName(const char* suffix) {
    const std::string& folder = reportFolder();
    if (folder.empty()) return std::string();
    // No separator is added, so the folder must end in a slash: "/tmp/r/", "game" and ".dmp" give
    // "/tmp/r/game.dmp". Without a folder the name is empty, which callers must check before
    // opening it.
    return folder + m_fileBase + suffix;
}

}  // namespace crashpost
