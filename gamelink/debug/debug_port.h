#pragma once

// The live debug-data channel: the player's debug client hands it serialised
// DebuggerData envelopes (one "basic" record, and streams of log,
// performance and input records); once started with a URI, one worker
// thread forwards them either to a WebSocket peer (a debug viewer) or into
// four local files. The records are opaque bytes to the port.
//
// URIs (the whole text must match):
//   ws://host[:port][/path]   a WebSocket peer; port 80 when none, 1..65535;
//                             the path (query included) as given
//   file://name[/more...]     the file sink: the folder
//                             <tmp>/norvane/morva/client/<name/more...>
//                             with "basic.dat", "perf.dat", "input.dat" and
//                             "log.dat"; a part ".." or a '\' is refused
// Every other text (wss, text before the scheme, a query straight after the
// port) is refused with the log line "DebugPort WSClient invalid uri: %s".
//
// Each file of the sink holds records laid end to end, each a 16-bit
// big-endian byte count and the record's bytes; "basic.dat" gets the basic
// record once when the writer starts. On the WebSocket, the basic record is
// the first message and every later record is one binary message.
//
// Queues: records are queued whether or not the port is sending and wait
// for the next start; each of the three queues keeps at most
// kDebugPortQueueLimit records and drops its oldest past that. setBasic
// empties the perf and input queues. A producer only copies its record and
// never waits for the network or the disk: the worker takes the queued
// records out under the lock and sends or writes them after releasing it.
//
// Order: log records first, then perf, then input, each queue in the order
// of its calls; a record queued before stopSend is still emitted by the
// worker's last round.
//
// Threads: send*, setBasic and setCallback may be called from any thread;
// startSend, stopSend and reset from one thread at a time, never from a
// callback. onConnected of the file sink runs on the thread of startSend;
// the WebSocket notices run on the client's thread.

#include <cstddef>
#include <cstdint>

#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

// The most records each queue keeps.
constexpr size_t kDebugPortQueueLimit = 20000;

// Implemented by the port's user. The slot order is part of the interface.
class DebugPortCallback {
public:
    virtual ~DebugPortCallback() = default;
    // Sending has begun (the WebSocket is open, or the four files are).
    virtual void onConnected() = 0;
    // Bytes the WebSocket peer sent, unchanged; valid during the call only.
    virtual void onReceived(const uint8_t* data, unsigned length) = 0;
    // The WebSocket peer ended the connection. The port stops sending; the
    // user stops it (stopSend) and may start it again.
    virtual void onDisconnected() = 0;
};

// The slot order is part of the interface.
class GAMELINK_API IDebugPort {
public:
    // The implementation's destructor stops a port still sending (as
    // stopSend does), so its worker never outlives it.
    virtual ~IDebugPort() = default;
    // Stores the callback (null allowed); always true.
    virtual bool setCallback(DebugPortCallback* callback) = 0;
    virtual void sendLog(const void* data, unsigned length) = 0;
    // Replaces the basic record and empties the perf and input queues; the
    // new record is emitted at the next start.
    virtual void setBasic(const void* data, unsigned length) = 0;
    virtual void sendPerf(const void* data, unsigned length) = 0;
    virtual void sendInput(const void* data, unsigned length) = 0;
    // Starts sending to `uri` (see above). Refused with a log line while
    // sending, while a WebSocket attempt is pending, for a bad URI.
    virtual void startSend(const char* uri) = 0;
    // Stops the worker after its last round, closes the WebSocket and the
    // files. Calls no callback; the queues stay.
    virtual void stopSend() = 0;
    // stopSend, then empties the queues and the basic record and forgets
    // the callback.
    virtual void reset() = 0;
};

class GAMELINK_API DebugPortFactory {
public:
    static IDebugPort* create();
    // Deletes the port; null is ignored.
    static void destroy(IDebugPort* port);
};

}  // namespace cg::client::debug
