#include "launcher/common/mv_version.h"

#include <sys/utsname.h>

#include <cctype>

#include "launcher/common/elf_version_note.h"
#include "launcher/common/mv_file_system.h"
#include "launcher/common/mv_logger.h"

#ifndef MORVA_LAUNCHER_CHANNEL_ID
#define MORVA_LAUNCHER_CHANNEL_ID "0"
#endif

namespace MORVA {
namespace Common {
namespace MVVersion {

// 0x00060001 as ms gives major 6 and minor 1. The fields are signed, so a half of 0x8000 or more
// becomes negative.
VersionInfo::VersionInfo(uint32_t ms, uint32_t ls)
    : major(static_cast<int16_t>(ms >> 16)),
      minor(static_cast<int16_t>(ms & 0xFFFF)),
      build(static_cast<int16_t>(ls >> 16)),
      revision(static_cast<int16_t>(ls & 0xFFFF)) {}

std::string VersionInfo::stringValue() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision);
}

uint64_t VersionInfo::integerValue() const {
    return (static_cast<uint64_t>(static_cast<uint16_t>(major)) << 48) |
           (static_cast<uint64_t>(static_cast<uint16_t>(minor)) << 32) |
           (static_cast<uint64_t>(static_cast<uint16_t>(build)) << 16) |
           static_cast<uint64_t>(static_cast<uint16_t>(revision));
}

VersionInfo GetFileVersion(const std::filesystem::path& file) {
    // The throwing form: a status that cannot be read for another reason
    // than a missing entry passes to the caller.
    if (file.empty() || !std::filesystem::is_regular_file(file)) {
        MVLogger(MVLogLevel::Error).Stream() << "The path is empty or the file doesn't exist: path=" << file;
        return VersionInfo();
    }
    FileVersionWords words;
    switch (readVersionNote(file, words)) {
        case VersionNoteResult::Found:
            return VersionInfo(words.fileMS, words.fileLS);
        case VersionNoteResult::NoNote:
            MVLogger(MVLogLevel::Error).Stream()
                << "Failed to get the size of the file version info. Path = " << file;
            break;
        case VersionNoteResult::Unreadable:
            MVLogger(MVLogLevel::Error).Stream() << "Failed to get the file version info. Path = " << file;
            break;
        case VersionNoteResult::BadNote:
            MVLogger(MVLogLevel::Error).Stream() << "Failed to query the version. Path = " << file;
            break;
    }
    return VersionInfo();
}

VersionInfo VersionFromRelease(const std::string& release) {
    // Up to four numbers, separated by "." or "-", from the start; the first
    // text that is no number ends the list.
    uint32_t numbers[4] = {0, 0, 0, 0};
    size_t at = 0;
    int count = 0;
    // "5.15.0-generic" gives 5, 15 and 0; after the "-" comes no digit, so the loop ends and the
    // fourth number stays 0.
    while (count < 4 && at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) {
        uint32_t value = 0;
        while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) {
            // Once the value has passed 0xFFFF further digits are skipped but still consumed, so
            // it never exceeds 655359 and cannot overflow. 70000 is then stored as 65535.
            if (value <= 0xFFFF) value = value * 10 + static_cast<uint32_t>(release[at] - '0');
            ++at;
        }
        numbers[count++] = value > 0xFFFF ? 0xFFFF : value;
        if (at < release.size() && (release[at] == '.' || release[at] == '-'))
            ++at;
        else
            break;
    }
    if (count == 0) return VersionInfo();
    // Each number is at most 0xFFFF, so the two halves of a word cannot overlap.
    return VersionInfo((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3]);
}

VersionInfo GetSystemVersion() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to get the file version info. Path = uname";
        return VersionInfo();
    }
    return VersionFromRelease(names.release);
}

}  // namespace MVVersion

namespace {

// The tags and the flag can differ: setting new tags sets both, while launchSpecialVers(bool) and
// a write through the reference from specialTags() change only one of them.
struct SpecialState {
    std::string tags;
    bool launch = false;
};

// Built on the first call, so it is ready even for code that runs during static initialisation.
SpecialState& special() {
    static SpecialState state;
    return state;
}

struct Edition {
    const char* tag;
    const char* shortCutName;
    const char* aboutTitle;
};

const Edition kEditions[] = {
    {"gvhold", "Gravenhold（云游戏版）", "MORVA云游戏（Gravenhold专版）"},
    {"tessa", "Tessaline（云游戏版）", "MORVA云游戏（Tessaline专版）"},
    {"tessa2", "Tessaline2（云游戏版）", "MORVA云游戏（Tessaline2专版）"},
};

// The result points into the constant table and stays valid for the whole run; null means that no
// edition is selected, which the text functions turn into an empty string.
const Edition* selectedEdition() {
    for (const Edition& edition : kEditions)
        if (special().tags == edition.tag) return &edition;
    return nullptr;
}

// The channel id fits the 30-byte buffer the program's string table was
// read into: 29 characters.
constexpr size_t kMaxChannelIdChars = 29;

}  // namespace

MVVersion::VersionInfo MVVersionUtil::OSVersion() { return MVVersion::GetSystemVersion(); }

MVVersion::VersionInfo MVVersionUtil::appVersion() {
    return MVVersion::GetFileVersion(MVFileSystem::GetAppFullPath());
}

std::string& MVVersionUtil::channelId() {
    static std::string id;
    // Callers get a writable reference. A text they assign is kept, but after an empty one the
    // next call fills in the build's id again. A build setting that is itself empty gives "0".
    if (id.empty()) {
        id = std::string(MORVA_LAUNCHER_CHANNEL_ID).substr(0, kMaxChannelIdChars);
        if (id.empty()) id = "0";
    }
    return id;
}

std::string& MVVersionUtil::specialTags() { return special().tags; }

void MVVersionUtil::specialTags(std::string tags) {
    // The flag is taken before the move, which may leave tags empty.
    special().launch = !tags.empty();
    special().tags = std::move(tags);
}

std::string MVVersionUtil::specialShortCutName() {
    const Edition* edition = selectedEdition();
    return edition ? edition->shortCutName : std::string();
}

std::string MVVersionUtil::specialAboutTitle() {
    const Edition* edition = selectedEdition();
    return edition ? edition->aboutTitle : std::string();
}

// Overrides the flag until the next specialTags(tags) call derives it from the tags again.
void MVVersionUtil::launchSpecialVers(bool on) { special().launch = on; }

bool MVVersionUtil::launchSpecialVers() { return special().launch; }

}  // namespace Common
}  // namespace MORVA
