#pragma once

// The decoder test: reads a raw H.264 elementary stream (".264"), takes the
// picture size from its first sequence parameter set, opens a decoder of the
// hardware kind or the software kinds and decodes the file access unit by
// access unit on a thread of its own, reporting the beginning, every picture
// with its decode timing, and the end or the error.
//
// Threads: start and stop are serialised by the object; the callback runs on
// the test's thread (and a library decoder's own thread for frames). stop
// waits for the test's thread and must not be called from a callback.

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/gamelink_export.h"

#include <cstdint>

namespace cg::client::env {

// onDecoderTestError reports module kModuleEnvironment, sub-code 0 and one of
// the kDecoderTest* codes of gamelink/base/gamelink_errors.h.

class DecoderTestCallback {
public:
    virtual ~DecoderTestCallback() = default;
    // The first argument is always 0.
    virtual void onDecoderTestBegin(int, int width, int height) = 0;
    // Milliseconds of time_ms(); the picture as the decoder's frame callback
    // delivers it (valid during the call).
    virtual void onDecoderTestFrame(int64_t decodeBegin, int64_t decodeEnd, void* planes[4],
                                    int strides[4]) = 0;
    virtual void onDecoderTestComplete() = 0;
    virtual void onDecoderTestError(int module, int code, int subCode, const char* message) = 0;
};

class IDecoderTest {
public:
    virtual ~IDecoderTest() = default;
    // False (and no callback) for a null or empty path, a null callback, a
    // test already running, a name not ending in ".264", a file that does
    // not open. `cb` is not owned and must outlive the test.
    virtual bool start(const char* path, void* window, bool software, DecoderTestCallback* cb) = 0;
    virtual void stop() = 0;
};

class GAMELINK_API DecoderTestFactory {
public:
    static IDecoderTest* create();
    static void destroy(IDecoderTest* test);
};

}  // namespace cg::client::env
