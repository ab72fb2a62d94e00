/*
 * Writes the launcher's log lines to rotating text files through Boost.Log. An MVLogger gathers
 * one entry in its MVLogStream and hands it to the shared source() logger when it is destroyed;
 * the file sink then lets formatRecord put the time and ids in front. InitializeLogger installs
 * that sink, replacing an earlier one, and registers the attributes formatRecord looks up, so
 * names and value types must agree on both sides. Whenever the sink opens a file, its open handler
 * prunes the program's older logs.
 */
#include "launcher/common/mv_logger.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/common/mv_file_system.h"
#include "launcher/common/mv_string_converter.h"

namespace MORVA {
namespace Common {
namespace {

namespace fs = std::filesystem;
namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace attrs = boost::log::attributes;
namespace keywords = boost::log::keywords;

using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

// The names are padded to five characters so that the text after the tag lines up. A value outside
// the enumeration gives an empty tag.
const char* tagOf(MVLogLevel level) {
    switch (level) {
        case MVLogLevel::Trace:
            return "|TRACE|";
        case MVLogLevel::Debug:
            return "|DEBUG|";
        case MVLogLevel::Info:
            return "|INFO |";
        case MVLogLevel::Warning:
            return "|WARN |";
        case MVLogLevel::Error:
            return "|ERROR|";
        case MVLogLevel::Fatal:
            return "|FATAL|";
    }
    return "";
}

// A process or thread id as the file shows it: "0x" and eight hex digits.
struct HexId {
    // formatRecord extracts the ids by this exact type; an attribute that produced a bare integer
    // would leave its field blank.
    uint32_t value = 0;
};

std::ostream& operator<<(std::ostream& out, HexId id) {
    char text[16];
    // Formatting into a buffer leaves the stream's own base and fill untouched. An id of 1234
    // comes out as 0x000004d2.
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(id.value));
    return out << text;
}

// Takes nothing: without any sink the logging library writes records to
// the console, and records made before InitializeLogger go nowhere.
class DropBackend : public sinks::basic_sink_backend<sinks::concurrent_feeding> {
public:
    void consume(const logging::record_view&) {}
};

// The one logging source of the process. The locking kind, so that sharing
// it between threads needs no argument about what open_record reads.
boost::log::sources::logger_mt& source() {
    // The static's initialiser runs once, even with several threads logging first, so the drop
    // sink is added a single time and before any record is opened.
    static boost::log::sources::logger_mt logger = [] {
        auto drop = boost::make_shared<sinks::unlocked_sink<DropBackend>>();
        // Refusing every record here means that, with no other sink, open_record returns an empty
        // record and ~MVLogger skips the rest.
        drop->set_filter([](const logging::attribute_value_set&) { return false; });
        logging::core::get()->add_sink(drop);
        return boost::log::sources::logger_mt();
    }();
    return logger;
}

// Remembers the file sink in use so that a repeated InitializeLogger can take it out of the core;
// null before the first call.
boost::shared_ptr<FileSink>& installedSink() {
    static boost::shared_ptr<FileSink> sink;
    return sink;
}

void formatRecord(const logging::record_view& record, logging::formatting_ostream& out) {
    if (auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", record)) {
        const boost::posix_time::ptime& t = *stamp;
        // Special values such as not-a-date-time have no calendar fields to print.
        if (!t.is_special()) {
            const auto date = t.date().year_month_day();
            // The fraction counts clock ticks. At a billion ticks per second, 1500000 ticks give
            // 1500000 * 1000000 / 1000000000 = 1500, printed as .001500.
            const auto time = t.time_of_day();
            // Microseconds whatever the clock's resolution.
            const long long micros =
                time.fractional_seconds() * 1000000LL / boost::posix_time::time_duration::ticks_per_second();
            char text[48];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld",
                          static_cast<int>(date.year), static_cast<int>(date.month),
                          static_cast<int>(date.day), static_cast<int>(time.hours()),
                          static_cast<int>(time.minutes()), static_cast<int>(time.seconds()), micros);
            out << text;
        }
    }
    // The brackets and colon are written even if an id is absent, so the line keeps its shape.
    out << '<';
    if (auto pid = logging::extract<HexId>("ProcessID", record)) out << *pid;
    out << ':';
    if (auto tid = logging::extract<HexId>("ThreadID", record)) out << *tid;
    out << '>';
    if (auto message = logging::extract<std::string>("Message", record)) out << *message;
}

// "<program>-<digits>.log"
bool isLogOf(const std::string& name, const std::string& program) {
    const std::string prefix = program + "-";
    const std::string suffix = ".log";
    // Demands at least one character between prefix and suffix: for program "app", "app-.log" has
    // 8 characters, equal to 4 + 4, and is refused. It also keeps the offsets below within the
    // name.
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    // Digits only, so that pruning for "app" passes over "app-x-1.log", which belongs to a program
    // called "app-x".
    for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Deletes the program's log files beyond the newest kMaxLogFiles, keeping
// `current` (just opened for appending, so its time may be old) whatever its
// time says. Old logs were never removed before and filled the disk.
void pruneLogFiles(const fs::path& folder, const std::string& program, const fs::path& current) {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> others;
    // The error_code forms do not throw on a failed listing; the loop just ends, and the files
    // found so far are still pruned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!isLogOf(path.filename().string(), program)) continue;
        if (path.filename() == current.filename()) continue;
        // Separate from ec, which the loop condition tests: one file without a readable time is
        // skipped and does not end the scan.
        std::error_code timeError;
        const fs::file_time_type time = fs::last_write_time(path, timeError);
        if (timeError) continue;
        others.emplace_back(time, path);
    }
    std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The current file takes one of the kMaxLogFiles places. With a limit of 10, the nine newest
    // others at indexes 0 to 8 stay and removal starts at index 9.
    for (size_t i = kMaxLogFiles - 1; i < others.size(); ++i) {
        std::error_code removeError;
        fs::remove(others[i].second, removeError);
    }
}

}  // namespace

