#pragma once

// MD5 digests as 32 lower-case hex digits and a terminating zero.

#include "gamelink/gamelink_export.h"

extern "C" {

// MD5 of len bytes of data into out. 0 on success; -1 ("param is invalid")
// when data or out is null, len is 0 or less, or outLen is below 33 (the 32
// digits and the zero).
GAMELINK_API int md5_buffer(const void* data, int len, char* out, int outLen);

// MD5 of the file's bytes into out, as md5_buffer; -1 on any failure.
GAMELINK_API int md5_file(const char* path, char* out, int outLen);

}  // extern "C"
