// A stand-in for the crash report tool: parses its command line, reads the
// crash information block, the extra-information block, the report text and
// the extra-memory list out of the crashed process with process_vm_readv,
// checks them the way the tool must (sizes, version, every text inside the
// block and NUL-terminated) and writes what it found (tool_output.h).

#include "platform/crash/crash_info_block.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "tests/peers/crash_tool/tool_output.h"

#include <X11/Xlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace morva::tests::crash_tool;

// One iovec on each side describes a single span. The kernel may copy less than was asked for, so
// a short copy counts as failure just like an error return, and callers go on only with a
// completely filled buffer.
bool readRemote(pid_t pid, uint64_t address, void* out, size_t bytes) {
    iovec local{out, bytes};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), bytes};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
}

bool parseHex(const std::string& text, uint64_t* value) {
    // Each hex field has a fixed width. An argument that ends too early gives a shorter substring,
    // which is refused here, before the value is touched.
    if (text.size() != static_cast<size_t>(kCrashPostHexDigits)) return false;
    char* end = nullptr;
    *value = strtoull(text.c_str(), &end, 16);
    // strtoull stops at the first character it cannot use, so the conversion counts only when it
    // ran up to the terminator.
    return end != nullptr && *end == '\0';
}

std::string blockText(const std::vector<char>& block, const CrashPostString& field, bool* ok) {
    // The offset is widened to 64 bits before the addition, so narrower fields cannot wrap round
    // and pass. The extra 1 is the terminator: in a block of 100 bytes, offset 90 with length 9
    // just fits and byte 99 must be NUL, while length 10 needs 101 bytes and fails. The size test
    // has to come first, as it guards the index after it.
    if (uint64_t{field.offset} + field.length + 1 > block.size() ||
        block[field.offset + field.length] != '\0') {
        *ok = false;
        // The flag is only ever cleared, so one bad text marks the whole block while the remaining
        // fields are still read and printed.
        return std::string();
    }
    return std::string(block.data() + field.offset, field.length);
}

std::string fixedText(const char* field, size_t bytes, bool* ok) {
    // strnlen never looks past the field. A result equal to the field's size means no NUL was
    // found; the text is then returned at full width, but the block is marked bad.
    size_t length = strnlen(field, bytes);
    if (length == bytes) *ok = false;
    return std::string(field, length);
}

}  // namespace

