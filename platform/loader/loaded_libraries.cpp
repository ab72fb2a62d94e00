#include "platform/loader/loaded_libraries.h"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

namespace morva::platform {

#if defined(__SANITIZE_ADDRESS__)

namespace {

int collectName(dl_phdr_info* info, size_t, void* data) {
    // The program itself and the kernel's vDSO come without a file name.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
        static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
    return 0;
}

}  // namespace

void keepLoadedLibrariesMapped() {
    std::vector<std::string> names;
    dl_iterate_phdr(&collectName, &names);
    // Outside the iteration, which holds the loader's lock. NOLOAD finds the
    // library already there; NODELETE keeps it through every later dlclose.
    for (const std::string& name : names) dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

#else

void keepLoadedLibrariesMapped() {}

#endif

}  // namespace morva::platform
