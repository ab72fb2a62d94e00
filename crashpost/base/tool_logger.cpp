/*
 * Collects log records in memory and appends them to a file in blocks, while a command thread lets
 * other processes read or change the level, buffering and viewer. Log() formats a line for the
 * logger made by instance(); log() encodes it, offers it to the viewer, buffers it and flushes
 * when a limit is reached. Level, buffering and the viewer flag are atomics shared with the
 * command thread; m_lock guards the buffer and m_viewerLock the viewer's title. close() must stop
 * the command thread before closing the descriptors it polls.
 */
#include "crashpost/base/tool_logger.h"

#include "crashpost/base/command_line_utils.h"
#include "crashpost/base/tlg_format.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace crashpost {
namespace {

uint64_t clockMs(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Text made only of blanks becomes "". For "  a b\n" the bounds are 2 and 4, so 3 characters are
// kept: "a b".
std::string trimmedBlanks(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Milliseconds since boot at which this process started (its start time in
// /proc/self/stat, in clock ticks); the current tick when unknown.
uint32_t processStartTick() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks; fields count from after it.
    size_t close = stat.rfind(')');
    // The search is for the last ')', since the name may contain that character itself.
    if (close == std::string::npos) return tickCountMs();
    const char* at = stat.c_str() + close + 1;
    // Field 3 follows the name; the start time is field 22.
    for (int field = 3; field < 22 && *at != '\0'; ++field) {
        while (*at == ' ') ++at;
        while (*at != ' ' && *at != '\0') ++at;
    }
    // The loop stops at the blank before field 22, which strtoull skips. A start of 12345 ticks at
    // 100 per second gives 123450 ms.
    unsigned long long ticks = strtoull(at, nullptr, 10);
    long perSecond = sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return tickCountMs();
    return static_cast<uint32_t>(ticks * 1000 / static_cast<unsigned long long>(perSecond));
}

// Creates the parents of `file`, not its last component. The search starts at index 1 so that the
// root's slash does not yield an empty folder name: "/a/b/c.tlg" makes "/a" and then "/a/b".
// Folders that exist keep their mode.
bool makeFolders(const std::string& file) {
    size_t slash = 0;
    while ((slash = file.find('/', slash + 1)) != std::string::npos) {
        std::string folder = file.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Up to three attempts, 40 ms apart; a file that is not there is gone.
void removeWithRetries(const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

// Runs from oldest to newest, as moving the log first would overwrite the ".1" that still has to
// become ".2". A file of exactly 5242880 bytes stays; one byte more rotates it. Only the
// constructor calls this, so a file can grow past the limit during a run.
void rotate(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size <= kToolLogRotateBytes && size < (uint64_t{1} << 32)) return;
    removeWithRetries(path + ".2");
    rename((path + ".1").c_str(), (path + ".2").c_str());
    rename(path.c_str(), (path + ".1").c_str());
    // After a successful rename there is nothing left to unlink. If the rename failed, this
    // removes the large file and the log starts empty.
    unlink(path.c_str());
}

// Arguments in this file end in a zero byte each, so empty ones are kept and the positions match
// argv. When it cannot be read the list is empty and the constructor stays with its defaults.
std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

std::string programBaseName() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    // readlink does not terminate the path, so its length has to come from `n`. The cut at the
    // last dot turns "tool.bin" into "tool" and ".tool" into "", for which toolLogPath() uses
    // "log".
    std::string name(path, static_cast<size_t>(n));
    name = name.substr(name.rfind('/') + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool hostSwitchedLoggingOff() {
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) return false;
    // Only the symbol's presence counts; its value is not read. The null name above opens the
    // program itself with its loaded libraries.
    bool off = dlsym(self, "NoVQLog") != nullptr;
    dlclose(self);
    return off;
}

// Set by instance() because an atexit handler takes no argument. It stays null for loggers made
// directly, which close through their destructor.
CToolLogger* g_instance = nullptr;

void closeAtExit() {
    if (g_instance != nullptr) g_instance->close();
}

}  // namespace

// Wraps to 0 after 2^32 ms, about 49.7 days. CLOCK_BOOTTIME also counts suspended time, so ticks
// keep pace with real time since boot.
uint32_t tickCountMs() { return static_cast<uint32_t>(clockMs(CLOCK_BOOTTIME)); }

std::string toolLogCommandWindowTitle(uint32_t processId) {
    return std::string(kToolLogCommandWindowTitle) + ":" + std::to_string(processId);
}

namespace {

// Needs at least 4 bytes; runCommand checks the size first. The cast to uint8_t stops a byte such
// as 0x80 from being sign-extended over the higher ones.
uint32_t readU32(const std::string& bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    return value;
}

std::string u32Bytes(uint32_t value) {
    std::string bytes(4, '\0');
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

}  // namespace

// Later arguments override earlier ones, and values that fail to parse change nothing. The command
// thread starts before m_disabled is set, so commands must not depend on that field; a disabled
// logger still has its command window. The path's folders are also made when logging is disabled.
CToolLogger::CToolLogger(const ToolLoggerOptions& options) : m_path(options.logPath) {
    for (size_t i = 1; i < options.args.size(); ++i) {
        const std::string& arg = options.args[i];
        unsigned value = 0;
        if (arg.size() == 2 && arg[0] == '/' && arg[1] >= '0' && arg[1] <= '9') {
            m_level = arg[1] - '0';
        } else if (arg.compare(0, 10, "/loglevel:") == 0) {
            if (parseUnsignedText(arg.c_str() + 10, value) && value <= INT_MAX)
                m_level = static_cast<int>(value);
        } else if (arg.compare(0, 8, "/logbuf:") == 0) {
            if (parseUnsignedText(arg.c_str() + 8, value)) {
                // Unsigned wrap is intended: "/logbuf:0" gives a threshold of 8, while 4294967288
                // wraps to 0 and 4294967289 to 1, and both of these turn buffering off. A later,
                // larger value does not turn it on again.
                m_threshold = value + 8u;
                if (m_threshold <= 1) m_buffering = false;
            }
        }
    }
    m_processId = static_cast<uint32_t>(getpid());
    const uint32_t tick = tickCountMs();
    timespec raw;
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    const uint64_t counter =
        static_cast<uint64_t>(raw.tv_sec) * 1000000000u + static_cast<uint64_t>(raw.tv_nsec);
    uint32_t id = tick ^ m_processId ^ static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32);
    const auto now = static_cast<uint32_t>(time(nullptr));
    // Equal values would XOR to 0, so 1 takes their place and a run id is never 0.
    m_runId = id == now ? 1 : id ^ now;
    m_processStartTickMs = processStartTick();
    openCommandWindow();

    m_disabled = options.disabled || m_path.empty();
    if (!m_path.empty()) makeFolders(m_path);
    if (m_disabled) return;
    // Rotation comes before the first log() call, so the window failure below goes to the fresh
    // file.
    rotate(m_path);
    if (!m_commandWindowFailure.empty())
        log("CToolLogger",
            "no command window " + toolLogCommandWindowTitle(m_processId) + ": " + m_commandWindowFailure);
}

// close() joins the command thread; destroying a std::thread that is still joinable would end the
// process.
CToolLogger::~CToolLogger() { close(); }

void CToolLogger::openCommandWindow() {
    // The name is the process's: taken means another logger of this process has it.
    const std::string title = toolLogCommandWindowTitle(m_processId);
    // Non-blocking, so that the write in close() cannot hang. It is created before the window
    // because the thread needs both descriptors.
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0 || !m_commandWindow.open(title)) {
        // Said once the log is open: a folder another user made first, or a
        // link in its place, would otherwise leave the tool without its
        // command window and nobody the wiser.
        // Another logger of this process holding the name is no fault.
        if (m_stopFd < 0)
            m_commandWindowFailure = std::string("no stop event: ") + std::strerror(errno);
        else if (!m_commandWindow.nameTaken())
            m_commandWindowFailure = m_commandWindow.failure();
        m_commandWindowWanted = false;
        if (m_stopFd >= 0) ::close(m_stopFd);
        m_stopFd = -1;
        return;
    }
    m_commandTitle = title;
    // Started last, when the title and both descriptors are in place. Members declared after the
    // thread are ready too, as this runs from the constructor's body.
    m_commandThread = std::thread([this] { serveCommands(); });
}

void CToolLogger::serveCommands() {
    MORVA_DCHECK_RUN_ON(m_commandServer);
    pollfd fds[2] = {{m_commandWindow.descriptor(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is looked at before the messages, so commands still waiting at that moment are
        // not run. Messages left over after a full turn make the next poll return at once.
        if (fds[1].revents != 0) return;
        // A few commands per turn, so that no stream of them keeps the stop
        // from being seen.
        for (int i = 0; i < kToolLogCommandsPerTurn; ++i) {
            morva::platform::CopyDataMessage message;
            const auto result = m_commandWindow.receive(message);
            if (result == morva::platform::CopyDataReceiver::Result::kNone) break;
            if (result == morva::platform::CopyDataReceiver::Result::kMessage) runCommand(message);
        }
    }
}

namespace {

// A command window reads every message as a command: an answer or a record
// sent to one would be run as a command of its own, and answered again.
bool isCommandWindow(const std::string& title) {
    const std::string prefix = std::string(kToolLogCommandWindowTitle) + ":";
    return title.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void CToolLogger::runCommand(const morva::platform::CopyDataMessage& message) {
    MORVA_DCHECK_RUN_ON(m_commandServer);
    const std::string& argument = message.bytes;
    // For the three "get" commands the payload is the title of the window to answer, and the
    // answer repeats the command's number.
    auto answer = [&](const std::string& bytes) {
        if (isCommandWindow(argument)) return;
        morva::platform::sendCopyData(argument, message.dwData, bytes.data(), bytes.size());
    };
    switch (message.dwData) {
        case kToolLogSetViewer: {
            if (isCommandWindow(argument)) break;
            std::lock_guard<std::mutex> guard(m_viewerLock);
            m_viewer = argument;
            // Changed together with m_viewer under the lock, so copyToViewer() can skip the lock
            // when no viewer is set.
            m_hasViewer = !m_viewer.empty();
            break;
        }
        case kToolLogGetViewer:
            answer(viewerWindow());
            break;
        case kToolLogSetLevel:
            // A destroyed logger stays destroyed.
            if (argument.size() == 4 && m_level.load() != kToolLogDestroyedLevel)
                m_level = static_cast<int32_t>(readU32(argument));
            break;
        case kToolLogGetLevel:
            answer(u32Bytes(static_cast<uint32_t>(m_level.load())));
            break;
        case kToolLogSetBuffering:
            // Turning buffering off does not write by itself; records already held go out with the
            // next log() or flush().
            if (argument.size() == 4) m_buffering = readU32(argument) != 0;
            break;
        case kToolLogGetBuffering:
            answer(u32Bytes(m_buffering.load() ? 1 : 0));
            break;
        default:
            break;
    }
}

std::string CToolLogger::viewerWindow() const {
    std::lock_guard<std::mutex> guard(m_viewerLock);
    return m_viewer;
}

void CToolLogger::copyToViewer(const std::string& record) {
    if (!m_hasViewer.load()) return;
    // Works on a copy so that m_viewerLock is not held during the send; runCommand() needs that
    // lock to change the viewer. Results other than kNoWindow leave the viewer set.
    const std::string viewer = viewerWindow();
    if (viewer.empty()) return;
    if (morva::platform::sendCopyData(viewer, kToolLogViewerRecord, record.data(), record.size()) ==
        morva::platform::CopyDataSend::kNoWindow) {
        std::lock_guard<std::mutex> guard(m_viewerLock);
        // Unless another viewer was set meanwhile.
        if (m_viewer == viewer) {
            m_viewer.clear();
            m_hasViewer = false;
        }
    }
}

// Can be called again: the thread is then no longer joinable, the descriptor is -1 and the buffer
// is empty. The order matters, because the thread polls both the window and m_stopFd and must be
// joined before either is closed. m_closeLock is taken before m_lock; keep that order.
void CToolLogger::close() {
    std::lock_guard<std::mutex> closing(m_closeLock);
    if (m_commandThread.joinable()) {
        const uint64_t one = 1;
        if (write(m_stopFd, &one, sizeof(one)) != sizeof(one)) {
            // An eventfd takes a write unless its count is full; the thread is stopping anyway.
        }
        m_commandThread.join();
    }
    m_commandWindow.close();
    if (m_stopFd >= 0) ::close(m_stopFd);
    m_stopFd = -1;
    std::lock_guard<std::mutex> guard(m_lock);
    flushLocked();
    // Set under m_lock after the last flush. log() checks the level again under the same lock, so
    // no record enters the buffer afterwards; those the file refused are dropped here.
    m_level = kToolLogDestroyedLevel;
    m_records.clear();
    m_bufferedBytes = 0;
}

void CToolLogger::log(const std::string& tag, const std::string& message) {
    const int level = m_level.load();
    // With the entry level at 2, "/1" silences the logger and "/2" or higher lets records through.
    if (m_disabled || level < 0 || level < kToolLogEntryLevel) return;
    TlgRecord record;
    record.level = kToolLogEntryLevel;
    record.processId = m_processId;
    record.threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    record.tickCountMs = tickCountMs();
    record.timeSeconds = static_cast<int64_t>(time(nullptr));
    record.runId = m_runId;
    record.processStartTickMs = m_processStartTickMs;
    record.sourceFile = "file";
    record.function = "func";
    record.tag = trimmedBlanks(tag);
    record.message = trimmedBlanks(message);
    std::string bytes = encodeTlgRecord(record);
    // Sent before m_lock is taken, so a send does not hold up threads that only need the buffer.
    // With several threads the viewer may therefore see another order than the file.
    copyToViewer(bytes);

    std::lock_guard<std::mutex> guard(m_lock);
    if (m_level.load() < 0) return;  // closed meanwhile
    m_bufferedBytes += bytes.size();
    m_records.push_back(std::move(bytes));
    // After a failed flush the count stays at or above the threshold, so each following record
    // tries the file again.
    if (!m_buffering.load() || (m_flushOnThreshold && m_records.size() >= m_threshold) ||
        m_bufferedBytes >= kToolLogMaxBufferedBytes) {
        flushLocked();
    }
}

void CToolLogger::flush() {
    std::lock_guard<std::mutex> guard(m_lock);
    flushLocked();
}

bool CToolLogger::writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Callers hold m_lock. When the file cannot be opened, the three waits of 30 ms between attempts
// also delay other threads that log.
void CToolLogger::flushLocked() {
    if (m_disabled || m_records.empty()) return;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) break;
        struct stat info;
        // errno is tested before stat() is called, since that call may overwrite it.
        if (attempt == 0 && errno == EACCES && stat(m_path.c_str(), &info) == 0 &&
            (info.st_mode & S_IWUSR) == 0) {
            // A read-only file: writable again, and one more try at once.
            chmod(m_path.c_str(), (info.st_mode & 07777) | S_IWUSR);
            fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            break;
        }
        if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (fd < 0) {
        // Kept for the next flush, but never without bound.
        while (m_bufferedBytes > kToolLogMaxBufferedBytes && !m_records.empty()) {
            m_bufferedBytes -= m_records.front().size();
            m_records.erase(m_records.begin());
        }
        return;
    }
    // Records written so far; a failed write keeps every record from the
    // block in flight on, for the next flush.
    size_t committed = 0;
    size_t pending = 0;  // records gathered in `block`
    std::string block;
    block.reserve(kToolLogBlockBytes);
    bool ok = true;
    for (size_t i = 0; i < m_records.size() && ok; ++i) {
        const std::string& record = m_records[i];
        // A block is written before a record would overflow it, so records are not split between
        // blocks. Three records of 40000 bytes: the first two make 80000, the third would reach
        // 120000 and exceed 102400, so two are written and committed, and the third waits for the
        // write after the loop.
        if (!block.empty() && block.size() + record.size() > kToolLogBlockBytes) {
            ok = writeAll(fd, block);
            if (ok) committed += pending;
            block.clear();
            pending = 0;
        }
        if (!ok) break;
        if (record.size() > kToolLogBlockBytes) {
            ok = writeAll(fd, record);
            if (ok) ++committed;
        } else {
            block += record;
            ++pending;
        }
    }
    if (ok && !block.empty() && writeAll(fd, block)) committed += pending;
    ::close(fd);
    // The sizes come from the records themselves, so the count must be lowered before they are
    // erased.
    for (size_t i = 0; i < committed; ++i) m_bufferedBytes -= m_records[i].size();
    m_records.erase(m_records.begin(), m_records.begin() + static_cast<std::ptrdiff_t>(committed));
}

// The static is initialised once even when threads race for it. The constructor must not call
// Log(), which would come back here while `logger` is still being initialised; it uses the member
// log() instead.
CToolLogger& CToolLogger::instance() {
    static CToolLogger* logger = [] {
        ToolLoggerOptions options;
        options.args = ownArguments();
        options.logPath = toolLogPath();
        options.disabled = hostSwitchedLoggingOff();
        g_instance = new CToolLogger(options);  // never freed: records may come from any exit path
        atexit(closeAtExit);
        return g_instance;
    }();
    return *logger;
}

// Only absolute paths count: a relative XDG_CONFIG_HOME falls back to HOME, and without an
// absolute HOME the result is "". toolLogPath() passes that on, and the constructor then disables
// the logger.
std::string toolLogFolder() {
    std::string config;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = getenv("HOME");
        if (home == nullptr || home[0] != '/') return std::string();
        config = std::string(home) + "/.config";
    }
    return config + "/Norvane/Logs";
}

std::string toolLogPath() {
    std::string folder = toolLogFolder();
    if (folder.empty()) return std::string();
    std::string base = programBaseName();
    return folder + "/" + (base.empty() ? std::string("log") : base) + ".tlg";
}

void Log(const char* tag, const char* format, ...) {
    CToolLogger& logger = CToolLogger::instance();
    // Checked before formatting, so a silenced logger costs no vsnprintf call.
    if (logger.disabled() || logger.level() < kToolLogEntryLevel) return;
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up `args`, so a second pass for long messages needs its own copy.
    va_copy(again, args);
    int length = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string message;
    // The returned length leaves out the terminator: 1023 characters fit in `small`, 1024 need the
    // larger buffer. A negative length, meaning a formatting error, leaves the message empty and
    // the record is still logged.
    if (length >= 0 && static_cast<size_t>(length) < sizeof(small)) {
        message.assign(small, static_cast<size_t>(length));
    } else if (length > 0) {
        // Records hold at most kTlgMaxMessageUnits; no point formatting more.
        size_t bytes = std::min<size_t>(static_cast<size_t>(length), 4 * kTlgMaxMessageUnits) + 1;
        std::vector<char> big(bytes);
        vsnprintf(big.data(), big.size(), format, again);
        message.assign(big.data());
    }
    va_end(again);
    logger.log(tag != nullptr ? tag : "", message);
}

}  // namespace crashpost
