#pragma once

// The analyzers the QoS monitor runs on its analyse thread, and the
// identity every report event carries.

#include <memory>
#include <string>

#include "gamelink/gamebase/frame_info.h"
#include "outside/statsrelay/statsrelay.h"

namespace cg::client::game {

// The seven identity texts, reported as "client_ip", "proxy_ip", "cgs_ip",
// "process_id", "thread_id", "game_id", "client_nettype".
struct QoSIdentity {
    std::string clientIp, proxyIp, cgsIp, processId, threadId, gameId, clientNetType;
};

// The stream fields of a record, `id` to `slice`.
struct QoSStreamDescription {
    int32_t id = 0, codec = 0, width = 0, height = 0, fps = 0, rc = 0, param = 0;
    int64_t index = 0;
    int32_t len = 0, loss = 0, slice = 0;
};

class CGQoSAnalyzer {
public:
    virtual ~CGQoSAnalyzer() = default;
    // Keeps the stream description of the oldest queued record of a stream.
    virtual void init(const _frame_info_t* record);
    // An event when this record closes something, else null.
    virtual std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent> analyze(const _frame_info_t* record) = 0;
    virtual std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent> flush() = 0;

    QoSIdentity identity;  // copied in by the monitor's start

protected:
    QoSStreamDescription m_stream;
};

// The unsmooth-frame test of the session's frame feedback: a record that
// was lost, took above 200 ms in total, above 41 ms from encode to send on
// the server, or above 33 ms to decode.
bool isUnsmoothFrame(const _frame_info_t* record);

}  // namespace cg::client::game
