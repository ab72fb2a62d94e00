// The back ends over the codec libraries loaded by name at run time: the
// software decoders libQxVpxDec.so / libQxHevcDec.so (one module load per
// open) and the hardware decoder libffdxva2.so (loaded once per process and
// kept). The libraries hand out VCodec objects.

#include "gamelink/video/video_decoder_backends.h"

#include "gamelink/report/report_log.h"
#include "outside/codecs/vcodec.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::video {

namespace {

constexpr const char* kQxAvcLibrary = "libQxVpxDec.so";
constexpr const char* kQxHevcLibrary = "libQxHevcDec.so";
constexpr const char* kDxva2Library = "libffdxva2.so";

// By name through the usual search (LD_LIBRARY_PATH, run paths, the
// system folders), then in the build tree's codec folder, where the
// stand-ins live during development and tests.
void* loadCodecLibrary(const char* name) {
    // RTLD_NOW makes a library with unresolved functions fail here instead of at its first call.
    // RTLD_LOCAL keeps its symbols out of the global scope, which matters because both software
    // libraries are asked for the same names, "create" and "release".
    void* module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
#ifdef MORVA_CODEC_DIR
    if (module == nullptr) {
        const int error = errno;
        std::string path = std::string(MORVA_CODEC_DIR) + "/" + name;
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) errno = error;
    }
#endif
    return module;
}

// One open software decoder. Its address is the context given to the library's picture callback,
// so it must stay alive until the codec has been shut down. It owns one codec object and one
// dlopen reference, both given up in qxClose.
struct SoftwareState {
    int flags;
    int width;
    int height;
    int fps;
    VCodec* codec;
    void* module;
    VCodecCreateFn create;
    VCodecReleaseFn release;
    VideoFrameCallback cb;
    void* user;
    bool planePictures;  // the library hands VCodecPlanes records
};

// Planes of a tightly packed I420 picture of the opened size.
void deliverI420(VideoFrameCallback cb, int flags, void* user, int w, int h, const unsigned char* picture) {
    auto* base = const_cast<unsigned char*>(picture);
    void* planes[4] = {base, base + w * h, base + w * h + w * h / 4, nullptr};
    int strides[4] = {w, w / 2, w / 2, 0};
    cb(flags, planes, strides, user);
}

// Picture callback of the software libraries, with the SoftwareState as context. The pointer means
// packed I420 bytes or a VCodecPlanes record, depending on what softwareOpen negotiated. A picture
// that cannot be delivered is dropped and still answered with 0, so the caller of decode gets no
// frame callback for it.
int softwarePicture(void* context, const unsigned char* picture) {
    auto* s = static_cast<SoftwareState*>(context);
    if (s == nullptr || s->cb == nullptr || picture == nullptr) return 0;
    if (!s->planePictures) {
        deliverI420(s->cb, s->flags, s->user, s->width, s->height, picture);
        return 0;
    }
    // The library's record: a picture of another size, or rows shorter than
    // the picture, would be read past its planes.
    const auto* record = reinterpret_cast<const VCodecPlanes*>(picture);
    if (record->width != s->width || record->height != s->height) return 0;
    const int widths[3] = {s->width, s->width / 2, s->width / 2};
    void* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    // A stride may be larger than the row but not smaller: at width 1280, a luma stride of 1344 is
    // accepted and passed on, while 1279 drops the whole picture. Nothing reaches the frame
    // callback until all three planes have passed.
    for (int p = 0; p < 3; ++p) {
        if (record->planes[p] == nullptr || record->strides[p] < widths[p]) return 0;
        planes[p] = const_cast<unsigned char*>(record->planes[p]);
        strides[p] = record->strides[p];
    }
    s->cb(s->flags, planes, strides, s->user);
    return 0;
}