int main(int argc, char** argv) {
    // What it was started with, before it opens anything.
    std::string descriptors;
    for (const auto& [fd, target] : morva::platform::testing::ownDescriptors())
        if (fd > 2) descriptors += (descriptors.empty() ? "" : ",") + std::to_string(fd) + ":" + target;
    const char* outPath = getenv(kOutputVariable);
    // Without an output path there is nowhere to report to, so the exit code is the only sign.
    if (outPath == nullptr) return 2;
    std::ostringstream out;
    out << "argc=" << argc << "\n";
    out << "descriptors=" << descriptors << "\n";

    // The extra-information address is parsed last and stays 0 when an earlier field is refused,
    // which skips that step below. The process value may already be set when a later field fails.
    uint64_t event = 0, process = 0, blockAddress = 0, extAddress = 0;
    unsigned long pid = 0;
    bool parsed = argc == 3;
    if (parsed) {
        std::string bug = argv[1];
        std::string ext = argv[2];
        // sizeof counts the option text's terminating NUL, which is taken off again.
        const size_t prefix = sizeof(kCrashPostBugInfoOption) - 1;
        const size_t hex = kCrashPostHexDigits;
        // After the option come three hex fields, each followed by one separator character, then
        // the decimal process id. With a width of 16 they would start 0, 17, 34 and 51 characters
        // past the prefix. The size test precedes the substr calls, which would throw on a start
        // beyond the end, and leaves at least one character for the id.
        parsed = bug.compare(0, prefix, kCrashPostBugInfoOption) == 0 &&
                 bug.size() > prefix + 3 * (hex + 1) && parseHex(bug.substr(prefix, hex), &event) &&
                 parseHex(bug.substr(prefix + hex + 1, hex), &process) &&
                 parseHex(bug.substr(prefix + 2 * (hex + 1), hex), &blockAddress) &&
                 ext.compare(0, sizeof(kCrashPostExtInfoOption) - 1, kCrashPostExtInfoOption) == 0 &&
                 parseHex(ext.substr(sizeof(kCrashPostExtInfoOption) - 1), &extAddress);
        if (parsed) pid = strtoul(bug.c_str() + prefix + 3 * (hex + 1), nullptr, 10);
        out << "tool_path=" << argv[0] << "\n"
            << "extinfo_arg=" << ext << "\n";
    }
    out << "parsed=" << (parsed ? 1 : 0) << "\n";
    struct stat info;
    // fstat succeeds only on an open descriptor, so this shows whether the event's descriptor
    // really reached this process.
    out << "event_ok=" << (parsed && fstat(static_cast<int>(event), &info) == 0 ? 1 : 0) << "\n";
    out << "process_fd=" << (process != 0 ? 1 : 0) << "\n";

    bool valid = false;
    int blockPid = static_cast<int>(pid);
    // Only three words are read at first: the block's total size, its version and the size of its
    // fixed part. They decide whether the rest can be read at all.
    uint32_t head[3] = {0, 0, 0};
    // The total must exceed the fixed part, so the memcpy below stays inside the buffer and room
    // is left for texts. It must also be under 1048576 bytes, so a garbage size cannot ask for a
    // huge buffer.
    if (parsed && readRemote(blockPid, blockAddress, head, sizeof(head)) &&
        head[1] == kCrashPostInfoVersion && head[2] == sizeof(tagCrashPostInfo) && head[0] > head[2] &&
        head[0] < (1u << 20)) {
        std::vector<char> block(head[0]);
        if (readRemote(blockPid, blockAddress, block.data(), block.size())) {
            tagCrashPostInfo fixed;
            std::memcpy(&fixed, block.data(), sizeof(fixed));
            bool ok = true;
            // These facts are written even if a text turns out bad; the failure shows up only in
            // block_valid, through ok.
            out << "pid=" << fixed.processId << "\n"
                << "init_tid=" << fixed.initThreadId << "\n"
                << "crash_tid=" << fixed.crashThreadId << "\n"
                << "uin=" << fixed.uin << "\n"
                << "flags=" << fixed.flags << "\n"
                << "lcid=" << fixed.lcid << "\n"
                << "user_param=" << fixed.userParam << "\n"
                << "init_ex_option=" << fixed.initExOption << "\n"
                << "option_a=" << int{fixed.optionA} << "\n"
                << "option_b=" << int{fixed.optionB} << "\n"
                << "version=" << fixed.versionMajor << "." << fixed.versionMinor << "." << fixed.versionBuild
                << "\n"
                << "signal=" << fixed.signal.signalNumber << "\n"
                << "signal_code=" << fixed.signal.signalCode << "\n"
                << "fault_address=" << fixed.signal.faultAddress << "\n"
                << "signal_value=" << fixed.signal.value << "\n"
                << "rip=" << fixed.context.gregs[REG_RIP] << "\n"
                << "tick=" << fixed.tickCount << "\n"
                << "alt_stack=" << (fixed.savedStackBase > fixed.savedStackLimit ? 1 : 0) << "\n"
                << "log_offset=" << fixed.logCallbackOffset << "\n"
                << "log_module=" << fixedText(fixed.logCallbackModule, sizeof(fixed.logCallbackModule), &ok)
                << "\n"
                << "display_text=" << fixedText(fixed.displayText, sizeof(fixed.displayText), &ok) << "\n"
                << "app_name=" << blockText(block, fixed.appName, &ok) << "\n"
                << "app_call_name=" << blockText(block, fixed.appCallName, &ok) << "\n"
                << "module_path=" << blockText(block, fixed.modulePath, &ok) << "\n"
                << "extra_text=" << blockText(block, fixed.extraText, &ok) << "\n"
                << "exe_path=" << blockText(block, fixed.exePath, &ok) << "\n";
            // The report text lies outside the block, at its own address in the crashed process.
            // Address 0 means there is none, and 65535 is the longest length accepted. A failed
            // read leaves the line out without changing block_valid.
            if (fixed.reportText != 0 && fixed.reportTextLength < 65536) {
                std::string text(fixed.reportTextLength, '\0');
                if (readRemote(blockPid, fixed.reportText, &text[0], text.size()))
                    out << "report_text=" << text << "\n";
            }
            if (fixed.extraMemList != 0) {
                CrashPostExtraMemList list{};
                // A count above the capacity marks the list as unusable, and no facts about it are
                // written.
                if (readRemote(blockPid, fixed.extraMemList, &list, sizeof(list)) &&
                    list.count <= list.capacity) {
                    out << "extra_mem_count=" << list.count << "\n"
                        << "extra_mem_capacity=" << list.capacity << "\n";
                    CrashPostExtraMemEntry first{};
                    // The entries follow directly after the list's header. An empty list has no
                    // first entry to read.
                    if (list.count > 0 &&
                        readRemote(blockPid, fixed.extraMemList + sizeof(list), &first, sizeof(first))) {
                        out << "extra_mem_0_size=" << first.size << "\n";
                    }
                }
            }
            // Reached only when the header was accepted and the whole block was read; from there
            // the texts decide.
            valid = ok;
        }
    }
    out << "block_valid=" << (valid ? 1 : 0) << "\n";

    if (extAddress != 0) {
        CrashPostExtInfo ext{};
        // The fixed structure is read first to learn the full size, which must hold the header, at
        // least one character and a NUL, and stay below 4096.
        if (readRemote(blockPid, extAddress, &ext, sizeof(ext)) &&
            ext.size >= kCrashPostExtInfoHeaderBytes + 2 && ext.size < 4096) {
            std::vector<char> block(ext.size);
            // The last byte must be NUL because the text is printed as a C string below, which
            // would otherwise run past the buffer.
            if (readRemote(blockPid, extAddress, block.data(), block.size()) && block[ext.size - 1] == '\0') {
                out << "ext_size=" << ext.size << "\n"
                    << "ext1=" << ext.ext1 << "\n"
                    << "ext2=" << ext.ext2 << "\n"
                    << "ext_text=" << std::string(block.data() + kCrashPostExtInfoHeaderBytes) << "\n";
            }
        }
    }

    // Looked up before the hand-off, so it tells whether the marker existed while the event was
    // still unset by this program.
    if (const char* marker = getenv(kMarkerVariable)) {
        out << "marker=" << (access(marker, F_OK) == 0 ? 1 : 0) << "\n";
    }
    if (getenv("DISPLAY") != nullptr) {
        if (Display* display = XOpenDisplay(nullptr)) {
            int numerator = 0, denominator = 0, threshold = 0;
            XGetPointerControl(display, &numerator, &denominator, &threshold);
            out << "accel=" << numerator << "/" << denominator << "/" << threshold << "\n";
            XCloseDisplay(display);
        }
    }

    std::string temporary = std::string(outPath) + ".part";
    {
        // The inner scope closes the stream, which flushes it, before the rename makes the file
        // visible under its final name.
        std::ofstream file(temporary);
        file << out.str();
    }
    rename(temporary.c_str(), outPath);

    // The hand-off comes after the rename, so whoever waits on the event finds the finished
    // output.
    const char* handOff = getenv(kHandOffVariable);
    if (parsed && handOff != nullptr && std::strcmp(handOff, "1") == 0) {
        uint64_t count = 1;
        // An eventfd takes an eight-byte number and adds it to its counter. Exit code 3 means this
        // write failed; the output file is already in place by then.
        if (write(static_cast<int>(event), &count, sizeof(count)) != sizeof(count)) return 3;
    }
    return 0;
}
