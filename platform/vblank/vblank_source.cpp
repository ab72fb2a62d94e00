#include "platform/vblank/vblank_source.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace morva::platform {

namespace {

// The kernel's DRM vblank wait ABI (include/uapi/drm/drm.h), stable since
// Linux 2.6; written out here so the build needs no libdrm headers.
enum DrmVBlankSeqType : unsigned int {
    // Counts `sequence` from the current blank instead of taking it as an absolute counter value.
    kDrmVBlankRelative = 0x1,
};
struct DrmWaitVBlankRequest {
    unsigned int type;
    unsigned int sequence;
    unsigned long signal;
};
struct DrmWaitVBlankReply {
    unsigned int type;
    unsigned int sequence;
    long tvalSec;
    long tvalUsec;
};
// The kernel reads the request and writes its reply over the same memory, so field order and sizes
// must match its own.
union DrmWaitVBlank {
    DrmWaitVBlankRequest request;
    DrmWaitVBlankReply reply;
};
// The request number encodes the union's size, so a changed layout would also change the number.
constexpr unsigned long kDrmIoctlWaitVBlank = _IOWR('d', 0x3a, union DrmWaitVBlank);

class UnsupportedVBlank final : public IVBlankSource {
public:
    const char* kind() const override { return "unsupported"; }
    bool init() override { return false; }
    bool waitForVBlank() override { return false; }
};

class DrmVBlank final : public IVBlankSource {
public:
    explicit DrmVBlank(int fd) : m_fd(fd) {}
    ~DrmVBlank() override { ::close(m_fd); }
    const char* kind() const override { return "drm"; }
    bool init() override { return wait(0); }
    bool waitForVBlank() override { return wait(1); }

    // Relative wait for `frames` blanks (0 answers at once with the counter).
    bool wait(unsigned frames) {
        DrmWaitVBlank v{};
        v.request.type = kDrmVBlankRelative;
        v.request.sequence = frames;
        int r;
        // A signal can interrupt the wait; it is issued again rather than reported as a failure.
        // Any other error ends the loop and gives false.
        do {
            r = ::ioctl(m_fd, kDrmIoctlWaitVBlank, &v);
        } while (r == -1 && (errno == EINTR || errno == EAGAIN));
        return r == 0;
    }

private:
    int m_fd;  // owned
};

}  // namespace

std::unique_ptr<IVBlankSource> makeUnsupportedVBlank() { return std::make_unique<UnsupportedVBlank>(); }

std::unique_ptr<IVBlankSource> openDrmVBlank(const std::string& devicePath) {
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return makeUnsupportedVBlank();
    // The source owns the descriptor from here, so the early return below also closes it.
    auto source = std::make_unique<DrmVBlank>(fd);
    if (!source->wait(0)) return makeUnsupportedVBlank();
    return source;
}

std::unique_ptr<IVBlankSource> openSystemVBlank() {
    // A missing or silent card does not end the search, since numbering may have gaps.
    for (int i = 0; i < 8; ++i) {
        auto source = openDrmVBlank("/dev/dri/card" + std::to_string(i));
        if (std::string(source->kind()) == "drm") return source;
    }
    return makeUnsupportedVBlank();
}

}  // namespace morva::platform
