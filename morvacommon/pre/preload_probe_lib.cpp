// A library for the preload's tests: counts how often it was initialised.

extern "C" {
__attribute__((visibility("default"))) int preload_probe_loads;
}

__attribute__((constructor)) static void countLoad() { ++preload_probe_loads; }
