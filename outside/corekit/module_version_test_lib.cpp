// Asks corekit for this library's own version; built with and without a note.

#include "outside/corekit/module_version.h"

#ifdef WITH_VERSION_NOTE
COREKIT_MODULE_VERSION(1, 2, 3, 77);
#endif

extern "C" __attribute__((visibility("default"))) corekit::VersionInfoError ask_version(unsigned* v) {
    return corekit::GetCurrentModuleVersionInfo(&v[0], &v[1], &v[2], &v[3]);
}
