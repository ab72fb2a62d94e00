#pragma once

// Loading the ZK open SDK's library and making an object from it.
//
// The library is a shared object that exports DllGetClassObject
// (outside/zkopensdk/open_sdk.h). It is looked for only where it is meant to
// be: a name with a '/' is loaded as given; a bare name is looked for, in
// this order, in the system library folder, a second fixed system folder and
// the folder of the running program (/proc/self/exe). The dynamic loader's
// own search (LD_LIBRARY_PATH, the cache, RUNPATH) and the current folder
// are never used, so a library of the same name planted there is not run.
//
// A loaded library stays loaded for the rest of the process: the SDK's own
// threads may run its code until the process ends.
//
// Threads: any thread.

#include "outside/zkopensdk/open_sdk.h"

#include <string>
#include <vector>

namespace cg::client::user::opensdk {

constexpr const char* kSystemLibraryFolder = "/usr/lib";
constexpr const char* kSecondSystemFolder = "/usr/local/lib";
// The longest full path a candidate may have, without the terminating zero.
constexpr size_t kMaxCandidatePath = 4095;

// The folders a bare name is looked for in, in order, each ending in '/';
// the program's folder is left out when /proc/self/exe cannot be read.
std::vector<std::string> librarySearchFolders();

// The handle of the library, or null (logged). See above.
void* SSO_SafeCoLoadLibrary(const char* fileName);

// The handle of a library already loaded in this process whose file has
// this base name (or is this path, for a name with a '/'); null when none.
void* FindLoadedLibrary(const char* fileName);

// Makes an object of class clsid from the library (one already loaded
// under that name, else SSO_SafeCoLoadLibrary) and asks it for iid.
// E_POINTER without `object`; E_HANDLE when the library is not found;
// E_NOINTERFACE without DllGetClassObject or a class factory; otherwise the
// factory's CreateInstance result.
zkopensdk::HRESULT CreateObjectFromDllFile(const char* dllName, const zkopensdk::GUID& clsid,
                                           const zkopensdk::GUID& iid, void** object);

}  // namespace cg::client::user::opensdk
