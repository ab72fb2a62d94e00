#pragma once

// The player's use of the crash-report client: the player's name and
// version, the signed-in user and the running game as the extra
// information ("uid:<uid>|gid:<gid>"), and the pointer speed and marker
// that a crash puts right before the crash report tool starts.
//
// The marker is the file "$XDG_CONFIG_HOME/Control Panel/MorvaBackupOk"
// (XDG_CONFIG_HOME defaulting to "~/.config"): while it exists a player run
// may have changed the pointer speed. The start-up creates it and the normal
// exit deletes it; a crash deletes it after putting the saved speed back.
//
// Threads: init, uninit and the two setters on the main thread.
// start_exception_filter runs on the crashing thread (see crash_post.h).

#include "platform/crash/crash_info_block.h"

#include <string>

// Sets up the crash client (once), hands it the log folder and saves the
// pointer speed.
void init_crash_report();
// Puts the player's log folder (report_log_folder) first in the folders
// the crash report tool lists with MD5 sums, keeping the launcher's.
void hand_log_folder_to_crash_report();
void uninit_crash_report();
// Takes the user id from the process's user record. An id that is not
// UTF-8 is refused with a log line; the previous one stays.
void set_crash_report_uid();
void set_crash_report_gid(int gameId);

// The crash callback: puts the speed back and deletes the marker; returns 0
// so that the report goes on. The log line and the error report
// (kModuleApplication, kAppCrashed, 0) are written only outside a signal handler (an explicit
// report); inside one, a fixed line goes to stderr with write(2).
int start_exception_filter(CrashPostPointers* pointers);
void backup_system_initial_setting();
void restore_system_initial_setting();
void refresh_crash_report_ext_info();

// The marker's path, as init_crash_report found it ("" before).
const std::string& crash_report_marker_path();
// Where the marker lives ("" without a configuration folder), also before
// init_crash_report.
std::string crash_report_marker_location();
// "uid:<uid>|gid:<gid>" as last handed to the crash client.
std::string crash_report_ext_text();
