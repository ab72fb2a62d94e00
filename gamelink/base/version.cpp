/*
 * Holds four fixed, zero-initialised text buffers; the setters share one bounded copy and the
 * getters return the buffers themselves.
 */
#include "gamelink/base/version.h"

#include <cstring>

namespace {

char g_product[128];
char g_channel[128];
char g_number[128];
char g_name[512];

// Null keeps the earlier text. 200 characters into a 128-byte buffer keep the first 127, and
// clearing the tail removes what a longer earlier text left.
template <size_t N>
void copyInto(char (&buffer)[N], const char* text) {
    if (!text) return;
    size_t length = strnlen(text, N - 1);
    std::memcpy(buffer, text, length);
    std::memset(buffer + length, 0, N - length);  // the last byte always stays zero
}

}  // namespace

extern "C" {

void version_product_set(const char* text) { copyInto(g_product, text); }
void version_channel_set(const char* text) { copyInto(g_channel, text); }
void version_number_set(const char* text) { copyInto(g_number, text); }
void version_name_set(const char* text) { copyInto(g_name, text); }
const char* version_product_get() { return g_product; }
const char* version_channel_get() { return g_channel; }
const char* version_number_get() { return g_number; }
const char* version_name_get() { return g_name; }

}  // extern "C"
