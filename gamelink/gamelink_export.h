#pragma once

// Marks the names libgamelink.so exports; everything else in the library is
// built with hidden visibility, and gamelink.map lists the exported patterns.
#define GAMELINK_API __attribute__((visibility("default")))
