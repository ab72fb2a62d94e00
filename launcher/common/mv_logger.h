#pragma once

// The launcher suite's logger. A temporary MVLogger made with a level
// collects one record and writes it when it is destroyed:
//
//     MVLogger(MVLogLevel::Info).Stream() << "config loaded successfully";
//
// writes the record text "|INFO |config loaded successfully". Records go to
// "<folder>/<program file name>-<N>.log" once InitializeLogger has named the
// folder; records made before that are dropped. There is no level filter.
//
// A line of the file is the local date and time ("%Y-%m-%d %H:%M:%S.%f",
// microseconds), "<", the process id, ":", the kernel's id of the logging
// thread (each "0x" and eight lower-case hex digits), ">", the record text
// and a line feed. Each run appends to file 0; past the rotation size the
// next record opens file 1, then 2 and so on (the counter restarts at 0 in
// every run). Every record is flushed to the file before the logging call
// returns, so the records before a crash are on disk. When a file is opened,
// the program's log files in the folder beyond the newest kMaxLogFiles (by
// modification time, the open file always kept) are deleted.
//
// Threads: any thread may log; records of different threads are written
// whole, one after another. Writing is synchronous on the caller's thread.
// InitializeLogger runs once, on the main thread, before other threads log.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

// Chooses only the tag at the start of a record; a value outside 0..5
// writes none.
enum class MVLogLevel : int32_t {
    Trace = 0,    // "|TRACE|"
    Debug = 1,    // "|DEBUG|"
    Info = 2,     // "|INFO |"
    Warning = 3,  // "|WARN |"
    Error = 4,    // "|ERROR|"
    Fatal = 5,    // "|FATAL|"
};

// The text of one record under construction. Every insertion of the standard
// output stream works on it and chains as MVLogStream&; its own insertions:
// bool as "true"/"false", paths and wide texts as UTF-8, a null char or
// wchar_t pointer as nothing, a level as its tag.
class MVCOMMON_API MVLogStream : public std::ostringstream {
public:
    MVLogStream();
    MVLogStream(MVLogStream&& other);
    MVLogStream& operator=(MVLogStream&& other);
    MVLogStream(const MVLogStream&) = delete;
    MVLogStream& operator=(const MVLogStream&) = delete;

    MVLogStream& operator<<(bool value);
    MVLogStream& operator<<(const std::filesystem::path& path);
    MVLogStream& operator<<(const char* text);
    MVLogStream& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    MVLogStream& operator<<(wchar_t unit);
    MVLogStream& operator<<(const std::wstring& text);
    MVLogStream& operator<<(const wchar_t* text);
    MVLogStream& operator<<(wchar_t* text) { return *this << static_cast<const wchar_t*>(text); }
    MVLogStream& operator<<(MVLogLevel level);
    MVLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        manipulator(*this);
        return *this;
    }
    MVLogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        manipulator(*this);
        return *this;
    }
    // Everything else the standard stream inserts (numbers, characters,
    // std::string, pointers, std::setw, ...).
    template <typename T>
    MVLogStream& operator<<(const T& value) {
        static_cast<std::ostream&>(*this) << value;
        return *this;
    }

    // Writes exactly `length` bytes from `data`.
    MVLogStream& Append(const char* data, unsigned length);
    std::string ToString() const;
    // Bytes written so far.
    unsigned Length() const;
    // Empties the text; the stream stays usable.
    void Reset();
};

class MVCOMMON_API MVLogger {
public:
    // No tag: the record is the message alone.
    MVLogger();
    explicit MVLogger(MVLogLevel level);
    // The tag, the base name of `file` (after the last "/" or "\"), "(line)|",
    // `function` when not null, and "|": "|INFO |loader.src(42)|load|".
    MVLogger(const char* file, int line, const char* function, MVLogLevel level);
    // Writes the record (when a log file is set up).
    ~MVLogger();
    MVLogger(const MVLogger&) = delete;
    MVLogger& operator=(const MVLogger&) = delete;

    MVLogStream& Stream() { return m_stream; }
    template <typename T>
    MVLogStream& operator<<(const T& value) {
        return m_stream << value;
    }

private:
    MVLogStream m_stream;
    MVLogLevel m_level;
};

// Size past which the next record opens the next file, in bytes (10 MiB).
constexpr uint64_t kLogRotationSizeBytes = 10ull * 1024 * 1024;
// Log files of the program kept in the folder, the open one included.
constexpr int kMaxLogFiles = 10;

// Sets up the one log file sink in `folder` (which must exist), then writes
// four empty records and the start banner
// "********************* Application Started *********************".
// `rotationSizeBytes` is kLogRotationSizeBytes for the program; tests pass a
// small one.
MVCOMMON_API void InitializeLogger(const std::filesystem::path& folder,
                                   uint64_t rotationSizeBytes = kLogRotationSizeBytes);

}  // namespace Common
}  // namespace MORVA
