#pragma once

// The analytics collector client: one event, one exchange with the
// collector service.
//
// The client keeps the fields every request carries (lumeta_set_client_fields
// before lumeta_init), sends a request's frame over TCP to the event host
// (the strategy host for command 100), reads the whole answer until the
// service closes the connection and decodes it. A request is tried three
// times at most, each try on a new connection with the whole frame.
//
// State: stopped at load; lumeta_init starts it (and once per process sends
// the launch event "kzt_applaunched"); lumeta_stop stops it and its worker
// pool. A later lumeta_init starts it again without a second launch event.
//
// Threads: meant for one thread at a time (the analytics report thread);
// the state has its own lock, so calls from other threads are safe, but
// lumeta_send blocks its caller for the whole exchange (up to three
// receive time-outs).
//
// Ownership: every request and answer returned belongs to the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "outside/lumeta/lumeta_packages.h"
#include "outside/lumeta/lumeta_print.h"
#include "outside/lumeta/lumeta_response_buffer.h"

// Settings of the client; the defaults are the production values. Keys are
// secrets: they are never printed.
struct LumetaSettings {
    // Identifies the program to the service: 16 upper-case letters and
    // digits (a longer text is cut to 16).
    std::string applicationKey = "7RQW2TYN4KVB8MZD";
    // The AES-128 key (and IV) of the packages: exactly 16 bytes.
    std::string packageKey = "d93e41f7a2c06b58";
    // The package key encrypted with the service's RSA key, 172 Base64
    // characters, sent as "lum_key". The service issues it with the package
    // key; there is no built-in value.
    std::string wrappedPackageKey;
    std::string eventHost = "lumeta-event.morva.net";
    std::string strategyHost = "lumeta-strategy.morva.net";
    std::string port = "8081";
    // A try fails when nothing arrives for this long, ms.
    int receiveTimeoutMs = 10000;
};

// Replaces the settings; takes effect from the next call that uses them.
void lumeta_configure(const LumetaSettings& settings);
LumetaSettings lumeta_settings();

// The texts the client core copies into the client before it starts the
// report thread. Empty texts are sent empty.
struct LumetaClientFields {
    std::string userId;        // parameter A1
    std::string deviceId;      // parameter A3
    std::string manufacturer;  // parameter A9
    std::string model;         // parameter A10, RequestPackage tag 9
    std::string osText;        // "<os version> <bits>bit", tag 10
    std::string version;       // the version number, tag 2
    std::string productName;   // kept, not sent
    std::string productWord;   // parameter A67 ("morva")
};
void lumeta_set_client_fields(const LumetaClientFields& fields);

// Starts a stopped client with the version channel (null: "unknown"; an
// empty text stays empty) and its one-worker pool, then, the first time in
// the process, sends "kzt_applaunched" synchronously. A running client is
// left as it is.
void lumeta_init(const char* channel);
// As lumeta_init, but the launch event is queued as the worker's task
// instead of sent before the return, so events reported after it still go
// after it: for callers that must not wait on the network (the launcher's
// main thread at start-up).
void lumeta_init_async(const char* channel);

// Marks the client stopped, stops its worker pool (running the tasks queued
// before) and frees it. The queued tasks get 3 s together: past that, the
// exchange in progress gives up and the rest fail without a try.
void lumeta_stop();
bool lumeta_is_stopped();

// A request with one event record for eventName (callerText, when not null,
// is appended to the parameter text unencoded); none for a null name or
// when memory runs out.
std::unique_ptr<lumeta::RequestPackage> lumeta_build_event(const char* eventName, const char* callerText);

// The frame of a request under the current keys; false on any failure,
// including a frame too long for its 2-byte length.
bool lumeta_encode_request(const lumeta::RequestPackage& request, lumeta::Bytes& frame);

// The answer in all the bytes received for one request, or none.
std::unique_ptr<lumeta::ResponsePackage> lumeta_decode_answer(const uint8_t* data, size_t size);

// The asynchronous report: builds the event record at once and queues its
// sending on the client's worker, which prints "[lumeta]asyn report event:
// %s", sends it and prints the outcome as the launch event does. -5 when the
// client is stopped, -1 for a null or empty name or a record that cannot be
// built, else 0 (also without a pool, when nothing is sent). The caller
// does not wait for the exchange.
int lumeta_report_async(const char* eventName, const char* callerText);
// Encodes, exchanges (at most three tries, each from an empty response
// buffer) and decodes; none when any step fails.
std::unique_ptr<lumeta::ResponsePackage> lumeta_send(const lumeta::RequestPackage* request);

// One try: resolve host with the port setting, connect, send the frame in
// pieces of at most 512 bytes, receive pieces of up to 2048 bytes into
// response until the service closes. The connect, and each wait for the
// next piece, fail after the receive time-out. 0 when a whole answer came,
// else 1.
int lumeta_exchange(const char* host, const uint8_t* frame, size_t length, lumeta::ResponseBuffer& response);

// The clock the event records are stamped with, in ms. By default the
// machine's steady clock; the client core points it at its own time base.
using LumetaClock = int64_t (*)();
void lumeta_set_clock(LumetaClock clock);
