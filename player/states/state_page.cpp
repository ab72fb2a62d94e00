/*
 * Builds a CommonDialog from a page description, fills its labels through makePage, and either
 * runs it in its own loop or shows it and returns at once.
 */
#include "player/states/state_page.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/widgets/custom/common_dialog.h"

#include <new>

namespace {

cg::ui::custom::CommonDialog* makePage(const std::string& page, const PageLabels& labels,
                                       const char* function) {
    // With nothrow a failed allocation of the dialog object gives null, which both callers turn
    // into false.
    auto* dialog = new (std::nothrow) cg::ui::custom::CommonDialog(page, nullptr);
    if (dialog == nullptr) {
        // The log line carries the caller's function name, but the file and line of this helper.
        report_log(REPORT_LOG_ERROR, __FILE__, function, __LINE__, "no enough memory");
        return nullptr;
    }
    for (const auto& label : labels) dialog->setLabelText(label.first, label.second);
    return dialog;
}

}  // namespace

bool runModalPage(const std::string& page, const PageLabels& labels, const char* function) {
    cg::ui::custom::CommonDialog* dialog = makePage(page, labels, function);
    if (dialog == nullptr) return false;
    // A delete-on-close dialog is deleted by exec itself, however its loop
    // ended.
    dialog->exec();
    return true;
}

bool showPage(const std::string& page, const PageLabels& labels, const char* function) {
    cg::ui::custom::CommonDialog* dialog = makePage(page, labels, function);
    if (dialog == nullptr) return false;
    dialog->show();
    return true;
}
