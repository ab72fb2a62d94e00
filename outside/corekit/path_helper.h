#pragma once

// Folders of the player family.

#include "outside/corekit/corekit_export.h"

#include <string>

namespace corekit {
namespace path_helper {

// The data folder of one game, "<data>/norvane/morva/games/<gameId>/", where
// <data> is $XDG_DATA_HOME (default "~/.local/share"); made when missing.
// gameId must be a plain name (letters, digits, "-", "_" and "." only, not
// "." or "..", at most 128 characters): anything else, or a folder that
// cannot be made, gives "".
COREKIT_API std::wstring GetMorvaGameFolder(const std::string& gameId);

}  // namespace path_helper
}  // namespace corekit
