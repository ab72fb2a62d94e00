#pragma once

// Marks the names libMVCommon.so exports; the rest is hidden.
#define MVCOMMON_API __attribute__((visibility("default")))
