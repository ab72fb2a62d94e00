#pragma once

// The launcher suite's version type and the process-wide version facts:
// file versions (from the version note our build puts into its ELF files,
// version_note.h), the system version (the kernel release), the running
// program's version, the distribution channel id (a build setting) and the
// special-edition tags with the texts of each edition.
//
// Threads: the version functions may run on any thread. The channel id's
// storage is built once in a thread-safe way; it, the special tags and the
// special-launch flag are set and read on the main thread (start-up and the
// web page's bridge) without locks.

#include <cstdint>
#include <filesystem>
#include <string>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {
namespace MVVersion {

struct MVCOMMON_API VersionInfo {
    int16_t major = 0;
    int16_t minor = 0;
    int16_t build = 0;
    int16_t revision = 0;

    VersionInfo() = default;
    // From the most and least significant words: major and minor are the
    // high and low halves of `ms`, build and revision those of `ls`.
    VersionInfo(uint32_t ms, uint32_t ls);

    // "major.minor.build.revision", each in signed decimal (0xFFFF is "-1").
    std::string stringValue() const;
    // For ordering: major in bits 63..48, minor 47..32, build 31..16,
    // revision 15..0, each lane exactly the field's 16 bits.
    uint64_t integerValue() const;
};

// The file version of `file`'s version note; 0.0.0.0 (logged at ERROR) when
// the path is empty, no regular file, unreadable, or without a well-formed
// note. Throws std::filesystem::filesystem_error when the file's status
// cannot be read for a reason other than a missing file or folder.
MVCOMMON_API VersionInfo GetFileVersion(const std::filesystem::path& file);
// The kernel release as major.minor.patch.revision ("6.1.0-18-amd64" gives
// 6.1.0.18; a missing number is 0); 0.0.0.0 when it cannot be read.
MVCOMMON_API VersionInfo GetSystemVersion();
// Exported for the tests: the parse GetSystemVersion applies to the release.
MVCOMMON_API VersionInfo VersionFromRelease(const std::string& release);

}  // namespace MVVersion

class MVCOMMON_API MVVersionUtil {
public:
    MVVersionUtil() = delete;

    // The system version (read again on every call).
    static MVVersion::VersionInfo OSVersion();
    // The version note of the running program's file (read again on every call).
    static MVVersion::VersionInfo appVersion();
    // The channel id the build sets (MORVA_LAUNCHER_CHANNEL_ID, at most 29
    // characters), "0" when it sets none; filled on the first call.
    static std::string& channelId();
    static std::string& specialTags();
    // Replaces the tags; the special-launch flag becomes "tags not empty".
    static void specialTags(std::string tags);
    // The edition's texts for the whole tags text ("gvhold", "tessa",
    // "tessa2", compared exactly); empty for any other.
    static std::string specialShortCutName();
    static std::string specialAboutTitle();
    static void launchSpecialVers(bool on);
    static bool launchSpecialVers();
};

}  // namespace Common
}  // namespace MORVA
