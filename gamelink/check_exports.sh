#!/bin/sh
# Fails when libgamelink.so exports a name that is not part of its interface
# (gamelink.map), or lacks one of the flat functions every caller needs.
set -eu
lib="$1"
syms=$(nm -DC --defined-only "$lib" | cut -d' ' -f3-)
bad=$(printf '%s\n' "$syms" | grep -v -E \
  -e '^(byteorder_|debug_es_|file_|sleep_|time_|urlcodec_|version_)[a-z0-9_]+$' \
  -e '^(deflate_dir_to_zip|md5_buffer|md5_file|report_file_path_name|report_log|report_set_log_hook|uuid_get)$' \
  -e '^cg::client::user_internal::UserInternalFactory::' \
  -e '^typeinfo (name )?for cg::client::user_internal::I?UserInternal$' \
  -e '^cg::client::util::string_(unicode_to_utf8|utf8_to_unicode)\(' \
  -e '^cg::client::webapi::WebApiClient::' \
  -e '^cg::client::config::(CloudConfig|LocalConfig)Manager::' \
  -e '^cg::client::SettingsControllerManager::' \
  -e '^cg::client::getGraphicCardSupportedResolutions\(' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad"; exit 1
fi
for name in report_log md5_buffer time_ms uuid_get deflate_dir_to_zip byteorder_s8_12n \
    'cg::client::user_internal::UserInternalFactory::instance' 'cg::client::util::string_unicode_to_utf8' \
    'cg::client::webapi::WebApiClient::getInstance' 'cg::client::config::CloudConfigManager::getInstance' \
    'cg::client::config::LocalConfigManager::getInstance' 'cg::client::SettingsControllerManager::getInstance'; do
  printf '%s\n' "$syms" | grep -q -F "$name" || { echo "missing export: $name"; exit 1; }
done
echo "exports: $(printf '%s\n' "$syms" | wc -l) names, all of the client core's interface"
