#pragma once

// Base64 (standard alphabet, "=" padding) into the caller's buffer.
// `outLength` goes in as the capacity of out and comes back as the number of
// bytes written (for encode without the terminating zero, which is added when
// there is room). Results are kBase64Ok or a kBase64Err* code; a caller also
// treats an outLength of 0 as a failure.

#include "outside/corekit/corekit_export.h"

namespace corekit {

COREKIT_API int base64_encode(const unsigned char* in, unsigned int length, char* out,
                              unsigned int* outLength);

// Decodes text whose length is a multiple of 4; any other character than the
// alphabet and the final padding is refused (kBase64ErrBadInput).
COREKIT_API int base64_decode(const char* in, unsigned int length, unsigned char* out,
                              unsigned int* outLength);

}  // namespace corekit
