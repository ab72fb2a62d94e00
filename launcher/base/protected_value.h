#pragma once

// The protection of the credentials in data.db: AES-256-GCM under a random
// 32-byte key of the user's, kept in a key file of mode 0600 beside the data
// file. The key file is made on the first protect (written to a temporary
// file and linked into place, so two processes starting at once agree on one
// key and a crash never leaves a short key behind) and read once per process.
//
// Stored text: standard Base64 of
//   1 byte   format 1
//   12 bytes nonce (random per value)
//   n bytes  ciphertext of the UTF-8 value
//   16 bytes GCM tag
// with the value's name (the data.db key) as additional data, so a value
// cannot be moved to another key unnoticed.
//
// Weaker than a system keyring: whoever can read the user's files can read
// the key too. It keeps credentials out of backups and file listings that
// leave the key behind, and it refuses any text it did not write.
//
// Copies of a stored text outlive the value (the data file's ".bak" and
// ".bad" copies, a file put back by hand); renewKey makes every one of them
// unreadable at once, so a credential that is cleared or replaced is gone
// wherever a copy of it lies.
//
// Threads: any thread; the key cache has its own lock. One process at a time
// stores values under a key file (another process keeps the key it read).

#include <filesystem>
#include <string>

#include "launcher/base/mvbase_export.h"

namespace MORVA {
namespace Base {
namespace ProtectedValue {

// The stored text of `value` under `name`; "" for an empty value, and ""
// (logged) when no key could be had or encryption failed.
MVBASE_API std::string protect(const std::string& name, const std::string& value,
                               const std::filesystem::path& keyFile);

// True with the value in `value` when `stored` is a text protect wrote
// under the same name and key; "" is the empty value. False for anything
// else (not Base64, wrong format, wrong tag, no key): `value` is then "".
MVBASE_API bool unprotect(const std::string& name, const std::string& stored,
                          const std::filesystem::path& keyFile, std::string& value);

// Replaces the key in `keyFile` by a new random one (written to a temporary
// file, synced and renamed over it), so nothing protected before can be read
// again; the caller protects anew whatever it keeps. False (logged) when the
// new key could not be put in place: the old key then stays in use.
MVBASE_API bool renewKey(const std::filesystem::path& keyFile);

}  // namespace ProtectedValue
}  // namespace Base
}  // namespace MORVA
