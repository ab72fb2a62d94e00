#pragma once

// Handing a web address to the desktop: the desktop's opener (xdg-open,
// looked up in PATH) runs as a child of its own with the standard streams
// only, so neither it nor the browser it starts holds any descriptor of
// ours (the toolkit's own opener forks without closing them).

#include <string>

namespace morva::platform {

// Starts the opener for `url` and does not wait for it (a thread of its own
// reaps it). 0 once started, else the errno value of the failure; EINVAL
// for an empty address.
int openWithDesktop(const std::string& url);

}  // namespace morva::platform
