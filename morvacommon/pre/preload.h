#pragma once

// The graphics preload: loads the graphics libraries and the client core's
// hardware decoding library on one background thread as soon as the player
// starts, then runs the client core's HEVC hardware probe once, so that all
// of it is loaded and initialised before the first video frame needs it.
//
// Libraries are loaded with dlopen and never closed (they stay for the life
// of the process); one that cannot be loaded is skipped silently, and so is
// a failing probe (video_decoder_hw_support). The preload never fails and
// never reports.
//
// Threads: preLoadLibrary from any thread (an atomic flag starts at most one
// thread per process); waitPreLoadLibrary from the thread that ends the
// process.

#include <string>
#include <vector>

// Starts the preload thread once per process; returns at once.
void preLoadLibrary();

// Waits until the preload thread, if one was started, has ended. The player
// calls it on its way out, so the thread never runs while the process
// destroys its statics; nothing else waits for it.
void waitPreLoadLibrary();

namespace preload {

// The libraries of the preload, in loading order: the OpenGL stack the
// renderer draws with (in place of Direct3D, DXGI, DXVA2 and the desktop
// composition library of the original platform) and the codec stand-in
// "ffdxva2" that the client core loads by name.
const std::vector<std::string>& libraryNames();

// Loads each library in order (RTLD_NOW, never closed); the number loaded.
int loadLibraries(const std::vector<std::string>& names);

}  // namespace preload
