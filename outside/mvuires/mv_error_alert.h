#pragma once

// Our stand-in for the outside UI resource library MVUiRes: the launcher's
// error alert. A modal dialog with the message, the code line under it, a
// "反馈问题" link that runs the caller's callback (the launcher opens its
// feedback page there) and an OK button.
//
// showErrorAlert returns 1 when OK (or Enter) closed the alert, 0 when the
// title bar's close button or Escape did. The callback runs on the GUI
// thread while the alert stays open; a null callback hides the link.
//
// Threads: the GUI thread, with a QApplication.

#include <functional>
#include <string>

#define MVUIRES_API __attribute__((visibility("default")))

namespace MORVA {
namespace UiRes {

class MVUIRES_API MVErrorAlert {
public:
    MVErrorAlert() = delete;

    // `message` and `code` are UTF-8; `parent` is a QWidget* or null.
    static int showErrorAlert(const std::string& message, const std::string& code,
                              std::function<void()> callback, void* parent);
};

}  // namespace UiRes
}  // namespace MORVA
