#pragma once

// Marks the names libcorekit.so exports; the rest is hidden.
#define COREKIT_API __attribute__((visibility("default")))
