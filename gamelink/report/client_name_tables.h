#pragma once

// Constant tables of the client core, built at load and never changed.
//
// Decoder kinds: the kind names under which the audio and video decoder
// front ends (audio_decoder_open, video_decoder_open) know their back ends,
// in order of preference. The game session tries them in order and keeps
// the first that opens.
//
// Signed reports: the gateway's endpoint and the constant mixed into every
// report signature are settings of the storage whose defaults are below;
// the signed-report client reads them for each report.
//
// The readers sit in the folders above (audio/, video/, report/zdreport/):
// the tables are here, with the log, below all of them.
//
// The same load-time initialisation sets the default time base of the
// client clock: wall-clock time since 1970-01-01, so the clock follows local
// wall-clock time until the player sets a base derived from the server's
// time.

#include <cstddef>
#include <string>

namespace cg::client {

inline constexpr const char* kAudioDecoderKinds[] = {"fdkaac", "mf-aac"};
inline constexpr const char* kAvcDecoderKinds[] = {"hw_dec_dxva2_avc", "sw_dec_qx_avc", "sw_dec_open_avc",
                                                   "sw_dec_mf_avc"};
inline constexpr const char* kHevcDecoderKinds[] = {"hw_dec_dxva2_hevc"};

inline constexpr const char* kZdReportUrlKey = "zdreport:url";
inline constexpr const char* kZdReportUrlDefault = "http://report.morva.norvane.com/release/datareport";
inline constexpr const char* kZdReportSignTextKey = "zdreport:sign_text";
// 19 characters, agreed with the report gateway; never logged.
inline constexpr const char* kZdReportSignTextDefault = "Zd#MorvaPc@2020!Rpt";

// The endpoint and the signing constant as the settings give them now.
std::string zdReportEndpoint();
std::string zdReportSignText();

}  // namespace cg::client
