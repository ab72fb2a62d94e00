#include "gamelink/debug/debugger_log.h"

#include <string>

#include "gamelink/debug/debugger_base.h"
#include "gamelink/debug/gamelinkdebug.pb.h"
#include "outside/corekit/singleton.h"

namespace cg::client::debug {

class DebuggerLogImpl : public DebuggerBase<IDebuggerLog>, public corekit::CSingleton<DebuggerLogImpl> {
    friend class corekit::CSingleton<DebuggerLogImpl>;

public:
    // At process exit: report_log stops handing lines here first, so the
    // lines logged while the file is completed do not come back into it.
    ~DebuggerLogImpl() override { services::setLogSink(nullptr); }

    bool writeLog(uint8_t level, const char* file, int32_t line, const char* function,
                  const char* content) override {
        if (!content || !*content) return false;
        DebuggerLogData message;
        message.set_level(level);
        message.set_file(file ? file : "");
        message.set_line(line);
        message.set_function(function ? function : "");
        message.set_content(content);
        const std::string bytes = message.SerializeAsString();
        return write(DDT_LOG, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    }

protected:
    DebuggerLogImpl() : DebuggerBase("log.morvadmp") {}
};

IDebuggerLog* DebuggerLogFactory::instance() { return DebuggerLogImpl::instance(); }

namespace {

bool writeReportedLine(int level, const char* file, int line, const char* function, const char* content) {
    return DebuggerLogFactory::instance()->writeLog(static_cast<uint8_t>(level), file, line, function,
                                                    content);
}

// report_log hands its lines to the log debugger from load on.
const bool kLogSinkInstalled = (services::setLogSink(&writeReportedLine), true);

}  // namespace

}  // namespace cg::client::debug
