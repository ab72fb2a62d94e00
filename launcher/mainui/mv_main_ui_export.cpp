// Loading the plug-in registers the virtual scheme, which the browser
// engine needs before its first object; the entry itself lives with the
// controller.

#include "launcher/mainui/mv_main_ui_settings.h"

namespace {

const bool kSchemeRegistered = [] {
    MORVA::UI::prepareBrowserEngine();
    return true;
}();

}  // namespace
