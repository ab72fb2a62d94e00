/*
 * Turns the collector's packages into tagged fields and back, and puts a 4-byte length in front of
 * the request packet. Each write() and its read() must agree on tag numbers and types, so a change
 * to one needs the same change in the other. Fields go out in rising tag order. The packages nest
 * through byte fields: encoded records become a request's body, and the encoded request becomes
 * part of a packet's data. The first error code ends a chain and is handed up unchanged.
 */
#include "outside/lumeta/lumeta_packages.h"

namespace lumeta {

// Every result is 0 on success, so `(rc = a) || (rc = b) || ...` runs each
// step while the ones before succeeded and keeps the first failure.

int EventRecord::write(TagWriter& w) const {
    int rc = kTagOk;
    if ((rc = w.writeString(0, field0)) || (rc = w.writeString(1, field1)) ||
        (rc = w.writeString(2, eventName)) || (rc = w.writeBool(3, field3)) ||
        (rc = w.writeInt64(4, field4)) || (rc = w.writeInt64(5, field5)) || (rc = w.writeString(6, params)) ||
        (rc = w.writeInt64(7, createdMs)) || (rc = w.writeInt32(8, field8)))
        return rc;
    return kTagOk;
}

int EventRecord::read(TagReader& r) {
    int rc = kTagOk;
    if ((rc = r.readString(0, field0, true)) || (rc = r.readString(1, field1, true)) ||
        (rc = r.readString(2, eventName, true)) || (rc = r.readBool(3, field3, true)) ||
        (rc = r.readInt64(4, field4, true)) || (rc = r.readInt64(5, field5, true)) ||
        (rc = r.readString(6, params, true)) || (rc = r.readInt64(7, createdMs, true)) ||
        (rc = r.readInt32(8, field8, true)))
        return rc;
    return kTagOk;
}

// Encodes each record in a writer of its own as a structure with tag 0, then hands the finished
// pieces to writeList. One record gives a list head with count 1 followed by that record's bytes.
// The first record that fails ends the work before anything has reached w.
int EventRecordPackage::write(TagWriter& w) const {
    RawFields elements;
    for (const EventRecord& record : records) {
        TagWriter element;
        int rc = element.writeStruct(0, [&](TagWriter& inner) { return record.write(inner); });
        if (rc != kTagOk) return rc;
        elements.push_back(element.take());
    }
    return w.writeList(0, elements);
}

// Decodes into a local vector and moves it into records only after the last element succeeded, so
// on failure the old records stay as they were.
int EventRecordPackage::read(TagReader& r) {
    RawFields elements;
    int rc = r.readList(0, elements, true);
    if (rc != kTagOk) return rc;
    std::vector<EventRecord> out;
    for (const Bytes& element : elements) {
        EventRecord record;
        // An element holds one complete structure field including its head, so it gets its own
        // reader and starts again at tag 0.
        TagReader er(element);
        rc = er.readStruct(
            0, [&](TagReader& inner) { return record.read(inner); }, true);
        if (rc != kTagOk) return rc;
        out.push_back(std::move(record));
    }
    records = std::move(out);
    return kTagOk;
}

// For the optional texts, an empty string makes the && false before rc is assigned, so the chain
// goes on with rc still 0. With an empty model and a filled osText, tag 9 is skipped and tag 10
// follows tag 8.
int RequestPackage::write(TagWriter& w) const {
    int rc = kTagOk;
    if ((rc = w.writeChar(0, kind)) || (rc = w.writeString(1, appKey)) ||
        (rc = w.writeString(2, appVersion)) || (rc = w.writeString(3, sdkName)) ||
        (rc = w.writeString(4, sdkVersion)) || (rc = w.writeInt32(5, command)) ||
        (rc = w.writeBytes(6, body)) || (rc = w.writeChar(7, field7)) || (rc = w.writeChar(8, field8)) ||
        (!model.empty() && (rc = w.writeString(9, model))) ||
        (!osText.empty() && (rc = w.writeString(10, osText))) ||
        (!field11.empty() && (rc = w.writeString(11, field11))))
        return rc;
    return kTagOk;
}

// Tags 9 to 11 are read as not required, matching what write() may leave out. The fields are read
// straight into the members, so a failure at a later tag can leave the earlier ones already
// replaced.
int RequestPackage::read(TagReader& r) {
    int rc = kTagOk;
    if ((rc = r.readChar(0, kind, true)) || (rc = r.readString(1, appKey, true)) ||
        (rc = r.readString(2, appVersion, true)) || (rc = r.readString(3, sdkName, true)) ||
        (rc = r.readString(4, sdkVersion, true)) || (rc = r.readInt32(5, command, true)) ||
        (rc = r.readBytes(6, body, true)) || (rc = r.readChar(7, field7, true)) ||
        (rc = r.readChar(8, field8, true)) || (rc = r.readString(9, model, false)) ||
        (rc = r.readString(10, osText, false)) || (rc = r.readString(11, field11, false)))
        return rc;
    return kTagOk;
}

int ResponsePackage::write(TagWriter& w) const {
    int rc = kTagOk;
    if ((rc = w.writeChar(0, result)) || (rc = w.writeInt32(1, command)) || (rc = w.writeBytes(2, body)) ||
        (rc = w.writeString(3, field3)) || (rc = w.writeChar(4, field4)) || (rc = w.writeChar(5, field5)) ||
        (rc = w.writeInt64(6, field6)) || (!field7.empty() && (rc = w.writeString(7, field7))) ||
        (!field8.empty() && (rc = w.writeString(8, field8))))
        return rc;
    return kTagOk;
}

int ResponsePackage::read(TagReader& r) {
    int rc = kTagOk;
    if ((rc = r.readChar(0, result, true)) || (rc = r.readInt32(1, command, true)) ||
        (rc = r.readBytes(2, body, true)) || (rc = r.readString(3, field3, true)) ||
        (rc = r.readChar(4, field4, true)) || (rc = r.readChar(5, field5, true)) ||
        (rc = r.readInt64(6, field6, true)) || (rc = r.readString(7, field7, false)) ||
        (rc = r.readString(8, field8, false)))
        return rc;
    return kTagOk;
}

// Tags start at 1 here, not 0. Fields that read() treats as optional are still written, so a zero
// packetKind or an empty context takes up space in the packet.
int RequestPacket::write(TagWriter& w) const {
    int rc = kTagOk;
    if ((rc = w.writeShort(1, version)) || (rc = w.writeChar(2, packetKind)) ||
        (rc = w.writeInt32(3, messageKind)) || (rc = w.writeInt32(4, requestId)) ||
        (rc = w.writeString(5, target)) || (rc = w.writeString(6, call)) || (rc = w.writeBytes(7, data)) ||
        (rc = w.writeInt32(8, timeoutMs)) || (rc = w.writeTextMap(9, context)) ||
        (rc = w.writeTextMap(10, status)))
        return rc;
    return kTagOk;
}

// Only version, requestId, target, call and data must be present; a packet without the kinds, the
// timeout or the maps is still accepted.
int RequestPacket::read(TagReader& r) {
    int rc = kTagOk;
    if ((rc = r.readShort(1, version, true)) || (rc = r.readChar(2, packetKind, false)) ||
        (rc = r.readInt32(3, messageKind, false)) || (rc = r.readInt32(4, requestId, true)) ||
        (rc = r.readString(5, target, true)) || (rc = r.readString(6, call, true)) ||
        (rc = r.readBytes(7, data, true)) || (rc = r.readInt32(8, timeoutMs, false)) ||
        (rc = r.readTextMap(9, context, false)) || (rc = r.readTextMap(10, status, false)))
        return rc;
    return kTagOk;
}

int SocketRequestPackage::write(TagWriter& w) const {
    int rc = kTagOk;
    if ((rc = w.writeTextMap(0, headers)) || (rc = w.writeBytes(1, body))) return rc;
    return kTagOk;
}

int SocketRequestPackage::read(TagReader& r) {
    int rc = kTagOk;
    if ((rc = r.readTextMap(0, headers, true)) || (rc = r.readBytes(1, body, true))) return rc;
    return kTagOk;
}

int SocketResponsePackage::write(TagWriter& w) const {
    int rc = kTagOk;
    if ((rc = w.writeInt32(0, field0)) || (rc = w.writeTextMap(1, headers)) || (rc = w.writeBytes(2, body)) ||
        (!field3.empty() && (rc = w.writeString(3, field3))))
        return rc;
    return kTagOk;
}

int SocketResponsePackage::read(TagReader& r) {
    int rc = kTagOk;
    if ((rc = r.readInt32(0, field0, true)) || (rc = r.readTextMap(1, headers, true)) ||
        (rc = r.readBytes(2, body, true)) || (rc = r.readString(3, field3, false)))
        return rc;
    return kTagOk;
}

// Reserves the first four bytes, appends the fields behind them and fills in the length last, when
// the size is known. out is assigned only on success.
bool encodePacket(const RequestPacket& packet, Bytes& out) {
    TagWriter w;
    const uint8_t lengthPlaceholder[4] = {0, 0, 0, 0};
    if (w.append(lengthPlaceholder, 4) != kTagOk || packet.write(w) != kTagOk) return false;
    Bytes bytes = w.take();
    if (bytes.size() > UINT32_MAX) return false;
    const uint32_t total = static_cast<uint32_t>(bytes.size());
    // Most significant byte first: the shifts are 24, 16, 8 and 0, so a total of 300 is stored as
    // 00 00 01 2C.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    out = std::move(bytes);
    return true;
}

bool decodePacket(const uint8_t* data, size_t size, RequestPacket& out) {
    // Must come before the subtraction below, which would wrap around for fewer than 4 bytes.
    // Exactly 4 bytes pass here but then fail in read(), as version is required.
    if (data == nullptr || size < 4) return false;
    TagReader r(data + 4, size - 4);
    return out.read(r) == kTagOk;
}

}  // namespace lumeta
