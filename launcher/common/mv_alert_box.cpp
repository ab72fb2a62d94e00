/*
 * Forwards to the toolkit's modal alert and maps its integer result: 1 becomes Accept, any other
 * value Reject.
 */
#include "launcher/common/mv_alert_box.h"

#include "launcher/uitoolkit/alert_box.h"

namespace MORVA {
namespace Common {

MVAlertBox::Action MVAlertBox::showModalAlert(const std::string& title, const std::string& message,
                                              void* parent, int buttons) {
    return UiToolkit::showModalAlert(title, message, parent, buttons) == 1 ? Accept : Reject;
}

}  // namespace Common
}  // namespace MORVA
