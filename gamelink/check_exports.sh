#!/bin/sh
# Fails when libgamelink.so exports a name that is not part of its interface
# (gamelink.map), or lacks one of the flat functions every caller needs.
set -eu
lib="$1"
syms=$(nm -DC --defined-only "$lib" | cut -d' ' -f3-)
bad=$(printf '%s\n' "$syms" | grep -v -E \
  -e '^(byteorder_|debug_es_|file_|sleep_|time_|urlcodec_|version_)[a-z0-9_]+$' \
  -e '^(aacInit|aacEncoder|aacDecoder|aacUninit|getMaxOutbufSize)$' \
  -e '^audio_decoder_(open|decode|close)$' \
  -e '^(deflate_dir_to_zip|md5_buffer|md5_file|report_file_path_name|report_log|report_log_folder|report_set_log_hook|uuid_get)$' \
  -e '^cg::client::debug::Debugger[A-Za-z]*Factory::' \
  -e '^cg::client::debug::DebugPortFactory::' \
  -e '^report_(init|uninit|refresh|set_game_info|add_extra_info|error|reconnect)$' \
  -e '^lumeta_(report_init|report|report_uninit|set_game_id|set_common_header)$' \
  -e '^zd_report_[a-z_]+$' \
  -e '^video_decoder_(open|decode|close|hw_support)$' \
  -e '^cg::client::user_internal::UserInternalFactory::' \
  -e '^typeinfo (name )?for cg::client::user_internal::I?UserInternal$' \
  -e '^cg::client::env::(DecoderTest|Info)Factory::' \
  -e '^cg::client::env::Net(Latency|Speed|Bandwidth)TestFactory::' \
  -e '^cg::client::device::GameControllerManagerFactory::' \
  -e '^cg::client::game::ProcessFactory::' \
  -e '^cg::client::game::CGAes::' \
  -e '^cg::client::report::(LumetaReport|ZdReport)::' \
  -e '^typeinfo (name )?for cg::client::(env::IInfo|report::IReport|report::IZdReport)$' \
  -e '^cg::client::util::string_(unicode_to_utf8|utf8_to_unicode)\(' \
  -e '^cg::client::webapi::WebApiClient::' \
  -e '^cg::client::config::(CloudConfig|LocalConfig)Manager::' \
  -e '^cg::client::SettingsControllerManager::' \
  -e '^cg::client::getGraphicCardSupportedResolutions\(' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad"; exit 1
fi
for name in aacInit aacEncoder aacDecoder aacUninit getMaxOutbufSize audio_decoder_open \
    audio_decoder_decode audio_decoder_close report_log md5_buffer time_ms uuid_get video_decoder_open \
    video_decoder_hw_support deflate_dir_to_zip byteorder_s8_12n \
    'cg::client::debug::DebuggerManagerFactory::instance' 'cg::client::debug::DebugPortFactory::create' \
    'cg::client::debug::DebuggerFileUploaderFactory::instance' \
    report_init report_uninit report_refresh report_set_game_info report_add_extra_info report_error \
    report_reconnect lumeta_report_init lumeta_report lumeta_report_uninit lumeta_set_game_id \
    lumeta_set_common_header zd_report_init zd_report_uninit zd_report_sys_info zd_report_game_info \
    zd_report_debug_info 'cg::client::env::InfoFactory::instance' 'cg::client::game::ProcessFactory::' 'cg::client::game::CGAes::EncryptAes' \
    'cg::client::env::NetLatencyTestFactory::' 'cg::client::device::GameControllerManagerFactory::' \
    'cg::client::report::LumetaReport::instance' 'cg::client::report::ZdReport::instance' \
    'cg::client::user_internal::UserInternalFactory::instance' 'cg::client::util::string_unicode_to_utf8' \
    'cg::client::webapi::WebApiClient::getInstance' 'cg::client::config::CloudConfigManager::getInstance' \
    'cg::client::config::LocalConfigManager::getInstance' 'cg::client::SettingsControllerManager::getInstance'; do
  printf '%s\n' "$syms" | grep -q -F "$name" || { echo "missing export: $name"; exit 1; }
done
echo "exports: $(printf '%s\n' "$syms" | wc -l) names, all of the client core's interface"
