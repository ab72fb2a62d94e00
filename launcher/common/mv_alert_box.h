#pragma once

// The common library's entry to the toolkit's modal message box, with
// std::string texts (UTF-8). The message shows as plain text (it may hold a
// game name from the service): markup in it is shown, not rendered. GUI
// thread only, with a QApplication.

#include <string>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

class MVCOMMON_API MVAlertBox {
public:
    // How the box was closed.
    enum Action : int {
        Reject = 0,  // the reject button, Escape or the title bar's close button
        Accept = 1,  // the accept button or the keypad Enter key
    };
    // Bits of `buttons`; 0 counts as the accept button alone.
    static constexpr int kAcceptButton = 1;
    static constexpr int kRejectButton = 2;

    MVAlertBox() = delete;

    // `parent` is a QWidget* or null.
    static Action showModalAlert(const std::string& title, const std::string& message, void* parent,
                                 int buttons);
};

}  // namespace Common
}  // namespace MORVA
