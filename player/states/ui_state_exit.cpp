/*
 * Ends the run by emitting a leave request on the context; without a context, entering only logs
 * and resets the result.
 */
#include "player/states/ui_state_exit.h"

#include "player/states/state_context.h"

#include "gamelink/report/report_log.h"

void CUIStateExit::Enter() {
    report_log(REPORT_LOG_TRACE, __FILE__, "CUIStateExit::Enter", __LINE__, "%s", "");
    result = -1;
    if (context != nullptr) emit context->toRequestLeave();
}

void CUIStateExit::Leave() {
    report_log(REPORT_LOG_TRACE, __FILE__, "CUIStateExit::Leave", __LINE__, "%s", "");
}