// Loads the library, creates a codec, initialises it and registers the picture callback, in that
// order. Each failure after the load goes through the fail lambda, so the caller gets either a
// complete state or null with nothing left to free.
void* softwareOpen(int type, const char* library, int flags, int width, int height, int fps,
                   VideoFrameCallback cb, void* user) {
    if (!videoDecoderLimitsOk(width, height, fps, cb)) return nullptr;
    auto* s = new (std::nothrow)
        SoftwareState{flags, width, height, fps, nullptr, nullptr, nullptr, nullptr, cb, user, false};
    if (s == nullptr) return nullptr;
    s->module = loadCodecLibrary(library);
    if (s->module == nullptr) {
        delete s;
        return nullptr;
    }
    s->create = reinterpret_cast<VCodecCreateFn>(dlsym(s->module, "create"));
    s->release = reinterpret_cast<VCodecReleaseFn>(dlsym(s->module, "release"));
    // Also serves the stages before a codec exists, when only the module and the state need
    // freeing. Once codec is set, release is known to be non-null, because both symbols are
    // checked before create is called. dlclose comes after the codec calls, since their code lives
    // in the module.
    auto fail = [s]() -> void* {
        if (s->codec != nullptr) {
            s->codec->Uninit();
            s->release(s->codec);
        }
        dlclose(s->module);
        delete s;
        return nullptr;
    };
    if (s->create == nullptr || s->release == nullptr) return fail();
    // The result is judged by the pointer alone; it starts null, so a create that stores nothing
    // counts as failure.
    s->create(&s->codec);
    if (s->codec == nullptr) return fail();
    if (type == kVCodecTypeH264Software) {
        const char* version = s->codec->GetVersion();
        if (version != nullptr) VLOG(REPORT_LOG_INFO, "codec version:%s", version);
    }
    VCodecInitParam param{};
    param.codecType = type;
    param.width = width;
    param.height = height;
    if (s->codec->Init(param, nullptr) < 0) return fail();
    if (s->codec->SetCodecCallBack(s, softwarePicture, nullptr) < 0) return fail();
    int32_t zero = 0;
    s->codec->CallMethod(kVCodecMethodSoftwareStart, &zero, nullptr);
    // Pictures as the decoder holds them, where the library can: no copy
    // into packed rows (at 1080p, 3 MB a picture).
    uint8_t planes = 0;
    s->codec->CallMethod(kVCodecMethodPlanePictures, &planes, nullptr);
    s->planePictures = planes != 0;
    return s;
}

// The hardware library module: published once, never unloaded.
std::mutex g_dxva2LoadMutex;
// Null until a load succeeds. A failed load stores nothing, so the next open or support query
// tries again.
std::atomic<void*> g_dxva2Module{nullptr};

// One hardware decoder, used as context for both the picture and the render callback, so it must
// outlive the codec. The module pointer is borrowed from g_dxva2Module and is not closed with the
// state.
struct HardwareState {
    int flags;
    int width;
    int height;
    int fps;
    int32_t frameIndex;
    // Written by renderDone and reset and read by dxva2Decode. Being atomic, it may be stored from
    // a different thread than the one decoding.
    std::atomic<int32_t> renderStatus;
    VCodec* codec;
    void* module;
    VCodecGetVideoDecodeFn getVideoDecode;
    VCodecReleaseVideoDecodeFn releaseVideoDecode;
    VideoFrameCallback cb;
    void* user;
};

HardwareState* newHardwareState() {
    auto* s = new (std::nothrow) HardwareState();
    if (s == nullptr) return nullptr;
    s->flags = s->width = s->height = s->fps = 0;
    s->frameIndex = 0;
    s->renderStatus = 0;
    s->codec = nullptr;
    s->module = nullptr;
    s->getVideoDecode = nullptr;
    s->releaseVideoDecode = nullptr;
    s->cb = nullptr;
    s->user = nullptr;
    return s;
}

