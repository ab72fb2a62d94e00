#pragma once

// The temporary files the tool has open at a moment (a file written whole
// and then renamed into place), so that a tool ended by a signal removes
// them before it goes. A path is added right before the file is made and
// dropped once it was renamed or removed; only this process's own files are
// ever added.
//
// Threads: any; RemoveTemporaryFiles from the thread that ends the tool.

#include <cstddef>
#include <string>

namespace crashpost {

void AddTemporaryFile(const std::string& path);
void DropTemporaryFile(const std::string& path);
// Removes every file added and not dropped; the number removed.
size_t RemoveTemporaryFiles();

}  // namespace crashpost
