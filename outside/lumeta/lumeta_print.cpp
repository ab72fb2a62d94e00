/*
 * Formats diagnostic lines and hands them to a replaceable sink, filtered by a switch and a level.
 * The setters and lumeta_print share three atomics, so a new setting applies to later calls
 * without a lock.
 */
#include "outside/lumeta/lumeta_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr size_t kPrintBufferSize = 1024;

void printToStderr(int, const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
}

std::atomic<bool> g_enabled{false};
std::atomic<int> g_level{6};
std::atomic<lumeta::PrintSink> g_sink{&printToStderr};

}  // namespace

void lumeta_print(int level, const char* format, ...) {
    // Filtering comes before formatting, so a suppressed line costs no vsnprintf. At level 6, a
    // level 7 line is dropped.
    if (!g_enabled.load(std::memory_order_relaxed) || level > g_level.load(std::memory_order_relaxed)) return;
    if (format == nullptr) return;
    char text[kPrintBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The text lives on this stack frame, so a sink must copy it to keep it after returning.
    g_sink.load()(level, text);
}

void lumeta_set_print_enabled(bool on) { g_enabled = on; }

bool lumeta_print_enabled() { return g_enabled; }

void lumeta_set_print_level(int level) { g_level = level; }

int lumeta_print_level() { return g_level; }

void lumeta_set_print_sink(lumeta::PrintSink sink) { g_sink = sink ? sink : &printToStderr; }
