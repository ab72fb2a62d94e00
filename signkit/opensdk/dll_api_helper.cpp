/*
 * Finds a shared object, loads it with dlopen and gets an object from its class factory.
 * CreateObjectFromDllFile drives the rest: it asks FindLoadedLibrary first, then
 * SSO_SafeCoLoadLibrary, which joins a bare name to each of librarySearchFolders in turn and stops
 * at the first path that opens. Each of those paths holds a '/', which is what keeps dlopen from
 * using its own search. Nothing is remembered between calls, and no handle is closed here.
 */
#include "signkit/opensdk/dll_api_helper.h"

#include "gamelink/report/report_log.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace cg::client::user::opensdk {

namespace {

constexpr const char kSource[] = "dll_api_helper";
constexpr const char kLoad[] = "cg::client::user::opensdk::SSO_SafeCoLoadLibrary";
constexpr const char kCreate[] = "cg::client::user::opensdk::CreateObjectFromDllFile";

std::string withSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder;
}

std::string programFolder() {
    char path[kMaxCandidatePath + 1];
    // readlink writes no terminating zero, so one byte is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return "";
    // The + 1 keeps the slash: for "/opt/app/game" the last slash is at 8, and the first 9
    // characters give "/opt/app/".
    return std::string(path, static_cast<size_t>(slash - path) + 1);
}

void* openLibrary(const std::string& path, int level) {
    // RTLD_NOW makes an unresolved symbol fail here, not later in the middle of a call; RTLD_LOCAL
    // keeps the library's symbols out of the lookups of others.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its text once read, so it is called once and the result kept.
        const char* why = ::dlerror();
        report_log(level, kSource, kLoad, __LINE__, "dlopen: %s failed error(%s)!", path.c_str(),
                   why != nullptr ? why : "unknown");
    }
    return handle;
}

struct LoadedSearch {
    const char* name;
    bool byPath;
    std::string found;
};

int matchLoaded(struct dl_phdr_info* info, size_t, void* context) {
    auto* search = static_cast<LoadedSearch*>(context);
    const char* path = info->dlpi_name;
    // The main program is listed with an empty name and is passed over.
    if (path == nullptr || *path == '\0') return 0;
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    if (search->byPath ? std::strcmp(path, search->name) == 0 : std::strcmp(base, search->name) == 0) {
        search->found = path;
        // A value other than 0 ends the walk, so the first match wins.
        return 1;
    }
    return 0;
}

}  // namespace

std::vector<std::string> librarySearchFolders() {
    std::vector<std::string> folders = {withSlash(kSystemLibraryFolder), withSlash(kSecondSystemFolder)};
    const std::string own = programFolder();
    if (!own.empty()) folders.push_back(own);
    return folders;
}

void* SSO_SafeCoLoadLibrary(const char* fileName) {
    if (fileName == nullptr || *fileName == '\0') return nullptr;
    if (std::strchr(fileName, '/') != nullptr) return openLibrary(fileName, REPORT_LOG_ERROR);

    const std::vector<std::string> folders = librarySearchFolders();
    for (size_t i = 0; i < folders.size(); ++i) {
        // A miss in an earlier folder is normal and logged as information; only the last folder's
        // miss is an error.
        const bool last = i + 1 == folders.size();
        const std::string path = folders[i] + fileName;
        if (path.size() > kMaxCandidatePath) {
            // Such a path cannot name a file; the folder counts as tried.
            report_log(last ? REPORT_LOG_ERROR : REPORT_LOG_INFO, kSource, kLoad, __LINE__,
                       "dlopen: path in %s too long, skipped", folders[i].c_str());
            continue;
        }
        void* handle = openLibrary(path, last ? REPORT_LOG_ERROR : REPORT_LOG_INFO);
        if (handle != nullptr) return handle;
    }
    return nullptr;
}

void* FindLoadedLibrary(const char* fileName) {
    if (fileName == nullptr || *fileName == '\0') return nullptr;
    LoadedSearch search{fileName, std::strchr(fileName, '/') != nullptr, {}};
    ::dl_iterate_phdr(&matchLoaded, &search);
    if (search.found.empty()) return nullptr;
    // RTLD_NOLOAD with the full path finds that very object and never
    // loads another one.
    return ::dlopen(search.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

zkopensdk::HRESULT CreateObjectFromDllFile(const char* dllName, const zkopensdk::GUID& clsid,
                                           const zkopensdk::GUID& iid, void** object) {
    using namespace zkopensdk;
    if (object == nullptr) {
        report_log(REPORT_LOG_ERROR, kSource, kCreate, __LINE__,
                   "CreateObjectFromDllFile: ppObject nullptr!");
        return E_POINTER;
    }
    *object = nullptr;
    void* module = FindLoadedLibrary(dllName);
    // A loaded copy comes first, so that a second file of the same name is not brought in beside
    // it.
    if (module == nullptr) module = SSO_SafeCoLoadLibrary(dllName);
    if (module == nullptr) {
        report_log(REPORT_LOG_ERROR, kSource, kCreate, __LINE__,
                   "CreateObjectFromDllFile: Load Library failed!");
        return E_HANDLE;
    }
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(module, kDllGetClassObjectName));
    if (getClassObject == nullptr) {
        report_log(REPORT_LOG_ERROR, kSource, kCreate, __LINE__,
                   "CreateObjectFromDllFile: DllGetClassObject failed!");
        return E_NOINTERFACE;
    }
    IClassFactory* factory = nullptr;
    // The returned code is not looked at; the factory pointer, null beforehand, decides.
    getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (factory == nullptr) {
        report_log(REPORT_LOG_ERROR, kSource, kCreate, __LINE__,
                   "CreateObjectFromDllFile: IID_IClassFactory failed!");
        return E_NOINTERFACE;
    }
    const HRESULT hr = factory->CreateInstance(nullptr, iid, object);
    // The factory is needed for this one call only; the new object carries its own reference.
    factory->Release();
    return hr;
}

}  // namespace cg::client::user::opensdk
