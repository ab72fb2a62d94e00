#pragma once

// The process-wide version record: product, channel, number (each at most
// 127 characters) and name (at most 511). The player sets all four at
// launch; reports and the session read them. Getters return the module's
// buffer, "" until set. Plain values without a lock: set before readers run.

#include "gamelink/gamelink_export.h"

extern "C" {

GAMELINK_API void version_product_set(const char* text);
GAMELINK_API void version_channel_set(const char* text);
GAMELINK_API void version_number_set(const char* text);
GAMELINK_API void version_name_set(const char* text);
GAMELINK_API const char* version_product_get();
GAMELINK_API const char* version_channel_get();
GAMELINK_API const char* version_number_get();
GAMELINK_API const char* version_name_get();

}  // extern "C"
