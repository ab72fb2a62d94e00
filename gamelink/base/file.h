#pragma once

// File and folder helpers of the flat utility interface. Paths are UTF-8
// with "/" as the only separator.

#include "gamelink/gamelink_export.h"

extern "C" {

// Creates every missing folder along path (mode 0755). 0 when path exists
// afterwards, else the errno of the existence check (ENAMETOOLONG for a path
// of PATH_MAX characters or more, EINVAL for null, both creating nothing).
GAMELINK_API int file_mkdirs(const char* path);

// The user's temporary folder ($TMPDIR, else "/tmp") ending in "/". The text
// is filled on first use and stays owned by the module.
GAMELINK_API const char* file_tmp_path();

// Deletes one file (not a folder); null or "" is ignored.
GAMELINK_API void file_delete_file(const char* path);

// Deletes a folder with everything below it; null or "" is ignored. Links
// inside are removed, never followed. Single failures are ignored.
GAMELINK_API void file_delete_dir(const char* path);

}  // extern "C"
