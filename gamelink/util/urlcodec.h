#pragma once

// URL escaping over libcurl. Both return a new text that the caller frees
// with urlcodec_free, or null for a null or empty text or a library failure.
// A decoded zero byte ends the text for the caller.

#include "gamelink/gamelink_export.h"

extern "C" {

GAMELINK_API char* urlcodec_encode(const char* text);
GAMELINK_API char* urlcodec_decode(const char* text);
// Null is ignored.
GAMELINK_API void urlcodec_free(char* text);

}  // extern "C"
