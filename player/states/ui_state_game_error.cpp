/*
 * Puts the stored failure in front of the user: entering reads page, texts and code record from
 * the context and hands them to a page as named fields. When there is nothing to show or no page
 * can be made, it sets the leave result and requests the state change itself; otherwise the result
 * stays -1 and the page's events move the run on.
 */
#include "player/states/ui_state_game_error.h"

#include "player/states/state_context.h"
#include "player/states/state_page.h"
#include "player/states/state_services.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/player_errors.h"

namespace {

const char* const kIgnoredGames[] = {"110002", "500001", "500022"};
constexpr int kResultLeave = 8;

}  // namespace

void CUIStateGameError::Enter() {
    static const char kFn[] = "CUIStateGameError::Enter";
    result = -1;
    if (context == nullptr) {
        report_log(REPORT_LOG_ERROR, __FILE__, kFn, __LINE__, "no enough memory");
        result = kResultLeave;
        requestChangeState();
        return;
    }
    QString page, message, brief;
    int module = 0, code = 0, subCode = 0;
    context->getErrorPage(page, message, brief);
    context->getErrorCode(module, code, subCode);
    const QString gameId = context->gameId;
    // Both conditions must hold: this code in a game outside the list still gets its page, and so
    // does a listed game with another code.
    if (code == cg::client::player::kGameCgsCriticalExit) {
        for (const char* ignored : kIgnoredGames) {
            if (gameId == QLatin1String(ignored)) {
                report_log(REPORT_LOG_INFO, __FILE__, kFn, __LINE__,
                           "ignore sub_module %d, code %d, sub_code %d", module, code, subCode);
                result = kResultLeave;
                requestChangeState();
                return;
            }
        }
    }
    if (!showPage(page.toStdString(),
                  {{"msg", message.toStdString()},
                   {"brief", brief.toStdString()},
                   {"code", errorCodeLine(module, code, subCode)}},
                  kFn)) {
        result = kResultLeave;
        requestChangeState();
    }
}
