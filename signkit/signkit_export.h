#pragma once

// Marks the names libsignkit.so exports; everything else in the library is
// built with hidden visibility, and signkit.map lists the exported names.
#define SIGNKIT_API __attribute__((visibility("default")))
