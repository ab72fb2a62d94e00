// A library the loader test loads and unloads: it keeps one block for as
// long as it is loaded, held by its own global only (as a driver keeps its
// one-time state).
#include <cstdlib>

namespace {
void* g_kept = nullptr;
}

extern "C" __attribute__((visibility("default"))) void loader_probe_keep_block() {
    if (g_kept == nullptr) g_kept = std::calloc(1, 56);
}
