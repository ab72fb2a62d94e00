#pragma once

// The result picture of an automated run: the game window's compared frames
// as one animated GIF (8-bit grey, one frame a second), the file the agent
// uploads as "<process id>.gif".

#include <QImage>

#include <deque>
#include <string>

// Writes the frames (any format; each is converted to grey) to `path`,
// replacing the file. False when there is no frame, a frame is larger than
// 65535 pixels on a side, or the file cannot be written.
bool writeResultGif(const std::string& path, const std::deque<QImage>& frames);
