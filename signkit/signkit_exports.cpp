// libsignkit.so is made of signkit_core whole; this unit gives the target a
// source and emits the assignment operators of the client core's factory
// classes that the library has always exported beside its own. They are
// implicit (the classes have no state); taking their addresses makes this
// unit define them, and it is compiled without hidden inline visibility so
// the definitions can be exported (signkit.map).
#include "gamelink/env/info.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/zdreport/zd_report.h"

namespace {

template <class T>
struct Assignments {
    using Copy = T& (T::*)(const T&);
    using Move = T& (T::*)(T&&);
};

#define SIGNKIT_EMIT_ASSIGNMENTS(Class, name)                                            \
    __attribute__((used)) const Assignments<Class>::Copy name##Copy = &Class::operator=; \
    __attribute__((used)) const Assignments<Class>::Move name##Move = &Class::operator=

SIGNKIT_EMIT_ASSIGNMENTS(cg::client::env::InfoFactory, kInfoFactory);
SIGNKIT_EMIT_ASSIGNMENTS(cg::client::report::LumetaReport, kLumetaReport);
SIGNKIT_EMIT_ASSIGNMENTS(cg::client::report::ZdReport, kZdReport);

#undef SIGNKIT_EMIT_ASSIGNMENTS

}  // namespace
