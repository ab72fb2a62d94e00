/*
 * Turns one frame's timing record into a DebuggerFrameInfoData message and passes the serialised
 * bytes to the base class's write as a single record. The factory fixes the file name when it
 * makes the object and takes the object back through release.
 */
#include "gamelink/debug/debugger_frame_info.h"

#include <string>

#include "gamelink/debug/debugger_base.h"
#include "gamelink/debug/debugger_release.h"
#include "gamelink/debug/frame_info_fill.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {

namespace {
constexpr const char* kDefaultFileName = "frame_info.morvadmp";
}

class DebuggerFrameInfoImpl : public DebuggerBase<IDebuggerFrameInfo> {
public:
    explicit DebuggerFrameInfoImpl(std::string fileName)
        : DebuggerBase(fileName.empty() ? std::string(kDefaultFileName) : std::move(fileName)) {}

    bool writeFrameInfo(const DebuggerFrameInfoArg* arg) override {
        if (!arg || !arg->info) {
            DEBUG_LOG(REPORT_LOG_INFO, "cg::client::debug::DebuggerFrameInfoImpl::writeFrameInfo",
                      "invalid param");
            return false;
        }
        DebuggerFrameInfoData frame;
        fillFrameInfo(*arg->info, &frame);
        // mutable_frameinfoext makes the sub-message present even when the value is 0, so a reader
        // can tell a flagged zero from no extension.
        if (arg->hasExt) frame.mutable_frameinfoext()->set_last_non_loss_pts0(arg->lastNonLossPts0);
        const std::string bytes = frame.SerializeAsString();
        return write(DDT_FRAME_INFO, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
};

IDebuggerFrameInfo* DebuggerFrameInfoFactory::create() { return new DebuggerFrameInfoImpl(kDefaultFileName); }

IDebuggerFrameInfo* DebuggerFrameInfoFactory::createWithFileName(const char* name) {
    // A std::string must not be built from a null pointer, so null becomes "", which the
    // constructor swaps for the default name.
    return new DebuggerFrameInfoImpl(name ? name : "");
}

void DebuggerFrameInfoFactory::release(IDebuggerFrameInfo* debugger) { releaseDebugger(debugger); }

}  // namespace cg::client::debug
