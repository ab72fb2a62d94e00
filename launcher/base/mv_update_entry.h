#pragma once

// The update entry of the cloud configuration and the rules the update
// check applies to it: which fields it must carry, the version order and the
// channel's download address. Pure functions of their inputs.
//
// The entry is an object with "downloadurl" (string), "latestversion"
// (string), "forceupdate" (boolean), "hashcode" (object: channel id -> MD5
// hex string) and "whatsnew" (string).
//
// Threads: any.

#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_variant.h"

namespace MORVA {
namespace Base {

struct MVUpdateEntry {
    std::string downloadUrl;
    std::string latestVersion;
    bool forceUpdate = false;
    std::string md5;  // for the channel; "" when the entry has none
    std::string whatsNew;
};

// The configuration key of the update entry for a build number:
// "windows-update-info-<build>".
MVBASE_API std::string UpdateInfoKey(int build);

// A full entry: false when "downloadurl", "latestversion" or "forceupdate"
// is missing or of another type. A "hashcode" that is not an object, or
// without a non-empty string for `channelId`, gives no digest; a "whatsnew"
// that is not a string gives no notes.
MVBASE_API bool ReadUpdateEntry(const Common::MVVariant& entry, const std::string& channelId,
                                MVUpdateEntry& out);

// The entry as remembered from an earlier run: each string field copied when
// present and a string, the others left as they are in `out`.
MVBASE_API void ReadStoredUpdateEntry(const Common::MVVariant& entry, const std::string& channelId,
                                      MVUpdateEntry& out);

// Versions are read as integer, one character, integer, one character,
// integer, one character, integer; a missing or unreadable part is 0. True
// when `a` is older than `b`.
MVBASE_API bool IsOlderVersion(const std::string& a, const std::string& b);

// For a channel other than "" and "0": ".../installer/x.exe" becomes
// ".../installer/<channel>/x-<channel>.exe" (the first ".exe" and the first
// "installer/" of the address). An address without both is left unchanged
// and logged.
MVBASE_API void ProcessDownloadURL(std::string& url, const std::string& channelId);

}  // namespace Base
}  // namespace MORVA