MVLogStream::MVLogStream() : std::ostringstream(std::ios_base::out) {}
MVLogStream::MVLogStream(MVLogStream&& other) : std::ostringstream(std::move(other)) {}
MVLogStream& MVLogStream::operator=(MVLogStream&& other) {
    std::ostringstream::operator=(std::move(other));
    return *this;
}

// Like its siblings it returns MVLogStream, not std::ostream, so the next item in a chain still
// finds these overloads.
MVLogStream& MVLogStream::operator<<(bool value) {
    static_cast<std::ostream&>(*this) << (value ? "true" : "false");
    return *this;
}

MVLogStream& MVLogStream::operator<<(const std::filesystem::path& path) {
    // The standard inserter for paths would add quotes; the string form does not.
    static_cast<std::ostream&>(*this) << path.string();
    return *this;
}

MVLogStream& MVLogStream::operator<<(const char* text) {
    // The cast selects the standard inserter; a plain *this would pick this overload again without
    // end. A null pointer writes nothing, as the standard inserter does not allow one.
    if (text) static_cast<std::ostream&>(*this) << text;
    return *this;
}

MVLogStream& MVLogStream::operator<<(wchar_t unit) { return *this << std::wstring(1, unit); }

MVLogStream& MVLogStream::operator<<(const std::wstring& text) {
    // The stream holds narrow text, so the wide overloads all end here and are stored as UTF-8.
    static_cast<std::ostream&>(*this) << MVStringConverter::Utf16ToUtf8(text);
    return *this;
}

MVLogStream& MVLogStream::operator<<(const wchar_t* text) {
    if (text) *this << std::wstring(text);
    return *this;
}

MVLogStream& MVLogStream::operator<<(MVLogLevel level) {
    static_cast<std::ostream&>(*this) << tagOf(level);
    return *this;
}

MVLogStream& MVLogStream::Append(const char* data, unsigned length) {
    // write copies exactly length bytes, so data needs no terminator and may contain zeros.
    if (data && length) write(data, static_cast<std::streamsize>(length));
    return *this;
}

std::string MVLogStream::ToString() const { return str(); }

unsigned MVLogStream::Length() const {
    // tellp is not const; the text so far is what was written.
    return static_cast<unsigned>(str().size());
}

void MVLogStream::Reset() {
    str(std::string());
    // Replacing the text does not reset error flags, and a stream left in a failed state would
    // ignore later writes.
    clear();
}

