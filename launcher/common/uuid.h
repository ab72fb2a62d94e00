#pragma once

// Random UUID texts (RFC 4122 version 4).
//
// Threads: any; no state.

#include <string>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {
namespace UUID {

// A new random UUID in canonical form: 36 characters, lower-case hex digits
// in groups of 8-4-4-4-12, version digit 4, variant digit 8, 9, a or b.
// Throws boost::uuids::entropy_error (a std::runtime_error) when the
// system's random source fails.
MVCOMMON_API std::string UUIDString();

}  // namespace UUID
}  // namespace Common
}  // namespace MORVA
