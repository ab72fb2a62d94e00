#pragma once

// Marks the names libMVBase.so exports; the rest is hidden.
#define MVBASE_API __attribute__((visibility("default")))
