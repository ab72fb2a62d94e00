#pragma once

// The packages the analytics collector client and the collector service
// exchange, in the tagged encoding (tag_codec.h).
//
// Each package has a writer and a reader over the same fields. write()
// appends the package's fields to a writer; the caller decides whether they
// stand at the top level or inside a structure (TagWriter::writeStruct).
// read() reads them back; a missing required field fails with
// kTagDecodeError. Writers leave out optional strings that are empty.
//
// Fields whose meaning this client does not know are named after their tag.

#include <cstdint>
#include <string>
#include <vector>

#include "outside/lumeta/tag_codec.h"

namespace lumeta {

// One analytics event.
struct EventRecord {
    static constexpr const char* kTypeName = "event.EventRecord";

    std::string field0;     // tag 0, empty
    std::string field1;     // tag 1, empty
    std::string eventName;  // tag 2
    bool field3 = true;     // tag 3
    int64_t field4 = -1;    // tag 4
    int64_t field5 = -1;    // tag 5
    std::string params;     // tag 6, the parameter text
    int64_t createdMs = 0;  // tag 7, creation time on the process clock, ms
    int32_t field8 = 0;     // tag 8

    int write(TagWriter& w) const;
    int read(TagReader& r);
};

// The events of one upload: a list (tag 0) of EventRecord structures.
struct EventRecordPackage {
    static constexpr const char* kTypeName = "event.EventRecordPackage";

    std::vector<EventRecord> records;

    int write(TagWriter& w) const;
    int read(TagReader& r);
};

// What the client asks of the service; for an upload, body holds the
// encoded EventRecordPackage (its fields at the top level).
struct RequestPackage {
    static constexpr const char* kTypeName = "common.RequestPackage";
    static constexpr int32_t kCommandEventUpload = 2;
    static constexpr int32_t kCommandStrategy = 100;

    int8_t kind = 2;                        // tag 0
    std::string appKey;                     // tag 1
    std::string appVersion;                 // tag 2
    std::string sdkName = "lumetac";        // tag 3
    std::string sdkVersion = "0.1.1.1";     // tag 4
    int32_t command = kCommandEventUpload;  // tag 5
    Bytes body;                             // tag 6
    int8_t field7 = 3;                      // tag 7
    int8_t field8 = 2;                      // tag 8
    std::string model;                      // tag 9, optional
    std::string osText;                     // tag 10, optional
    std::string field11;                    // tag 11, optional

    int write(TagWriter& w) const;
    int read(TagReader& r);
};

// The service's answer; the client uses result and command.
struct ResponsePackage {
    static constexpr const char* kTypeName = "common.ResponsePackage";

    int8_t result = 0;    // tag 0
    int32_t command = 0;  // tag 1
    Bytes body;           // tag 2
    std::string field3;   // tag 3
    int8_t field4 = 0;    // tag 4
    int8_t field5 = 0;    // tag 5
    int64_t field6 = 0;   // tag 6
    std::string field7;   // tag 7, optional
    std::string field8;   // tag 8, optional

    int write(TagWriter& w) const;
    int read(TagReader& r);
};

// The envelope around a package. data is the encoded data map: a bytes map
// at tag 0 whose entry "detail" holds the package as a structure field with
// tag 0 (see encodeDataMap / findDetail).
struct RequestPacket {
    int16_t version = 3;          // tag 1
    int8_t packetKind = 0;        // tag 2, optional
    int32_t messageKind = 0;      // tag 3, optional
    int32_t requestId = 1;        // tag 4
    std::string target = "test";  // tag 5
    std::string call = "test";    // tag 6
    Bytes data;                   // tag 7
    int32_t timeoutMs = 0;        // tag 8, optional
    TextMap context;              // tag 9, optional
    TextMap status;               // tag 10, optional

    int write(TagWriter& w) const;
    int read(TagReader& r);
};

// The outer request: text headers and the compressed, encrypted packet.
struct SocketRequestPackage {
    static constexpr const char* kTypeName = "common.SocketRequestPackage";

    TextMap headers;  // tag 0
    Bytes body;       // tag 1

    int write(TagWriter& w) const;
    int read(TagReader& r);
};

// The outer answer; body is the encrypted answer packet.
struct SocketResponsePackage {
    static constexpr const char* kTypeName = "common.SocketResponsePackage";

    int32_t field0 = 0;  // tag 0
    TextMap headers;     // tag 1
    Bytes body;          // tag 2
    std::string field3;  // tag 3, optional

    int write(TagWriter& w) const;
    int read(TagReader& r);
};

// The key of the data map's one entry.
constexpr const char* kDetailKey = "detail";

// Encodes `package` as a structure field with tag 0 under "detail" in a data
// map; false when memory runs out.
template <class Package>
bool encodeDataMap(const Package& package, Bytes& out) {
    TagWriter detail;
    if (detail.writeStruct(0, [&](TagWriter& w) { return package.write(w); }) != kTagOk) return false;
    TagWriter map;
    if (map.writeBytesMap(0, BytesMap{{kDetailKey, detail.take()}}) != kTagOk) return false;
    out = map.take();
    return true;
}

// Decodes the package under "detail" (exact key) of an encoded data map;
// false when the map, the key or the package cannot be read.
template <class Package>
bool decodeDataMap(const Bytes& dataMap, Package& out) {
    TagReader mapReader(dataMap);
    BytesMap entries;
    if (mapReader.readBytesMap(0, entries, true) != kTagOk) return false;
    for (const auto& [key, value] : entries) {
        if (key != kDetailKey) continue;
        TagReader detail(value);
        return detail.readStruct(
                   0, [&](TagReader& r) { return out.read(r); }, true) == kTagOk;
    }
    return false;
}

// A RequestPacket preceded by its total length (4 bytes, big-endian,
// counting themselves); false when memory runs out.
bool encodePacket(const RequestPacket& packet, Bytes& out);
// Reads the fields behind the 4-byte length, which is not compared with
// the data; false on fewer than 4 bytes or a decoding error.
bool decodePacket(const uint8_t* data, size_t size, RequestPacket& out);

}  // namespace lumeta
