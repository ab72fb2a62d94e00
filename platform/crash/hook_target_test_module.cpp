// A small shared object whose code the module hook check's tests patch in
// memory: its functions are never called, only overwritten and read back.

extern "C" __attribute__((visibility("default"), noinline)) int crash_hook_target_entry(int value) {
    return value * 7 + 3;
}

extern "C" __attribute__((visibility("default"), noinline)) int crash_hook_target_other(int value) {
    return value * 11 - 5;
}