// Writes no level tag, so an entry made this way holds only what the caller streams in.
MVLogger::MVLogger() : m_level(MVLogLevel::Trace) {}

MVLogger::MVLogger(MVLogLevel level) : m_level(level) { m_stream << level; }

// Starts the entry with tag, bare file name, line and function: Info, "launcher/common/a.cpp", 12
// and "f" give "|INFO |a.cpp(12)|f|". Both slash kinds count as separators, and a null file leaves
// the name out.
MVLogger::MVLogger(const char* file, int line, const char* function, MVLogLevel level) : m_level(level) {
    m_stream << level;
    if (file) {
        const char* base = file;
        for (const char* p = file; *p; ++p)
            if (*p == '/' || *p == '\\') base = p + 1;
        m_stream << base;
    }
    m_stream << '(' << line << ")|" << function << '|';
}

// The entry is sent here, once the caller has finished streaming. The whole text goes out as one
// record, and everything is caught because an exception leaving a destructor would end the
// process.
MVLogger::~MVLogger() {
    try {
        auto& logger = source();
        std::string text = m_stream.ToString();
        logging::record record = logger.open_record();
        if (record) {
            logging::record_ostream out(record);
            out << text;
            // The record stream buffers, so the text must be flushed into the record before it is
            // pushed.
            out.flush();
            logger.push_record(std::move(record));
        }
    } catch (...) {
        // A logging failure never reaches the code that logs.
    }
}

void InitializeLogger(const std::filesystem::path& folder, uint64_t rotationSizeBytes) {
    // Called for its side effect: with the drop sink in place first, the core has a sink even
    // between remove_sink and add_sink below.
    source();
    auto core = logging::core::get();
    // Errors inside the logging library, such as a failed file write, are swallowed and do not
    // reach the logging thread.
    core->set_exception_handler(logging::make_exception_suppressor());

    std::string program = MVFileSystem::GetAppFullPath().filename().string();
    if (program.empty()) program = "launcher";
    // The backend replaces %N with its file counter, which yields the digits isLogOf expects.
    const fs::path pattern = folder / (program + "-%N.log");

    // Append mode continues an existing file of the same name where truncating would lose it.
    // Flushing after each record means that little is lost if the process dies.
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = pattern.string(), keywords::rotation_size = rotationSizeBytes,
        keywords::open_mode = std::ios_base::out | std::ios_base::app, keywords::auto_flush = true);
    // Adds a line end only where the text lacks one, so a message ending in a newline leaves no
    // blank line.
    backend->set_auto_newline_mode(sinks::insert_if_missing);
    // The backend stores the handler, so capturing the shared pointer would make it own itself and
    // it would not be freed. The raw pointer is valid whenever the handler runs.
    sinks::text_file_backend* raw = backend.get();
    backend->set_open_handler([raw, folder, program](sinks::text_file_backend::stream_type&) {
        pruneLogFiles(folder, program, fs::path(raw->get_current_file_name().string()));
    });

    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(&formatRecord);
    boost::shared_ptr<FileSink>& installed = installedSink();
    // Leaving the earlier sink in would write each record through both.
    if (installed) core->remove_sink(installed);
    installed = sink;
    core->add_sink(sink);

    // Boost.Log keeps an attribute whose name is already registered, so on a repeated call the
    // counter runs on.
    core->add_global_attribute("LineID", attrs::counter<unsigned int>(1));
    core->add_global_attribute("TimeStamp", attrs::local_clock());
    // The function runs for each record, so a forked child logs its own id; the thread id below
    // likewise follows the thread that logs.
    core->add_global_attribute("ProcessID",
                               attrs::make_function([] { return HexId{static_cast<uint32_t>(::getpid())}; }));
    core->add_global_attribute("ThreadID",
                               attrs::make_function([] { return HexId{static_cast<uint32_t>(::gettid())}; }));

    // Each temporary is destroyed at once and writes a line with only time and ids, which sets
    // this start apart from earlier entries in an appended file.
    for (int i = 0; i < 4; ++i) MVLogger();
    MVLogger().Stream() << "********************* Application Started *********************";
}

}  // namespace Common
}  // namespace MORVA