// Finds the shared module, resolves its two entry points and returns a new codec, or null. It does
// not set s->codec or free s on failure: the caller stores the result and hands s to dxva2Uninit
// either way.
VCodec* dxva2Init(HardwareState* s) {
    // Fast path once the library is loaded: this acquire load pairs with the release store below,
    // so no lock is taken.
    void* module = g_dxva2Module.load(std::memory_order_acquire);
    if (module == nullptr) {
        std::lock_guard<std::mutex> lock(g_dxva2LoadMutex);
        // Another thread may have finished loading while this one waited for the mutex, so the
        // pointer is read again. Relaxed order is enough here because the mutex already orders the
        // two threads.
        module = g_dxva2Module.load(std::memory_order_relaxed);
        if (module == nullptr) {
            module = loadCodecLibrary(kDxva2Library);
            if (module == nullptr) {
                VLOG(REPORT_LOG_ERROR, "failed to LoadLibrary ffdxva2.dll error:%d", errno);
                s->module = nullptr;
                return nullptr;
            }
            g_dxva2Module.store(module, std::memory_order_release);
        }
    }
    s->module = module;
    s->getVideoDecode = reinterpret_cast<VCodecGetVideoDecodeFn>(dlsym(module, "GetVideoDecode"));
    s->releaseVideoDecode = reinterpret_cast<VCodecReleaseVideoDecodeFn>(dlsym(module, "ReleaseVideoDecode"));
    if (s->getVideoDecode == nullptr || s->releaseVideoDecode == nullptr) {
        VLOG(REPORT_LOG_ERROR, "failed to GetProcAddress GetVideoDecode:%p, ReleaseVideoDecode:%p",
             reinterpret_cast<void*>(s->getVideoDecode), reinterpret_cast<void*>(s->releaseVideoDecode));
        s->getVideoDecode = nullptr;
        s->releaseVideoDecode = nullptr;
        s->module = nullptr;
        return nullptr;
    }
    VCodec* codec = nullptr;
    s->getVideoDecode(&codec);
    if (codec == nullptr) {
        VLOG(REPORT_LOG_ERROR, "failed to GetVideoDecode");
        s->getVideoDecode = nullptr;
        s->releaseVideoDecode = nullptr;
        s->module = nullptr;
        return nullptr;
    }
    VLOG(REPORT_LOG_INFO, "success");
    return codec;
}

// Frees the state itself, so the pointer is dead afterwards. It accepts a state whose codec was
// never created, which lets failed opens and support queries use the same path. Where a codec
// exists, it is shut down and released before the delete, as its callbacks hold this state as
// context.
void dxva2Uninit(HardwareState* s) {
    if (s == nullptr) return;
    if (s->codec != nullptr) {
        s->frameIndex = 0;
        s->codec->Uninit();
        s->releaseVideoDecode(s->codec);
        s->codec = nullptr;
    }
    s->module = nullptr;
    delete s;
    VLOG(REPORT_LOG_INFO, "uninit");
}

int hardwarePicture(void* context, const unsigned char* picture) {
    auto* s = static_cast<HardwareState*>(context);
    if (s == nullptr || s->cb == nullptr) return 0;
    // Unlike in softwarePicture, a null picture is not dropped: it is reported with null planes
    // and zero strides, the form the frame callback takes for a picture already presented.
    if (picture == nullptr) {
        void* planes[4] = {nullptr, nullptr, nullptr, nullptr};
        int strides[4] = {0, 0, 0, 0};
        s->cb(s->flags, planes, strides, s->user);
        return 0;
    }
    deliverI420(s->cb, s->flags, s->user, s->width, s->height, picture);
    return 0;
}

// Keeps only the latest status. dxva2Decode turns it into its return value, so a status has to be
// stored before DoCodec returns to count for that access unit.
void renderDone(void* context, int, int status) {
    auto* s = static_cast<HardwareState*>(context);
    if (s != nullptr) s->renderStatus.store(status);
}

void libraryLog(void*, int, const char* text) {
    if (text != nullptr) VLOG(REPORT_LOG_INFO, "ffdxva2:%s", text);
}

// UTF-16LE to UTF-8, at most out_size - 1 bytes, always terminated.
void utf16ToNarrow(const uint16_t* in, size_t in_units, char* out, size_t out_size) {
    size_t o = 0;
    for (size_t i = 0; i < in_units && in[i] != 0; ++i) {
        uint32_t c = in[i];
        char buf[4];
        size_t n;
        if (c < 0x80) {
            buf[0] = static_cast<char>(c);
            n = 1;
        } else if (c < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (c >> 6));
            buf[1] = static_cast<char>(0x80 | (c & 0x3F));
            n = 2;
        } else {
            buf[0] = static_cast<char>(0xE0 | (c >> 12));
            buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (c & 0x3F));
            n = 3;
        }
        // Leaves room for the terminator and never splits a sequence. With out_size 1024 and 1022
        // bytes written, a one-byte character still fits, but a two-byte one ends the loop.
        if (o + n >= out_size) break;
        std::memcpy(out + o, buf, n);
        o += n;
    }
    out[o] = '\0';
}

