#pragma once

// What the fake crash report tool found, as it wrote it: one "key=value"
// line per fact into the file named by $MORVA_FAKE_CRASH_TOOL_OUT (written
// to a temporary name and renamed, so a reader never sees half of it).
//
// Among the facts: "descriptors", the descriptors above 2 it was started
// with, "<number>:<target>" joined by commas.
//
// The tool's environment:
//   MORVA_FAKE_CRASH_TOOL_OUT      the output file (required)
//   MORVA_FAKE_CRASH_TOOL_HANDOFF  "1": set the hand-off event before ending
//   MORVA_FAKE_CRASH_TOOL_MARKER   a path whose existence it reports as "marker"
//   DISPLAY                        when set, the X pointer acceleration as
//                                  "accel" = "<numerator>/<denominator>/<threshold>"

#include <map>
#include <string>

namespace morva::tests::crash_tool {

constexpr char kOutputVariable[] = "MORVA_FAKE_CRASH_TOOL_OUT";
constexpr char kHandOffVariable[] = "MORVA_FAKE_CRASH_TOOL_HANDOFF";
constexpr char kMarkerVariable[] = "MORVA_FAKE_CRASH_TOOL_MARKER";

// Empty when the file is missing (the tool never ran, or never finished).
std::map<std::string, std::string> readToolOutput(const std::string& path);

}  // namespace morva::tests::crash_tool
