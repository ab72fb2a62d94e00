/*
 * Keeps a block of shared memory as one memfd descriptor and hands out mappings of it. create()
 * finds or makes the memory file, sizes it and leaves the descriptor inheritable; map() then turns
 * that descriptor into a view with its own mmap. A mapping does not depend on the descriptor, so a
 * view stays usable after close() and after the object that made it is gone.
 */
#include "launcher/common/mv_shared_mem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace MORVA {
namespace Common {

namespace {

// A new descriptor of this process's memory file named `name`, or -1. The
// kernel shows a memory file as "/memfd:<name> (deleted)".
int openExisting(const std::string& name) {
    const std::string wanted = "/memfd:" + name + " (deleted)";
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor opendir() itself holds on
        // this folder.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
        std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        char target[512];
        ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
        // readlink() adds no terminator, so the length is checked first and exactly n bytes are
        // compared.
        if (n <= 0 || static_cast<size_t>(n) != wanted.size() ||
            wanted.compare(0, wanted.size(), target, n) != 0)
            continue;
        // A new open file description of the same memory, read-write.
        found = ::open(link.c_str(), O_RDWR);
        // A match that cannot be reopened does not end the scan; another descriptor of the same
        // name may still serve.
        if (found >= 0) break;
    }
    ::closedir(folder);
    return found;
}

}  // namespace

MVSharedMem::MappedView::MappedView(void* address, size_t mappedBytes, unsigned int size)
    : m_address(address), m_mappedBytes(mappedBytes), m_size(size) {}

MVSharedMem::MappedView::~MappedView() { unmap(); }

MVSharedMem::MappedView::MappedView(MappedView&& other) noexcept
    : m_address(other.m_address), m_mappedBytes(other.m_mappedBytes), m_size(other.m_size) {
    // Emptied so that the source's destructor does not unmap memory that now belongs to this view.
    other.m_address = nullptr;
    other.m_mappedBytes = 0;
}

MVSharedMem::MappedView& MVSharedMem::MappedView::operator=(MappedView&& other) noexcept {
    if (this != &other) {
        unmap();
        m_address = other.m_address;
        m_mappedBytes = other.m_mappedBytes;
        m_size = other.m_size;
        other.m_address = nullptr;
        other.m_mappedBytes = 0;
    }
    return *this;
}

void MVSharedMem::MappedView::unmap() {
    if (m_address != nullptr) ::munmap(m_address, m_mappedBytes);
    m_address = nullptr;
    m_mappedBytes = 0;
}

void MVSharedMem::MappedView::copyFrom(const void* source, unsigned int count, unsigned int offset) {
    if (count == 0 || source == nullptr || m_address == nullptr) return;
    // count is tested first so that m_size - count cannot wrap below zero. With size 16 and count
    // 4, the largest accepted offset is 12.
    if (count > m_size || offset > m_size - count) return;
    std::memcpy(static_cast<char*>(m_address) + offset, source, count);
}

MVSharedMem::~MVSharedMem() { close(); }

bool MVSharedMem::create(const std::string& name, unsigned int size) {
    // The old descriptor goes first, so openExisting() finds this object's former block only if
    // another descriptor in the process still refers to it.
    close();
    // An empty name skips the search, so it leads to a new file each time.
    int fd = name.empty() ? -1 : openExisting(name);
    if (fd < 0) fd = static_cast<int>(::memfd_create(name.c_str(), 0));
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    // The file is grown but never shrunk: a 64-byte file created again with 32 keeps its 64 bytes,
    // and this object maps the first 32.
    if (ok && static_cast<uint64_t>(info.st_size) < size) ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    // Inherited by children: the descriptor is the hand-over.
    if (ok) ok = ::fcntl(fd, F_SETFD, 0) == 0;
    if (!ok) {
        ::close(fd);
        return false;
    }
    m_handle = fd;
    m_size = size;
    m_name = name;
    return true;
}

MVSharedMem::MappedView MVSharedMem::map() {
    if (m_handle < 0) return MappedView();
    size_t bytes = m_size;
    // No remembered size, as after attach() on a fresh object, so the file's own length is used.
    // mmap() refuses a length of 0, hence the empty view for an empty file.
    if (bytes == 0) {
        struct stat info {};
        if (::fstat(m_handle, &info) != 0 || info.st_size <= 0) return MappedView();
        bytes = static_cast<size_t>(info.st_size);
    }
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_handle, 0);
    if (address == MAP_FAILED) return MappedView();
    return MappedView(address, bytes, m_size);
}

void MVSharedMem::close() {
    if (m_handle >= 0) ::close(m_handle);
    m_handle = -1;
}

// The descriptor now belongs to this object, which closes it later unless detach() comes first. It
// must not be the one already held, since that one is closed here.
void MVSharedMem::attach(int handle) {
    close();
    m_handle = handle;
}

void MVSharedMem::detach() { m_handle = -1; }

}  // namespace Common
}  // namespace MORVA