// Builds the state, obtains a codec, then configures it step by step. The support query precedes
// Init, so an adapter that cannot decode the format is turned away early. The support query, the
// render callback, Init and the picture callback must succeed; the log callback, adapter name,
// vsync and window calls do not decide the outcome.
void* hardwareOpen(int type, int flags, int width, int height, int fps, void* window, VideoFrameCallback cb,
                   void* user) {
    if (!videoDecoderLimitsOk(width, height, fps, cb)) return nullptr;
    HardwareState* s = newHardwareState();
    if (s == nullptr) return nullptr;
    s->flags = flags;
    s->width = width;
    s->height = height;
    s->fps = fps;
    s->cb = cb;
    s->user = user;
    VLOG(REPORT_LOG_INFO, "will init qx dxva2 codec type:%d, id:%d, width:%d, height:%d, fps:%d, target:%p.",
         type, flags, width, height, fps, window);
    // s must be filled in before this point only as far as cleanup needs; on failure the codec is
    // null and dxva2Uninit merely frees the state.
    s->codec = dxva2Init(s);
    if (s->codec == nullptr) {
        VLOG(REPORT_LOG_ERROR, "failed to video_decoder_qx_dxva2_init");
        VLOG(REPORT_LOG_ERROR, "failed to init qx dxva2 codec");
        dxva2Uninit(s);
        return nullptr;
    }
    auto fail = [s]() -> void* {
        VLOG(REPORT_LOG_ERROR, "failed to init qx dxva2 codec");
        dxva2Uninit(s);
        return nullptr;
    };
    VCodec* c = s->codec;
    c->CallMethod(kVCodecMethodSetLogCB, reinterpret_cast<void*>(libraryLog), nullptr);
    const char* version = c->GetVersion();
    if (version != nullptr) VLOG(REPORT_LOG_INFO, "codec version : %s", version);
    uint16_t description[1024] = {};
    int32_t descriptionUnits = 2046;
    c->CallMethod(kVCodecMethodAdapterDescription, description, &descriptionUnits);
    char narrow[1024];
    // The array starts zeroed and the last of its 1024 units is left out, so the conversion is
    // bounded even if the description has no terminator.
    utf16ToNarrow(description, 1023, narrow, sizeof(narrow));
    VLOG(REPORT_LOG_INFO, "dxva2 decode adapter :%s", narrow);
    // Starts from the default, which stands if getBool leaves the variable untouched. The setting
    // is read once per open, so a later change does not reach a decoder that is already running.
    bool vsync = cg::sys::config::keys::kGameVsyncDefault;
    cg::sys::config::StorageFactory::instance()->getBool(cg::sys::config::keys::kGameVsync, &vsync);
    uint8_t vsyncByte = vsync ? 1 : 0;
    VLOG(REPORT_LOG_INFO, "qx dxva2 init vsync : %d", vsyncByte);
    c->CallMethod(kVCodecMethodVsync, &vsyncByte, nullptr);
    const int method =
        type == kVCodecTypeH264Hardware ? kVCodecMethodH264Supported : kVCodecMethodHevcSupported;
    // Both conditions are needed: the call can succeed and still answer 0, meaning the format is
    // not supported.
    uint8_t supported = 0;
    int ret = c->CallMethod(method, &supported, nullptr);
    if (ret < 0 || supported == 0) {
        VLOG(REPORT_LOG_ERROR, "failed to CallMethod dxva2 type :%d, ret :%d", method, ret);
        return fail();
    }
    ret = c->CallMethod(kVCodecMethodSetRenderDoneCB, reinterpret_cast<void*>(renderDone), s);
    if (ret < 0) {
        VLOG(REPORT_LOG_ERROR, "failed to def_Method_Set_RenderDoneCB ret:%d", ret);
        return fail();
    }
    VCodecInitParam param{};
    param.codecType = type;
    int32_t scratch = 0;
    ret = c->Init(param, &scratch);
    if (ret < 0) {
        VLOG(REPORT_LOG_ERROR, "failed to Init ret:%d", ret);
        return fail();
    }
    ret = c->SetCodecCallBack(s, hardwarePicture, nullptr);
    if (ret < 0) {
        VLOG(REPORT_LOG_ERROR, "failed to SetCodecCallBack ret:%d", ret);
        return fail();
    }
    // The window is optional, and a refusal is only logged: the decoder is still returned as open.
    if (window != nullptr) {
        ret = c->CallMethod(kVCodecMethodSetRenderHwnd, window, nullptr);
        if (ret < 0)
            VLOG(REPORT_LOG_ERROR, "failed to CallMethod def_Method_SetRenderHwnd hwnd:0x%x, ret:%d",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(window)), ret);
    }
    VLOG(REPORT_LOG_INFO, "success init qx dxva2 codec");
    return s;
}

}  // namespace

