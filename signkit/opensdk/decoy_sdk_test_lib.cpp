// A library that must never be loaded: the loader tests plant it as
// "ZKOpenSDK.so" where the loader must not look. Loading it writes the
// file named by ZK_DECOY_MARK.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void markLoaded() {
    const char* mark = std::getenv("ZK_DECOY_MARK");
    if (mark == nullptr) return;
    if (FILE* file = std::fopen(mark, "w")) std::fclose(file);
}

extern "C" __attribute__((visibility("default"))) int DllGetClassObject() { return 0; }
