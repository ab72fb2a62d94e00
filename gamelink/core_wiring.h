#pragma once

// The production table of the core services seam
// (gamelink/base/core_services.h): what each service is in the shipped
// client core. It lives at the top of the client core because the providers
// sit in higher folders than the seam; libgamelink.so installs it from its
// load-time constructor, before any caller can reach the library.
//
//   log          report_log (upload, local file, log debugger, the hook of
//                report_set_log_hook)
//   reportError  report_error (the event reporter and "EVENT_ERROR_CODE")
//   clockUs      time_us: the steady clock plus the server time base
//   cloud config the global configuration of CloudConfigManager (its
//                built-in defaults until the player pulled the service's)
//   H.265 probe  the video decoder front end's hardware query
//                (video_decoder_hw_support for HEVC)
//   uuid         uuid_get
//
// Threads: any thread; installing is a few atomic stores.

#include "gamelink/base/core_services.h"

namespace cg::client {

base::CoreServices productionCoreServices();

// setCoreServices(productionCoreServices()).
void installProductionCoreServices();

}  // namespace cg::client
