/*
 * Checks the values that describe a session's environment, packs them into one protobuf message
 * and passes its bytes to the shared write as a single record. One bad value rejects the whole
 * call before anything is built. There is no enabled check, so a record made while the debugger is
 * disabled goes to the cache and reaches the file at the next enable.
 */
#include "gamelink/debug/debugger_env.h"

#include <string>

#include "gamelink/debug/debugger_base.h"
#include "gamelink/debug/debugger_release.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {

namespace {
bool filled(const char* text) { return text && *text; }
// The highest TCP port; the record carries the proxy port the session dials.
constexpr uint32_t kMaxPort = 65535;
}  // namespace

class DebuggerEnvImpl : public DebuggerBase<IDebuggerEnv> {
public:
    DebuggerEnvImpl() : DebuggerBase("env.morvadmp") {}

    bool writeEnv(const char* version, const char* devId, const char* userId, const char* session,
                  const char* processId, const char* threadId, const char* gameId, const char* proxyIp,
                  uint32_t proxyPort, const char* cgsIp, const char* option) override {
        if (!filled(version) || !filled(devId) || !filled(userId) || !filled(session) || !filled(processId) ||
            !filled(threadId) || !filled(gameId) || !filled(proxyIp) || !filled(cgsIp) || !option ||
            proxyPort < 1 || proxyPort > kMaxPort) {
            DEBUG_LOG(REPORT_LOG_INFO, "cg::client::debug::DebuggerEnvImpl::writeEnv", "invalid param");
            return false;
        }
        DebuggerEnvData env;
        env.set_version(version);
        env.set_dev_id(devId);
        env.set_user_id(userId);
        env.set_process_id(processId);
        env.set_thread_id(threadId);
        env.set_game_id(gameId);
        env.set_proxy_ip(proxyIp);
        // The cast cannot change the value, as the check above limits the port to 65535.
        env.set_proxy_port(static_cast<int32_t>(proxyPort));
        env.set_cgs_ip(cgsIp);
        env.set_option(option);
        const std::string bytes = env.SerializeAsString();
        // Serialised bytes may contain zeros, so the length comes from the string's size and not
        // from a terminator.
        return write(DDT_ENV, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
};

IDebuggerEnv* DebuggerEnvFactory::create() { return new DebuggerEnvImpl; }

void DebuggerEnvFactory::release(IDebuggerEnv* debugger) { releaseDebugger(debugger); }

}  // namespace cg::client::debug
