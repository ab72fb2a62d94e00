#include "morvacommon/widgets/custom/ui_resources.h"

#include <QtGlobal>

// Outside any namespace: the macro declares a global function.
static void initMorvaUiResources() { Q_INIT_RESOURCE(morvacommon_ui); }

namespace cg::ui::custom {

void ensureUiResources() {
    static const bool done = (initMorvaUiResources(), true);
    (void)done;
}

}  // namespace cg::ui::custom
