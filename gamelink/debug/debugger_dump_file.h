#pragma once

// The dump file of one debugger: turns records into bytes, queues them and
// appends them to the file on a writer thread of its own.
//
// A dump file (".morvadmp") is the concatenation of records, with no header,
// trailer or padding, in the order in which they reached the write queue:
//
//   offset size field
//   0      1    type (unsigned)
//   1      1    sub-type (unsigned)
//   2      8    time: signed, big-endian, client clock in milliseconds
//   10     8    length: signed, big-endian, payload bytes (0 or more)
//   18     len  payload
//
// Records made while the owning debugger is disabled go to the cache queue,
// which keeps at most kCacheLimitBytes (each record counted with its bytes
// plus kCacheRecordOverhead) and drops its oldest records to make room for a
// new one; a single record larger than the bound is kept alone. Records made
// while enabled go to the write queue, behind everything cached.
//
// Threads: open, close and write must not overlap; the owning debugger
// serialises them under its own mutex. The writer thread runs between open
// and close and is the only reader of the write queue; close joins it after
// it has written everything queued.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "brisel-sdk/common/safe_queue.h"

namespace cg::client::debug {

class DebuggerDumpFile {
public:
    static constexpr size_t kHeaderSize = 18;
    static constexpr size_t kCacheLimitBytes = 4 * 1024 * 1024;
    static constexpr size_t kCacheRecordOverhead = 64;
    // Spent record strings kept for reuse.
    static constexpr int kFreeLimit = 30;
    // The writer thread looks at the open flag at least this often.
    static constexpr int kWriterWaitMs = 16;

    DebuggerDumpFile() = default;
    ~DebuggerDumpFile();  // closes
    DebuggerDumpFile(const DebuggerDumpFile&) = delete;
    DebuggerDumpFile& operator=(const DebuggerDumpFile&) = delete;

    // Makes the folder part of `path` (see private_folder.h), opens the file
    // for appending (created with mode 0600 when missing, never through a
    // link; existing content kept) and starts the writer thread. True when
    // already open. Throws std::system_error, leaving the file closed, when
    // the thread cannot be started.
    bool open(const std::string& path);

    // Halts the queues, lets the writer thread write what is queued, joins
    // it, closes the file and frees every record still held. Nothing when
    // not open.
    void close();

    // With `enabled`, first moves every cached record, oldest first, to the
    // write queue. Type 0 then returns true; a negative length returns false.
    // Otherwise makes one record and queues it for writing (`enabled`) or
    // caches it.
    bool write(uint8_t type, uint8_t subType, int64_t timeMs, int64_t length, const void* data, bool enabled);

    bool isOpen() const { return m_open.load(); }
    const std::string& path() const { return m_path; }

    // Cached records and their counted bytes; records dropped from the
    // cache since the last open.
    int cachedRecords() { return m_cacheQueue.size(); }
    size_t cachedBytes() const { return m_cacheBytes; }
    uint64_t droppedRecords() const { return m_dropped; }

private:
    using Record = std::shared_ptr<std::string>;

    void writerLoop();
    bool moveCacheToWriteQueue();
    static size_t countedSize(const Record& record) { return record->size() + kCacheRecordOverhead; }

    std::atomic<bool> m_open{false};
    std::string m_path;
    FILE* m_file = nullptr;
    // Set by the writer thread when the file refused bytes; read after join.
    bool m_writeFailed = false;

    SQueue::BlockingSafeQueue<Record> m_cacheQueue;
    SQueue::BlockingSafeQueue<Record> m_writeQueue;
    SQueue::BlockingSafeQueue<Record> m_freeQueue;
    size_t m_cacheBytes = 0;
    uint64_t m_dropped = 0;

    std::thread m_writer;
};

}  // namespace cg::client::debug