void* qxAvcOpen(int flags, int width, int height, int fps, void*, VideoFrameCallback cb, void* user) {
    return softwareOpen(kVCodecTypeH264Software, kQxAvcLibrary, flags, width, height, fps, cb, user);
}

void* qxHevcOpen(int flags, int width, int height, int fps, void*, VideoFrameCallback cb, void* user) {
    return softwareOpen(kVCodecTypeHevc, kQxHevcLibrary, flags, width, height, fps, cb, user);
}

// Expects a state from a completed open, so codec, release and module are used without null
// checks. The order matters: the codec's code is in the module, and the state is the callback's
// context.
void qxClose(void* state) {
    auto* s = static_cast<SoftwareState*>(state);
    if (s == nullptr) return;
    s->codec->Uninit();
    s->release(s->codec);
    dlclose(s->module);
    delete s;
}

// Software decoding reports only 0 or a negative number: -1 for a null state or negative length,
// -2 when the library fails. Pictures arrive through softwarePicture, not through the return
// value.
int qxDecode(void* state, const unsigned char* data, int len) {
    auto* s = static_cast<SoftwareState*>(state);
    if (s == nullptr || len < 0) return -1;
    return s->codec->DoCodec(data, len, 0, nullptr) < 0 ? -2 : 0;
}

void* dxva2AvcOpen(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb,
                   void* user) {
    return hardwareOpen(kVCodecTypeH264Hardware, flags, width, height, fps, extra, cb, user);
}

// Passes the same codec type as qxHevcOpen; the hardware path comes from the library that
// hardwareOpen loads. Here extra is the target window, which the software opens ignore.
void* dxva2HevcOpen(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb,
                    void* user) {
    return hardwareOpen(kVCodecTypeHevc, flags, width, height, fps, extra, cb, user);
}

void dxva2Close(void* state) { dxva2Uninit(static_cast<HardwareState*>(state)); }

// Returns the render status for this access unit. If renderDone stores 2 during DoCodec, the
// result is 2; if it is not called, the reset value 0 is returned; a stored 3 or -5 becomes -1.
int dxva2Decode(void* state, const unsigned char* data, int len) {
    auto* s = static_cast<HardwareState*>(state);
    if (s == nullptr || len < 0) return -1;
    // Cleared before each call so that a status from an earlier access unit is not returned for
    // this one.
    s->renderStatus.store(0);
    // The index advances even when DoCodec then fails, so a number is not reused within one
    // decoder.
    const int32_t index = s->frameIndex++;
    const int ret = s->codec->DoCodec(data, len, index, nullptr);
    if (ret < 0) {
        VLOG(REPORT_LOG_ERROR, "failed to DoCodec ret:%d", ret);
        return -1;
    }
    const int status = s->renderStatus.load();
    return (status >= 0 && status <= 2) ? status : -1;
}

// Creates a codec just for the question and releases it again, without calling Init. The first
// query may load the library, which then stays loaded. A failed load or creation leaves value at
// 0, the same answer as no support.
int dxva2Supports(int method) {
    HardwareState* s = newHardwareState();
    if (s == nullptr) return 0;
    int32_t value = 0;
    s->codec = dxva2Init(s);
    if (s->codec != nullptr) s->codec->CallMethod(method, &value, nullptr);
    dxva2Uninit(s);
    return value;
}

}  // namespace cg::client::video
