#pragma once

// The process-wide dump uploader. It takes dump folders in a queue and, on
// a thread of its own, zips each folder, signs the zip and uploads it as a
// multipart form, trying each proxy that the proxy settings give and then a
// direct connection. Once the service has accepted a zip, the zip and the
// folder are deleted. Every attempt is reported as the analytics event
// 21000; an accepted one also as a signed "debuginfo" report; a job whose
// every attempt failed as the error report kDumpUploadFailed
// (gamelink/base/gamelink_errors.h).
//
// A job that failed is tried again later (a few times, some time apart);
// its zip and folder stay on disk meanwhile. Old dump folders and zips in
// the dump folder's parent are capped by age and total size.
//
// Threads: upload may be called from any thread; activate and deactivate
// from one thread at a time. All zipping, hashing and HTTP work runs on the
// upload thread, one job at a time.

#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

// The slot order is part of the interface.
class GAMELINK_API IDebuggerFileUploader {
public:
    virtual ~IDebuggerFileUploader() = default;
    // Starts the upload thread when it is not running; always true.
    virtual bool activate() = 0;
    // Lets the thread try every job that is due, joins it, then forgets the
    // queue (jobs waiting for a retry included).
    virtual void deactivate() = 0;
    // Queues a dump folder with the session's ids. False, queueing nothing,
    // for a folder shorter than 2 characters, an empty process or thread id,
    // a null user or game id, or a user or thread id that would take the zip
    // out of its folder ('/', '\' or "..").
    virtual bool upload(const char* dumpDir, const char* userId, const char* gameId, const char* processId,
                        const char* threadId) = 0;
};

class GAMELINK_API DebuggerFileUploaderFactory {
public:
    // The process-wide uploader, built on first use; never null.
    static IDebuggerFileUploader* instance();
};

}  // namespace cg::client::debug
