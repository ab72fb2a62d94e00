#pragma once

// The settings storage of the player family: values read by a key made of a
// section, a colon and a name ("log:debugview", "game:connect_cgs_directly").
//
// The values come from one settings file in INI form:
//
//     # comment (also ';')
//     [log]
//     debugview = true
//
// gives the key "log:debugview". The file is the one named by the
// environment variable MORVA_CONFIGVAULT_FILE, else
// "$XDG_CONFIG_HOME/norvane/morva/configvault.ini" (XDG_CONFIG_HOME defaults
// to "~/.config"). A missing or unreadable file is an empty storage; a line
// that is not a section, a key = value pair, a comment or blank is skipped.
//
// Readers preset their own default in the out value: a getter writes it only
// when the key is present and its text converts to the asked type.
//
// Threads: any thread may read at any time; load() swaps the whole content
// under the storage's lock.

#include <cstdint>
#include <string>

#define CONFIGVAULT_API __attribute__((visibility("default")))

namespace cg {
namespace sys {
namespace config {

class IStorage {
public:
    virtual ~IStorage() = default;
    virtual bool hasKey(const char* key) = 0;
    // "true", "on", "yes", "1" and "false", "off", "no", "0" (any case).
    virtual bool getBool(const char* key, bool* out) = 0;
    // A decimal integer, optionally signed; the whole text must convert and
    // fit the type.
    virtual bool getInt64(const char* key, int64_t* out) = 0;
    virtual bool getInt(const char* key, int* out) = 0;
    // The value as written, without surrounding blanks.
    virtual bool getString(const char* key, std::string* out) = 0;
};

class CONFIGVAULT_API StorageFactory {
public:
    // The process-wide storage, loaded from the default file on first use;
    // never freed by the caller.
    static IStorage* instance();
    // Replaces the storage's content by the file at path (tests point the
    // storage at their own file). False, leaving an empty storage, when the
    // file cannot be read.
    static bool load(const char* path);
    // The default settings file (see above).
    static std::string defaultFilePath();
};

}  // namespace config
}  // namespace sys
}  // namespace cg
