#pragma once

// The log-file list (FMD5.txt): every file under the program's InstallDir
// folders with its time, MD5 sum and size, and the thread that writes it.
//
// The walk follows no symbolic link (a link, to a file or a folder, is
// passed over; a top folder that is a link is refused), goes at most
// kMaxListingDepth folders down and lists at most kMaxListedFiles files.
// Folder names of ExcDir (compared in lower case) are left out, and so are
// files whose names begin with "~".
//
// Each file has one line, "[time] [sum] [size]\t<path>\r\n", whatever its
// name: control bytes and "\" in a path are written as "\xHH".
//
// A stop request cuts the sum being made at its next 4096-byte piece: that
// file's sum is kPartialMark. The walk then goes on without reading any
// file, naming the files left with kUnreadMark for their sum, but it looks
// at no more than kMaxNamedAfterStop names; past that it stops, opens no
// more folders, and the list closes with one line that sums up what it did
// not reach: "Not reached: <n> names, <m> folders" (the names already read
// from the folders it was in, and the folders it did not enter).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace crashpost {

constexpr int kMaxListingDepth = 16;
constexpr int kMaxListedFiles = 100000;
constexpr int kMaxNamedAfterStop = 200;
// How long BuildDetailArchive waits for the list, then after its stop request.
constexpr int kLogListWaitMs = 120000;
constexpr int kLogListStopWaitMs = 2000;
// In place of the sum: the file was cut by a stop request, or never read.
constexpr const char* kPartialMark = "PARTIAL";
constexpr const char* kUnreadMark = "UNREAD";

// MD5 of the file's bytes as 32 upper-case hexadecimal digits; a file that
// cannot be opened logs and gives the sum of nothing. `stop` (may be null)
// ends the reading early (the sum is then of what was read).
std::string GetModuleHashStr(const std::string& path, const std::atomic<bool>* stop = nullptr);

// Appends the list of `installDir` (";"-separated folders) to `file`,
// leaving out the `excDir` names. False when there is nothing to list or
// the file cannot be opened.
bool LogFilesMd5ToFile(const std::string& file, const std::string& application, const std::string& installDir,
                       const std::string& excDir, const std::atomic<bool>* stop = nullptr);

// The log-list thread: runs LogFilesMd5ToFile once. `running` is set while
// it works; the owner's stop request ends it early. Joined on destruction
// (after a stop request).
class CLogListThread {
public:
    CLogListThread() = default;
    ~CLogListThread();
    CLogListThread(const CLogListThread&) = delete;
    CLogListThread& operator=(const CLogListThread&) = delete;

    void start(const std::string& file, const std::string& application, const std::string& installDir,
               const std::string& excDir);
    bool started() const { return m_thread.joinable(); }
    bool running() const { return m_running.load(); }
    // Waits up to `waitMs` for the list; when it still runs, clears the
    // running flag, asks it to stop and waits up to `stopWaitMs` more. True
    // when the thread has ended.
    bool waitForEnd(int waitMs, int stopWaitMs);

private:
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_done = false;  // guarded by m_lock
};

}  // namespace crashpost
