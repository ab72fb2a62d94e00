#pragma once

// The player's settings store as the sign-in library writes into it: the
// INI file "$XDG_CONFIG_HOME/Norvane/Morva/<appName>.ini" (XDG_CONFIG_HOME
// defaulting to "~/.config") in the form that the player's settings read
// (Qt's INI settings format), so a value written here is the setting
// group/key there.
//
// Threads: any thread; Qt serialises access to one file within the process.

#include <string>

namespace cg::client::user {

constexpr const char* kDefaultAppName = "MorvaCG";
constexpr const char* kRememberedAccountGroup = "zkauth";
constexpr const char* kRememberedOpenIdKey = "openid";

// False for a name that could leave the settings folder: empty, with a "/"
// or "\", or "." or "..".
bool isSafeAppName(const std::string& appName);

// Writes group/key = value (UTF-8), creating the file and its folders as
// needed. False when the name is unsafe or the file cannot be written.
bool settingsStoreWrite(const std::string& appName, const std::string& group, const std::string& key,
                        const std::string& value);
// Removes the group with everything in it.
bool settingsStoreRemoveGroup(const std::string& appName, const std::string& group);

}  // namespace cg::client::user
