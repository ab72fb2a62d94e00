#pragma once

// The pieces of the report text: the template and its expansion, the
// exception (signal) text, the register and memory text, the system lines,
// the module list with the evaluation of a module, and the crash hash and
// token. Texts use CR LF line ends; the file is UTF-8 with a BOM.

#include "crashpost/info/crash_post_info.h"
#include "crashpost/info/remote_memory.h"
#include "crashpost/walk/process_maps.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace crashpost {

extern const char kReportTemplate[];

// "$" starts a name that ends at the next "$"; a name in `values` gives its
// value, any other name nothing; "$$" gives "$". A "$" with no closing one
// is kept with the rest of the text.
std::string expandReportTemplate(const std::string& text, const std::map<std::string, std::string>& values);

// The code's name (or its 8 hexadecimal digits), "\r\n", for a SIGSEGV or
// SIGBUS the access ("Error: Read address 0x..", "Write", "Execute", from
// the page-fault error bits of the context), then "Address: " and RIP.
std::string exceptionText(const tagCrashPostInfo& block, uint32_t code);

// Registers, 8 words at RIP, the ids, 17 words at the thread pointer and
// the text the crashed process handed over, as the report's CONTEXT part.
std::string registerText(const tagCrashPostInfo& block, IRemoteMemory& memory, const std::string& extText);

// PRETTY_NAME of `osReleasePath` (at most 100 characters; "Linux" without
// one), then " [<sysname> <release> <version> <machine>]" from uname.
std::string osLine(const std::string& osReleasePath = "/etc/os-release");
// The "model name" of the first processor in `cpuInfoPath`, at most 100
// characters; "" when unreadable.
std::string cpuName(const std::string& cpuInfoPath = "/proc/cpuinfo");

// The folders of the system's libraries, taking the Windows folder's place.
bool inSystemFolder(const std::string& path);
// The folder above the tool's own folder, with a trailing "/".
std::string productFolder();

// Evaluation of the module a crash belongs to: 3 a system library, 2 a
// module of the product folder, else 1. Fills `record` (show set, name and
// path; product and company stay empty: ELF files carry none).
int evaluateModule(const std::string& path, const std::string& productFolder, ErrorModuleRecord* record);

// "[base,size] path [build id] [file size]" lines, then the modules outside
// the system and product folders that are not signed by a known publisher
// (isTrustedPublisherModule), each "path,,signer" with the signer of a
// trusted signature, else an empty name.
std::string moduleListText(const std::vector<ModuleInfo>& modules, const std::string& productFolder);

// "AppVer=<version>&code=<code>&<signature>" in lower case.
std::string crashHashInput(uint32_t versionNumber, uint32_t code, const std::string& signature);
// URL-encoded Base64 of the 16 digest bytes and "%08X" of `nowSeconds`
// with its lowest bit replaced by `flagB`.
std::string crashInfoToken(const std::string& digest, uint32_t nowSeconds, bool flagB);

// Writes the BOM and `text`; false (logged) when the path is empty or a
// write fails. An old file is replaced, a link in its place is not followed.
bool CreateTxtFile(const std::string& path, const std::string& text);

}  // namespace crashpost
