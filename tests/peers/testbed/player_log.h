#pragma once

// The player's log as the runner reads it while the player writes it: the
// files of its log folder, taken line by line as they grow, each line split
// into its stamp, level, function and message.
//
// A line looks like
//   [morva][2024-05-01 12:00:00.123][info]    [ui_state_manager.cpp:60][CUIStateManager::onStateChange] text
// (the level padded with spaces; notices of the log module itself, written
// without a header or line end, may stand in front of it)
// and ends with "\r\n"; a line still being written (no "\n" yet) waits for
// the next read.
//
// Bounds: at most kMaxRead bytes are taken per read, and a line longer than
// kMaxLine is cut there.
//
// Threads: one thread uses the object.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testbed {

struct PlayerLogLine {
    int64_t wallMs = 0;  // the stamp, ms since 1970 (local time as written)
    std::string level;
    std::string function;
    std::string message;
    std::string file;  // the log file's name; each start of the player opens its own
};

// One line without its line end; false when it is not a log line.
bool parsePlayerLogLine(const std::string& text, PlayerLogLine& out);

class PlayerLog {
public:
    static constexpr size_t kMaxRead = 1 << 20;
    static constexpr size_t kMaxLine = 16 * 1024;

    explicit PlayerLog(std::string folder) : m_folder(std::move(folder)) {}

    // The complete lines written since the last call, in file order.
    std::vector<PlayerLogLine> readNew();
    // Texts that must never be written (empty ones are ignored); every line
    // read from now on is searched for them, parsed or not.
    void watchFor(std::vector<std::string> texts) { m_secrets = std::move(texts); }
    // Lines read that held one of them.
    size_t leaks() const { return m_leaks; }

private:
    void take(const std::string& line, const std::string& file, std::vector<PlayerLogLine>& out);

    std::string m_folder;
    std::map<std::string, uint64_t> m_offsets;     // file name -> bytes taken
    std::map<std::string, std::string> m_partial;  // file name -> unfinished line
    std::vector<std::string> m_secrets;
    size_t m_leaks = 0;
};

}  // namespace testbed
