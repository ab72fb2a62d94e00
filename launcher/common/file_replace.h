#pragma once

// Whole-file replacement for the files the common library keeps: the new
// content is written to a temporary file beside the target, synced, and
// renamed over it, so readers and crashes see either the old or the new
// content, never a mix. Internal to MVCommon.

#include <filesystem>
#include <string>

namespace MORVA {
namespace Common {
namespace FileReplace {

// Suffix of the temporary files; a name of the form "<file><kTempSuffix>XXXXXX"
// left behind by a killed writer can be removed by the file's next owner.
constexpr const char* kTempSuffix = ".tmp.";

// Replaces `path` with `content`. An existing file's permission bits are
// kept; a new file gets `newMode`. With `backup` not empty, the replaced file
// stays there (as a second name of the old file, or a copy). On failure
// `error` holds errno and the target is as it was.
bool replace(const std::filesystem::path& path, const std::string& content, unsigned newMode,
             const std::filesystem::path& backup, int& error);

// Removes the temporary files a killed writer of `path` left.
void removeStaleTemporaries(const std::filesystem::path& path);

}  // namespace FileReplace
}  // namespace Common
}  // namespace MORVA
