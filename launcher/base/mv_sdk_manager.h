#pragma once

// The launcher's facade for the analytics collector client (which MVBase
// builds in, outside/lumeta) and for the fixed identity values the web
// front end needs.
//
// Every launcher event carries the parameter text
//   lumeta_report_version=1&morva_version_number=&morva_device_id=<id>
//   &morva_open_id=<open id>&morva_user_id=<user id>&morva_process=
//   &morva_net_type=&morva_game_id=&<the event's own pairs>
// Each value is percent-encoded (MVCrypto::EncodeURL), so an id holding "&"
// or "=" cannot forge fields; empty values and the hexadecimal device id
// read as they are. The own pairs of the events:
//   init()                     EVENT_LAUNCH_START  specialvers=<tags>
//   reportUpdateEvent(code)    EVENT_UPDATE        error_code=<code>
//   reportLaunchGameEvent(c)   EVENT_COMMON        morva_event_id=25107&morva_event_code=<c>
//   reportEvent(name, text)    <name>              the caller's text, as given
//
// The client is stopped until init and again after uninit; reports outside
// that window are dropped by it. Sending happens on the client's one worker
// thread in queue order, the client's own launch event first; the caller
// never learns the outcome, and no operation waits on the network. uninit
// returns once the worker has sent what was queued and ended.
//
// Threads: every operation on the launcher's main thread; the constant
// getters (clientType, clientEnv, deviceType) on any.

#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_singleton_base.h"
#include "platform/threads/run_on.h"

namespace MORVA {
namespace Base {

// Where the analytics go; the production collector unless changed before
// init. Keys are secrets and never logged.
struct MVBASE_API MVCollectorSettings {
    std::string eventHost = "lumeta-event.morva.net";
    std::string strategyHost = "lumeta-strategy.morva.net";
    std::string port = "8081";
    // Issued by the service with the package key; none is built in.
    std::string wrappedPackageKey;
    int receiveTimeoutMs = 10000;
};

class MVBASE_API MVSdkManager {
public:
    static constexpr int kLaunchGameEventId = 25107;

    void init();
    void uninit();
    void updateUserId(const std::string& userId);

    void reportEvent(const std::string& event, const std::string& text);
    void reportUpdateEvent(int code);
    void reportLaunchGameEvent(int code);

    int clientType() const { return 0; }
    int clientEnv() const { return 0; }
    int deviceType() const { return 2; }
    const std::string& featureVersion() const;
    const std::string& deviceId() const;
    const std::string& payChannel() const;
    const std::string& authApiBase() const;
    const std::string& gameApiBase() const;
    const std::string& gameTags() const;

    // Takes effect at the next init.
    static void setCollectorSettings(const MVCollectorSettings& settings);

    // The parameter text before the event's own pairs (ends in "&").
    static std::string commonParameterText();

private:
    friend class Common::MVSingletonBase<MVSdkManager>;
    MVSdkManager() = default;
    ~MVSdkManager() = default;

    // The main thread: the first that starts, stops or reports (the
    // singleton may be made on another).
    morva::platform::ThreadChecker m_mainThread{morva::platform::ThreadChecker::kBindOnFirstUse};
};

}  // namespace Base
}  // namespace MORVA

MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::MVSdkManager);
