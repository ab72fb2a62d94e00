#pragma once

#include "gamelink/gamelink_export.h"

extern "C" {

// Writes a new zip archive at zipPath holding every file and sub-folder
// below folder (a path ending in "/"), deflated at the default level, in the
// order the system lists them: a file under its name, a sub-folder as an
// empty entry "<name>/" followed by its contents "<name>/<inner>". Only
// regular files and folders are taken (links to files are read through;
// links to folders, devices, pipes and sockets are skipped). 0 on success,
// -1 on failure; an archive that failed half-way is still closed and left.
GAMELINK_API int deflate_dir_to_zip(const char* zipPath, const char* folder);

}  // extern "C"
