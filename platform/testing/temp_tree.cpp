/*
 * Builds and tears down a throw-away folder tree on disk. The constructor makes a uniquely named
 * root, and the methods that take a relative path resolve it under that root. Writing, making
 * folders and linking first create the missing parents, so a test can name a deep path straight
 * away. The destructor and the single removal share one recursive delete.
 */
#include "platform/testing/temp_tree.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace morva::platform::testing {

namespace {

// Makes the folder before each slash: "/t/a/b" gives /t and /t/a, but not b. The search starts at
// 1 to skip the root slash. Results are ignored because existing folders fail too.
void makeParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
}

}  // namespace

TempTree::TempTree() {
    // A test that pointed $TMPDIR at a tree it has removed since must not
    // make the next tree fail.
    const char* tmp = std::getenv("TMPDIR");
    struct stat folder {};
    const bool usable = tmp && *tmp && ::stat(tmp, &folder) == 0 && S_ISDIR(folder.st_mode);
    // mkdtemp overwrites the X characters in place, so the string holds the real path afterwards.
    std::string pattern = std::string(usable ? tmp : "/tmp") + "/morva-tree-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
}

TempTree::~TempTree() { removeAll(m_root); }

void TempTree::write(const std::string& relative, const std::string& content) const {
    const std::string full = path(relative);
    makeParents(full);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + full);
}

void TempTree::mkdir(const std::string& relative) const {
    // The trailing slash makes makeParents create the last component too.
    const std::string full = path(relative) + "/";
    makeParents(full);
}

void TempTree::link(const std::string& relative, const std::string& target) const {
    const std::string full = path(relative);
    // symlink refuses an existing name, so an old file or link is unlinked first.
    makeParents(full);
    ::unlink(full.c_str());
    if (::symlink(target.c_str(), full.c_str()) != 0) throw std::runtime_error("cannot link " + full);
}

void TempTree::remove(const std::string& relative) const { removeAll(path(relative)); }

// FTW_DEPTH visits contents before their folder, which remove needs to find empty. FTW_PHYS
// removes links themselves and leaves their targets alone.
void removeAll(const std::string& path) {
    ::nftw(
        path.c_str(), [](const char* name, const struct stat*, int, struct FTW*) { return ::remove(name); },
        16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace morva::platform::testing
