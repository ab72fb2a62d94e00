#pragma once

namespace morva::platform {

// Under AddressSanitizer: every shared library loaded at the moment of the
// call stays mapped until the process ends, whatever unloads it later. In
// other builds it does nothing.
//
// Some libraries are unloaded on a program's way out while memory they keep
// for the whole process is still theirs: Mesa's GL driver goes when the X
// display closes (the application object's end) and leaves its one-time
// drawing state behind. Unloaded, the library's globals that hold that
// memory are no longer scanned and no module is left to name the code that
// allocated it, so the leak check at exit reports it as a leak nobody can
// trace or suppress. A program calls this before such a tear-down.
//
// Any thread; it loads nothing new.
void keepLoadedLibrariesMapped();

}  // namespace morva::platform
