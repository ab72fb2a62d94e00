// libgamelink.so is made of the client core's modules whole; this unit gives
// the target a source and wires the modules that can only meet from above.
#include "gamelink/env/report_facts_over_info.h"

namespace {

// At load, before any caller can reach report_init: the report modules read
// the machine facts and device id through what env installs. Installing only
// stores pointers; the machine is looked at on the first report.
__attribute__((constructor)) void installClientCoreServices() { cg::client::env::installReportFacts(); }

}  // namespace
