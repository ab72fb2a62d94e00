#pragma once

// Diagnostics of the analytics collector client.
//
// A line is printed only while the switch is on and its level is not above
// the diagnostic level (levels: 3 failures, 5 lifecycle, 6 detail). The
// switch starts off and the level at 6. Printed lines go to a sink: stderr
// unless another is set (the client core points it at its own log).
//
// No line carries a key: the package key, the wrapped key and the
// application key are never printed.
//
// Threads: any thread; the settings are atomics.

namespace lumeta {

using PrintSink = void (*)(int level, const char* text);

}  // namespace lumeta

// Formats into 1024 bytes (longer text is cut) and hands the text to the
// sink when the switch is on and level <= the diagnostic level.
void lumeta_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void lumeta_set_print_enabled(bool on);
bool lumeta_print_enabled();
void lumeta_set_print_level(int level);
int lumeta_print_level();
// Null restores the stderr sink.
void lumeta_set_print_sink(lumeta::PrintSink sink);
