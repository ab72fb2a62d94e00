/*
 * Writes each encoded video frame as two dump records, a serialised timing message and then the
 * raw bytes, through the write that DebuggerBase provides. Nothing is recorded until a frame whose
 * slice is 1 arrives while the debugger is enabled; from then on m_started lets later frames
 * through whatever their slice. The enabled flag is read once without the lock, to skip building
 * the message, and again under the lock, where the answer can no longer change.
 */
#include "gamelink/debug/debugger_av.h"

#include <string>

#include "gamelink/debug/debugger_base.h"
#include "gamelink/debug/debugger_release.h"
#include "gamelink/debug/frame_info_fill.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {

namespace {
constexpr const char* kWriteVideo = "cg::client::debug::DebuggerAVImpl::writeVideo";
}

class DebuggerAVImpl : public DebuggerBase<IDebuggerAV> {
public:
    DebuggerAVImpl() : DebuggerBase("av.morvadmp") {}

    bool writeVideo(const frame_info_t* info, const void* data, int32_t len) override {
        if (!info || !data || len < 1) {
            DEBUG_LOG(REPORT_LOG_INFO, kWriteVideo, "invalid param");
            return false;
        }
        if (!isEnabled()) return true;
        DebuggerFrameInfoData frame;
        fillFrameInfo(*info, &frame);
        const std::string bytes = frame.SerializeAsString();

        // Held across both records so that a disable from another thread
        // never splits a frame from its timing (nor caches the frame).
        std::lock_guard<std::recursive_mutex> lock(mutex());
        // A disable may have slipped in since the first check, and write would then cache the
        // frame instead of dropping it.
        if (!isEnabled()) return true;
        if (!m_started) {
            if (info->slice != 1) return true;
            m_started = true;
        }
        // write locks the same mutex again, which works only because the mutex is recursive.
        if (!write(DDT_FRAME_INFO, 0, bytes.data(), static_cast<int32_t>(bytes.size()))) {
            DEBUG_LOG(REPORT_LOG_INFO, kWriteVideo, "write frame info to file failed");
            return false;
        }
        if (!write(DDT_AV, DAVDT_VIDEO, data, len)) {
            DEBUG_LOG(REPORT_LOG_INFO, kWriteVideo, "write frame data to file failed");
            return false;
        }
        return true;
    }

private:
    bool m_started = false;  // an IDR frame was written; never cleared
};

IDebuggerAV* DebuggerAVFactory::create() { return new DebuggerAVImpl; }

void DebuggerAVFactory::release(IDebuggerAV* debugger) { releaseDebugger(debugger); }

}  // namespace cg::client::debug
