/*
 * Passes each buffer on unchanged as one record of kProtoStreamRecordType, with no message around
 * the bytes, so readDump returns them as a bare payload. The factory creates the object and
 * releases it through releaseDebugger.
 */
#include "gamelink/debug/debugger_proto_stream.h"

#include "gamelink/debug/debugger_base.h"
#include "gamelink/debug/debugger_release.h"

namespace cg::client::debug {

class DebuggerProtoStream : public DebuggerBase<IDebuggerProtoStream> {
public:
    DebuggerProtoStream() : DebuggerBase("proto_stream.morvadmp") {}

    bool writeStream(const void* data, int32_t len) override {
        return write(kProtoStreamRecordType, 0, data, len);
    }
};

IDebuggerProtoStream* DebuggerProtoStreamFactory::create() { return new DebuggerProtoStream; }

void DebuggerProtoStreamFactory::release(IDebuggerProtoStream* debugger) { releaseDebugger(debugger); }

}  // namespace cg::client::debug
