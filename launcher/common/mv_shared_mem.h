#pragma once

// A block of shared memory that a child process inherits: a memory file
// (memfd) whose descriptor stays open across exec (FD_CLOEXEC cleared), so
// a child started with a plain exec finds it under the same number and can
// attach() it. The suite's own child start-up (MVProcess among its users,
// platform/process/child_spawn.h) hands a child only the standard streams
// and what it is given, so a block does not reach such a child by itself.
//
// Names: create(name, size) first looks for a memory file of that name
// among the descriptors of this process (its own or inherited ones) and
// opens that one, so "creating" an existing mapping maps the existing
// memory, as the mapping's name promises; otherwise it makes a new one of
// `size` bytes. An existing file smaller than `size` is grown (zero bytes).
//
// A MappedView owns its mapping: it is handed over, never copied (the
// source is left empty), and unmaps itself when destroyed. A view made after
// attach() maps the whole file, but its size is the remembered one, 0 until
// a create: copyFrom then copies nothing.
//
// Threads: none of the classes locks anything. Processes sharing a block
// agree on their own protocol for writing and reading it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

class MVCOMMON_API MVSharedMem {
public:
    class MVCOMMON_API MappedView {
    public:
        ~MappedView();
        MappedView(const MappedView&) = delete;
        MappedView& operator=(const MappedView&) = delete;
        MappedView(MappedView&& other) noexcept;
        MappedView& operator=(MappedView&& other) noexcept;

        bool isValid() const { return m_address != nullptr; }
        explicit operator bool() const { return isValid(); }
        void* address() const { return m_address; }
        unsigned int size() const { return m_size; }

        // Copies `count` bytes from `source` to `offset` in the view, only
        // when both pointers are set and the whole range lies inside the
        // view (count <= size and offset <= size - count, which cannot
        // overflow); otherwise nothing is copied.
        void copyFrom(const void* source, unsigned int count, unsigned int offset);

    protected:
        friend class MVSharedMem;
        MappedView() = default;
        MappedView(void* address, size_t mappedBytes, unsigned int size);

    private:
        void unmap();

        void* m_address = nullptr;
        size_t m_mappedBytes = 0;  // what mmap mapped, for munmap
        unsigned int m_size = 0;   // the size the view was made for
    };

    MVSharedMem() = default;
    ~MVSharedMem();
    MVSharedMem(const MVSharedMem&) = delete;
    MVSharedMem& operator=(const MVSharedMem&) = delete;

    // Replaces the current block; false (handle closed, size and name kept)
    // when the memory file cannot be made or sized.
    bool create(const std::string& name, unsigned int size);
    // A read-write view of the block; empty without a handle or on failure.
    MappedView map();
    void close();
    // Takes a descriptor obtained elsewhere (an inherited one); the size and
    // the name stay as they were.
    void attach(int handle);
    // Forgets the descriptor without closing it; the caller owns it now.
    void detach();
    int handle() const { return m_handle; }
    const std::string& name() const { return m_name; }
    unsigned int size() const { return m_size; }

private:
    std::string m_name;
    int m_handle = -1;
    unsigned int m_size = 0;
};

}  // namespace Common
}  // namespace MORVA
