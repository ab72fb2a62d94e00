#pragma once

// The crash report tool's per-application values, written by the crash
// client and read by the tool: "ExtRptFile" (";"-separated files for the
// report archive), "InstallDir" (";"-separated folders listed with MD5
// sums) and "ExcDir" (";"-separated folder names left out of that list).
//
// They live in the same kind of store as the player's settings: the key
// "SOFTWARE\Norvane\crashPost\<application>" is the INI file
// "$XDG_CONFIG_HOME/Norvane/crashPost/<application>.ini" (XDG_CONFIG_HOME
// defaults to "~/.config"), values in its general section, flushed at once.
// The tool keeps its own values in the same file.
//
// Threads: any thread; each call opens, writes and closes the file.

#include <string>

namespace CrashPostStore {

// The longest application name, in characters.
constexpr int kMaxApplicationNameChars = 232;

// The file of `application`; "" for a name that is empty, longer than
// kMaxApplicationNameChars, or would leave the folder ("/", "\", "..").
std::string storePath(const std::string& application);

// False when the name is refused or the file cannot be written.
bool writeValue(const std::string& application, const std::string& name, const std::string& value);
bool removeValue(const std::string& application, const std::string& name);
// "" when absent.
std::string readValue(const std::string& application, const std::string& name);

// The most folders listWithFolderFirst keeps.
constexpr int kMaxListedFolders = 4;

// The ";"-separated folder list `list` (an "InstallDir" value) with
// `folder` first, then the others in their order, each once, without those
// that are no longer folders, kMaxListedFolders in all. Trailing "/" do not
// make two folders differ. The player and the launcher report under one
// application name: each puts its own log folder first and keeps the
// other's, so a report of either lists both.
std::string listWithFolderFirst(const std::string& list, const std::string& folder);

}  // namespace CrashPostStore
