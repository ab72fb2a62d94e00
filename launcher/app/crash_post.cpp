/*
 * Answers whether the reporter can be started by testing the path that ReporterPath gives.
 */
#include "launcher/app/crash_post.h"

#include "platform/crash/tool_launch.h"

namespace CrashPost {

bool ReporterAvailable() { return morva::platform::crash::isExecutableFile(ReporterPath()); }

}  // namespace CrashPost
