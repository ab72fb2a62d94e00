#pragma once

// One JSON object kept in one file: read once by load, answered from memory,
// and written back whole on every put.
//
// File format: the object in the JSON library's compact form (no blanks or
// line breaks, no final line break, members in byte order of their keys,
// UTF-8 strings unescaped, no byte-order mark). Reading takes any JSON text
// the library parses, a leading byte-order mark included, nested at most
// MVVariant::kMaxDepth levels (deeper text reads as content that is not an
// object).
//
// Writes replace the file, never change it in place: the new content goes
// to a temporary file beside it, is synced and renamed over the file, so a
// crash or a kill at any moment leaves either the old or the new content.
// Before each replacement the previous file is kept as "<file>.bak". A
// read-write load of content that is not a JSON object keeps it as
// "<file>.bad" before the file is reset to {}, so a damaged file is not lost
// with every setting in it. Both copies hold what the file held, secrets
// included: a caller that stores a secret makes its old copies worthless
// itself (by keeping it encrypted under a key it replaces, say). A path that
// exists but is no regular file (a folder, say) is never removed: the load
// fails and logs.
//
// Threads: get, put and store may be called from any thread; one
// non-recursive lock per object serialises them and is held across each
// rewrite, so none of them may be called from inside another. load takes no
// lock and finishes before other threads use the object.

#include <filesystem>
#include <memory>
#include <string>

#include "launcher/common/mv_variant.h"
#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

class MVCOMMON_API MVConfigFile {
public:
    // Files larger than this are not read (the load fails and logs).
    static constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

    MVConfigFile();
    ~MVConfigFile();
    MVConfigFile(const MVConfigFile&) = delete;
    MVConfigFile& operator=(const MVConfigFile&) = delete;

    // Reads the object of `path`; true when the file could be read (its
    // content may still have been no object: the object is then empty).
    //  - read-only: a missing path or one that is no regular file gives
    //    false, nothing logged; the file is never written.
    //  - read-write: a missing file is created holding {} (warning logged);
    //    a path that is no regular file gives false (error logged); content
    //    that is no object is kept as "<file>.bad" and the file becomes {}.
    // A failed load leaves an empty object on which get answers null.
    bool load(const std::filesystem::path& path, bool readOnly);
    // A copy of the member, null when there is none.
    MVVariant get(const std::string& key);
    // Sets the member and rewrites the file. A value holding text that is
    // not UTF-8 is refused (logged): neither the object nor the file changes.
    // Without a loaded read-write file the value is kept in memory only
    // (logged). A failed write is logged; the value stays in memory.
    void put(const std::string& key, const MVVariant& value);
    // Rewrites the file from memory.
    void store();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The read-only form: loading and lookup.
class MVCOMMON_API MVConstConfigFile {
public:
    MVConstConfigFile();
    ~MVConstConfigFile();
    MVConstConfigFile(const MVConstConfigFile&) = delete;
    MVConstConfigFile& operator=(const MVConstConfigFile&) = delete;

    bool load(const std::filesystem::path& path);
    MVVariant get(const std::string& key);

private:
    MVConfigFile m_file;
};

}  // namespace Common
}  // namespace MORVA
