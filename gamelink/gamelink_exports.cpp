// libgamelink.so is made of the client core's modules whole; this unit gives
// the target a source and wires the modules that can only meet from above.
#include "gamelink/core_wiring.h"
#include "gamelink/env/report_facts_over_info.h"

namespace {

// At load, before any caller can reach the library: every module's log
// lines, error reports, clock, cloud configuration, H.265 probe and UUIDs
// go to the production providers (core_wiring.h), and the report modules
// read the machine facts and device id through what env installs.
// Installing only stores pointers; nothing is looked at until first use.
__attribute__((constructor)) void installClientCoreServices() {
    cg::client::installProductionCoreServices();
    cg::client::env::installReportFacts();
}

}  // namespace
