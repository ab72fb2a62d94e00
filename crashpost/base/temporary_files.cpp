/*
 * Keeps a mutex-guarded list of paths to unlink when the tool ends. Paths beyond the limit are
 * silently not recorded.
 */
#include "crashpost/base/temporary_files.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace crashpost {
namespace {

// A handful at most: the tool writes one such file at a time.
constexpr size_t kMaxTemporaryFiles = 16;

// Allocated once and never deleted, so the mutex and the list stay usable while static objects are
// destroyed at exit.
std::mutex& lock() {
    static std::mutex* const m = new std::mutex;
    return *m;
}
std::vector<std::string>& files() {
    static std::vector<std::string>* const f = new std::vector<std::string>;
    return *f;
}

}  // namespace

void AddTemporaryFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock());
    if (files().size() < kMaxTemporaryFiles) files().push_back(path);
}

void DropTemporaryFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock());
    auto& f = files();
    f.erase(std::remove(f.begin(), f.end(), path), f.end());
}

size_t RemoveTemporaryFiles() {
    std::lock_guard<std::mutex> hold(lock());
    size_t removed = 0;
    for (const std::string& path : files())
        if (unlink(path.c_str()) == 0) ++removed;
    // Paths whose unlink failed are forgotten too; they are just not counted.
    files().clear();
    return removed;
}

}  // namespace crashpost
