/*
 * Packs each record into one string of header and payload and passes it on by shared pointer: to
 * the write queue while enabled, to a bounded cache queue while disabled. The writer thread takes
 * strings off the write queue, appends them to the file and returns them through the free queue,
 * from which write picks its next buffer. The open flag and the write queue together decide when
 * that thread ends, so open and close change them in a fixed order.
 */
#include "gamelink/debug/debugger_dump_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "gamelink/debug/debug_services.h"
#include "gamelink/debug/private_folder.h"

namespace cg::client::debug {

namespace {

constexpr const char* kOpen = "cg::client::debug::DebuggerDumpFile::open";
constexpr const char* kClose = "cg::client::debug::DebuggerDumpFile::close";
constexpr const char* kWrite = "cg::client::debug::DebuggerDumpFile::write";

void putInt64BigEndian(char* out, int64_t value) {
    const uint64_t v = static_cast<uint64_t>(value);
    // The first shift is by 56, so the top byte comes first: 3 becomes seven zero bytes and then
    // 3.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
}

}  // namespace

DebuggerDumpFile::~DebuggerDumpFile() { close(); }

bool DebuggerDumpFile::open(const std::string& path) {
    if (path.empty()) {
        DEBUG_LOG(REPORT_LOG_INFO, kOpen, "invalid param");
        return false;
    }
    if (m_open.load()) return true;
    // Set before the thread starts, because writerLoop ends at once when the flag is down and the
    // write queue is empty.
    m_open.store(true);
    m_path = path;

    const size_t slash = path.rfind('/');
    // "/d/run/x" splits into "/d/run/" and "x"; a path without a slash leaves the folder empty and
    // is refused below.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const int dirFd = folder.empty() ? -1 : openPrivateFolder(folder);
    if (dirFd < 0) {
        DEBUG_LOG(REPORT_LOG_WARNING, kOpen, "file_mkdirs failed");
        m_open.store(false);
        m_path.clear();
        return false;
    }
    const std::string name = path.substr(slash + 1);
    const int fd = name.empty() ? -1
                                : openat(dirFd, name.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dirFd);
    m_file = fd < 0 ? nullptr : fdopen(fd, "ab");
    if (!m_file) {
        // When fdopen fails the descriptor still belongs to this method; once it succeeds, fclose
        // closes both.
        if (fd >= 0) ::close(fd);
        DEBUG_LOG(REPORT_LOG_WARNING, kOpen, "open file %s failed", path.c_str());
        m_open.store(false);
        return false;
    }
    m_writeFailed = false;
    try {
        m_writer = std::thread(&DebuggerDumpFile::writerLoop, this);
    } catch (...) {
        // Without this rollback the next open would return true with no writer running, and close
        // would try to join a thread that never started.
        std::fclose(m_file);
        m_file = nullptr;
        m_open.store(false);
        throw;
    }
    return true;
}

void DebuggerDumpFile::close() {
    if (!m_open.load()) return;
    m_open.store(false);
    m_cacheQueue.halt();
    m_writeQueue.halt();
    m_freeQueue.halt();
    try {
        m_writer.join();
    } catch (const std::system_error& e) {
        DEBUG_LOG(REPORT_LOG_ERROR, kClose, "join write thread, exception code %d, %s", e.code().value(),
                  e.what());
    } catch (...) {
        DEBUG_LOG(REPORT_LOG_ERROR, kClose, "join write thread failed with exception");
    }
    // Only after the join, since writerLoop uses m_file up to its final flush. fclose can itself
    // fail on buffered bytes, so its result counts as a write failure too.
    if (std::fclose(m_file) != 0) m_writeFailed = true;
    m_file = nullptr;
    if (m_writeFailed) DEBUG_LOG(REPORT_LOG_WARNING, kClose, "write file %s failed", m_path.c_str());
    // Halted queues refuse pushes; reset frees what they still hold (the
    // records are shared pointers) and lets them take pushes again.
    m_cacheQueue.reset();
    m_writeQueue.reset();
    m_freeQueue.reset();
    m_cacheBytes = 0;
}

bool DebuggerDumpFile::moveCacheToWriteQueue() {
    while (!m_cacheQueue.empty()) {
        Record record;
        if (!m_cacheQueue.tryPop(record) || !record) {
            DEBUG_LOG(REPORT_LOG_INFO, kWrite, "writeCacheToFile failed");
            return false;
        }
        // The size has to be taken before the move, which leaves record null.
        m_cacheBytes -= countedSize(record);
        m_writeQueue.push(std::move(record));
    }
    return true;
}

bool DebuggerDumpFile::write(uint8_t type, uint8_t subType, int64_t timeMs, int64_t length, const void* data,
                             bool enabled) {
    if (enabled && !moveCacheToWriteQueue()) return false;
    // DebuggerBase::enable passes type 0 just to have the cache moved to the write queue.
    if (type == 0) return true;
    if (length < 0 || (length > 0 && !data)) {
        DEBUG_LOG(REPORT_LOG_INFO, kWrite, "invalid param");
        return false;
    }

    Record record;
    if (!m_freeQueue.tryPop(record) || !record) record = std::make_shared<std::string>();
    record->resize(kHeaderSize + static_cast<size_t>(length));
    char* bytes = &(*record)[0];
    bytes[0] = static_cast<char>(type);
    bytes[1] = static_cast<char>(subType);
    putInt64BigEndian(bytes + 2, timeMs);
    putInt64BigEndian(bytes + 10, length);
    if (length > 0) std::memcpy(bytes + kHeaderSize, data, static_cast<size_t>(length));

    if (enabled) {
        m_writeQueue.push(std::move(record));
        return true;
    }
    // Disabled: keep the newest records within the bound.
    const size_t size = countedSize(record);
    // A payload of 1000 bytes counts as 1000 + 18 + 64 = 1082, so 3876 such records fit in 4194304
    // bytes and the next one pushes out the oldest. The empty check ends the loop for a record
    // that is over the limit by itself.
    while (!m_cacheQueue.empty() && m_cacheBytes + size > kCacheLimitBytes) {
        Record oldest;
        if (!m_cacheQueue.tryPop(oldest) || !oldest) break;
        m_cacheBytes -= countedSize(oldest);
        ++m_dropped;
    }
    m_cacheBytes += size;
    m_cacheQueue.push(std::move(record));
    return true;
}

void DebuggerDumpFile::writerLoop() {
    // Both conditions are needed: after close clears the flag, the loop goes on until the queue is
    // drained.
    while (m_open.load() || !m_writeQueue.empty()) {
        Record record = m_writeQueue.popFor(kWriterWaitMs);
        if (!record) continue;
        // A failed write only sets the flag; the loop keeps draining, so close can still join, and
        // close logs the failure.
        if (std::fwrite(record->data(), 1, record->size(), m_file) != record->size()) m_writeFailed = true;
        if (m_freeQueue.size() < kFreeLimit) m_freeQueue.push(std::move(record));
    }
    if (std::fflush(m_file) != 0) m_writeFailed = true;
}

}  // namespace cg::client::debug
