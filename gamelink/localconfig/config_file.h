#pragma once

// The file under one game's settings: "<folder>config.dat", replaced whole
// on every write (a temporary file beside it, flushed to the device, then
// renamed over it), so a process that dies at any point leaves either the
// old text or the new one, never a mix.
//
// One writer per game at a time: open() takes an exclusive lock on
// "<folder>config.dat.lock" for as long as the object lives. A second
// process (or a second object) for the same game fails to open and must
// work without the file.
//
// Errors are errno values. Threads: one thread at a time (the owner's lock).

#include <string>

namespace cg {
namespace client {
namespace config {

class ConfigFile {
public:
    // The largest text read; a longer file is cut there.
    static constexpr size_t kMaxBytes = 524288;

    enum class Stage { kNone, kOpen, kRead, kWrite, kFlush, kReplace };

    // folder ends in "/".
    explicit ConfigFile(std::string folder);
    ~ConfigFile();
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    const std::string& path() const { return m_path; }
    bool isOpen() const { return m_lockFd >= 0; }

    // Takes the game's lock; false with error when the folder is missing or
    // unwritable, or another holder has it (EWOULDBLOCK). True when open.
    bool open(int& error);
    void close();

    bool exists() const;
    // The file's text (at most kMaxBytes); "" for a missing file.
    bool read(std::string& text, int& error) const;
    // Replaces the file by text; on failure the stage that failed and its
    // error, and the file as it was.
    bool write(const std::string& text, Stage& failed, int& error);
    // Renames the file to "<path>.bad" (replacing an older one) so a fresh
    // file can take its place without losing what was there.
    bool keepAside(int& error);

private:
    std::string m_folder;
    std::string m_path;
    int m_lockFd = -1;
};

}  // namespace config
}  // namespace client
}  // namespace cg
