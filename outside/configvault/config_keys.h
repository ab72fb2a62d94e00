#pragma once

// Keys of the client core's local switches and their defaults. A reader
// presets the default and calls the getter of the listed type.

#include <cstdint>

namespace cg {
namespace sys {
namespace config {
namespace keys {

// bool: open accepts no proxy; direct game-server connect; no IDR requests.
constexpr const char* kGameConnectCgsDirectly = "game:connect_cgs_directly";
constexpr bool kGameConnectCgsDirectlyDefault = false;
// bool: passed to the transport.
constexpr const char* kGameRateControlOff = "game:ratecontrol_off";
constexpr bool kGameRateControlOffDefault = false;
// bool: no encryption negotiation.
constexpr const char* kGameEncryptOff = "game:encrypt_off";
constexpr bool kGameEncryptOffDefault = false;
// int: test decode time of the video auto-tuning (the reader's current value, 0).
constexpr const char* kGameAutoTuningTestDecodeTime = "game:auto_tuning_test_decode_time";
constexpr int kGameAutoTuningTestDecodeTimeDefault = 0;
// int: used only when present and above 0 (no default).
constexpr const char* kGameWidth = "game:width";
constexpr const char* kGameHeight = "game:height";
constexpr const char* kGameFps = "game:fps";
// int64: network test overrides.
constexpr const char* kGameNetTestDownload = "game:net_test_download";
constexpr const char* kGameNetTestUpload = "game:net_test_upload";
constexpr const char* kGameNetTestLatency = "game:net_test_latency";
constexpr int64_t kGameNetTestDefault = 0;
// int: download ratio (0 means the ratio 0.8).
constexpr const char* kGameBandwidthRatio = "game:bandwidth_ratio";
constexpr int kGameBandwidthRatioDefault = 0;
// int, milliseconds: QoS cycles; values below 1 become 16.
constexpr const char* kQosAnalyzeCycle = "QoS:AnalyzeCycle";
constexpr int kQosAnalyzeCycleDefault = 1000;
constexpr const char* kQosRptCycle = "QoS:RptCycle";
constexpr int kQosRptCycleDefault = 20000;
// bool: read only when hasKey is true. "debug:enable" is read through
// debugEnabled() (debug_enable.h), so every reader has the one default.
constexpr const char* kDebugEnable = "debug:enable";
constexpr bool kDebugEnableDefault = true;
constexpr const char* kDebugAuto = "debug:auto";
constexpr bool kDebugAutoDefault = false;
// int: decode IDR frames only.
constexpr const char* kDebugStopDecode = "debug:stop_decode";
constexpr int kDebugStopDecodeDefault = 0;
// bool: presentation interval.
constexpr const char* kGameVsync = "game:vsync";
constexpr bool kGameVsyncDefault = false;
// bool: local log file and debugger output; re-read until one read succeeds.
constexpr const char* kLogDebugView = "log:debugview";
constexpr bool kLogDebugViewDefault = false;

// Settings of the report log upload (shared with the report log service).
// string: HTTPS base address of the service, without a trailing "/".
constexpr const char* kLogUploadUrl = "log:upload_url";
constexpr const char* kLogUploadUrlDefault = "https://log.morva.norvane.com";
// string: the 12-character signing prefix of the batch check value.
constexpr const char* kLogUploadSignPrefix = "log:upload_sign_prefix";
constexpr const char* kLogUploadSignPrefixDefault = "MvPcLog#2020";

}  // namespace keys
}  // namespace config
}  // namespace sys
}  // namespace cg
