#pragma once

// One event's way to the collector and the answer's way back: the event
// record and its packages, then packet, gzip, PKCS#7 padding, AES-128-CBC,
// the outer socket package and the frame; the reverse for the answer.
//
// Pure functions of their arguments (the client's fields, the keys, the
// clock reading); safe from any thread. Nothing here logs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "outside/lumeta/lumeta_cipher.h"
#include "outside/lumeta/lumeta_packages.h"

namespace lumeta {

// The texts every request carries.
struct ClientFields {
    std::string appKey;                  // RequestPackage tag 1
    std::string appVersion;              // tag 2
    std::string sdkName = "lumetac";     // tag 3
    std::string sdkVersion = "0.1.1.1";  // tag 4
    int8_t kind = 2;                     // tag 0
    std::string model;                   // tag 9 and parameter A10
    std::string osText;                  // tag 10
    std::string userId;                  // parameter A1
    std::string deviceId;                // parameter A3
    std::string manufacturer;            // parameter A9
    std::string channel;                 // parameter A23
    std::string productWord;             // parameter A67
};

// The cipher keys of the packages. packageKey is used as the 16 bytes of an
// AES-128 key (and as the IV); wrappedPackageKey is the same key encrypted
// for the service, sent as "lum_key". The two must belong together.
struct PackageKeys {
    std::string packageKey;
    std::string wrappedPackageKey;
};

// Letters, digits and "*-._" stay, a space becomes "+", any other byte
// "%XX" (upper-case hex).
std::string urlEncode(const std::string& text);

// "A1=..&A3=..&A9=..&A10=..&A23=..&A67=.." from the fields, each key and
// value URL-encoded; then "&" and callerText unencoded when it is not null.
// An entry with a value over 1024 bytes is left out (its "&" with it, so
// without the first entry the text begins with "&"); an encoded value over
// 3071 characters is sent empty.
std::string buildParameterText(const ClientFields& fields, const char* callerText);

// A RequestPackage (command 2) whose body holds one EventRecord for the
// event, created at nowMs. None for a null event name or when memory runs
// out.
std::unique_ptr<RequestPackage> buildEvent(const ClientFields& fields, const char* eventName,
                                           const char* callerText, int64_t nowMs);

// The frame bytes of a request. False when the package key is not 16 bytes,
// a step fails, or the payload is too long for the frame's length.
bool encodeRequest(const RequestPackage& request, const PackageKeys& keys, Bytes& frame);

// The ResponsePackage in all the bytes received for one request, or none:
// on fewer than 4 bytes, a decoding error, a cipher text that is not whole
// blocks, a broken gzip or zlib stream, or a data map without "detail".
std::unique_ptr<ResponsePackage> decodeAnswer(const uint8_t* data, size_t size, const PackageKeys& keys);

// The plain (decrypted) answer packet's way: inflate, envelope, "detail".
std::unique_ptr<ResponsePackage> decodeAnswerPacket(const uint8_t* plain, size_t size);

}  // namespace lumeta
