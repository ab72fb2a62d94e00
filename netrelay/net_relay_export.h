#pragma once

// Marks the two classes libNetRelay.so exports; everything else in the
// library is built with hidden visibility.
#define NETRELAY_EXPORT __attribute__((visibility("default")))
