/*
 * Builds an event request from client fields, encodes it into a frame for sending, and decodes the
 * frame that comes back. buildEvent makes the parameter text and the request; encodeRequest wraps
 * that in a packet, then compresses, pads, encrypts and frames it in that order. decodeAnswer
 * undoes the outer layers and passes the decrypted bytes to decodeAnswerPacket. No state is kept
 * between calls, and a failed step or an exhausted memory is reported as null or false instead of
 * an exception.
 */
#include "outside/lumeta/lumeta_pipeline.h"

#include <new>

namespace lumeta {

namespace {

constexpr size_t kMaxParamKeySize = 64;
constexpr size_t kMaxParamValueSize = 1024;
// The encoded limits are one below three times the raw ones, three being the characters an escaped
// byte takes. A value of 1024 escaped bytes gives 3072 and is too long, while 1023 give 3069 and
// fit.
constexpr size_t kMaxEncodedKeySize = 191;
constexpr size_t kMaxEncodedValueSize = 3071;

bool keptByUrlEncoding(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

// The result points into keys and serves as both key and IV. Callers check for 16 bytes first,
// since the cipher gets no length for it.
const uint8_t* keyBytes(const PackageKeys& keys) {
    return reinterpret_cast<const uint8_t*>(keys.packageKey.data());
}

}  // namespace

std::string urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: as a negative char, a byte such as 0xC3 would give c >> 4 a
    // negative index into kHex. Here it yields "%C3".
    for (unsigned char c : text) {
        if (keptByUrlEncoding(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string buildParameterText(const ClientFields& fields, const char* callerText) {
    const std::pair<const char*, const std::string*> entries[] = {
        {"A1", &fields.userId}, {"A3", &fields.deviceId}, {"A9", &fields.manufacturer},
        {"A10", &fields.model}, {"A23", &fields.channel}, {"A67", &fields.productWord},
    };
    std::string text;
    bool first = true;
    for (const auto& [key, value] : entries) {
        // first is cleared before the size test, so only A1 can go without "&", whether or not it
        // is left out.
        const bool leading = first;
        first = false;
        const std::string k = key;
        if (k.size() > kMaxParamKeySize || value->size() > kMaxParamValueSize) continue;
        std::string ek = urlEncode(k);
        if (ek.size() > kMaxEncodedKeySize) ek.clear();
        std::string ev = urlEncode(*value);
        if (ev.size() > kMaxEncodedValueSize) ev.clear();
        if (!leading) text += '&';
        text += ek;
        text += '=';
        text += ev;
    }
    // An empty but non-null text still adds the "&".
    if (callerText != nullptr) {
        text += '&';
        text += callerText;
    }
    return text;
}

std::unique_ptr<RequestPackage> buildEvent(const ClientFields& fields, const char* eventName,
                                           const char* callerText, int64_t nowMs) {
    if (eventName == nullptr) return nullptr;
    try {
        EventRecordPackage events;
        EventRecord& record = events.records.emplace_back();
        record.eventName = eventName;
        record.params = buildParameterText(fields, callerText);
        record.createdMs = nowMs;

        TagWriter body;
        if (events.write(body) != kTagOk) return nullptr;

        auto request = std::make_unique<RequestPackage>();
        request->kind = fields.kind;
        request->appKey = fields.appKey;
        request->appVersion = fields.appVersion;
        request->sdkName = fields.sdkName;
        request->sdkVersion = fields.sdkVersion;
        request->command = RequestPackage::kCommandEventUpload;
        request->body = body.take();
        request->model = fields.model;
        request->osText = fields.osText;
        return request;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool encodeRequest(const RequestPackage& request, const PackageKeys& keys, Bytes& frame) {
    if (keys.packageKey.size() != kAesKeySize) return false;
    try {
        RequestPacket packet;
        if (!encodeDataMap(request, packet.data)) return false;
        Bytes plain;
        if (!encodePacket(packet, plain)) return false;

        Bytes compressed;
        if (!gzipCompress(plain.data(), plain.size(), compressed)) return false;
        // The cipher takes whole 16-byte blocks, so padding follows compression: 30 bytes grow to
        // 32, and 32 grow to 48.
        pkcs7Pad(compressed);

        SocketRequestPackage outer;
        if (!aes128CbcEncrypt(keyBytes(keys), keyBytes(keys), compressed.data(), compressed.size(),
                              outer.body))
            return false;
        // The headers stand beside the encrypted body in readable form; lum_key tells the service
        // which key opens it.
        outer.headers = {
            {"qem_version", "3.0"},
            {"TYPE_COMPRESS", "2"},
            {"encr_type", "rsapost"},
            {"lum_key", keys.wrappedPackageKey},
        };
        TagWriter w;
        if (outer.write(w) != kTagOk) return false;
        return framePayload(w.bytes(), frame);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::unique_ptr<ResponsePackage> decodeAnswerPacket(const uint8_t* plain, size_t size) {
    try {
        Bytes packetBytes;
        if (!inflateAny(plain, size, packetBytes)) return nullptr;
        RequestPacket packet;
        if (!decodePacket(packetBytes.data(), packetBytes.size(), packet)) return nullptr;
        auto response = std::make_unique<ResponsePackage>();
        if (!decodeDataMap(packet.data, *response)) return nullptr;
        return response;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<ResponsePackage> decodeAnswer(const uint8_t* data, size_t size, const PackageKeys& keys) {
    // Fewer than 4 bytes would make size - 4 wrap around to a huge length.
    if (data == nullptr || size < 4 || keys.packageKey.size() != kAesKeySize) return nullptr;
    try {
        // The frame's length and CR LF are dropped, not checked.
        TagReader r(data + 2, size - 4);
        SocketResponsePackage outer;
        if (outer.read(r) != kTagOk) return nullptr;
        // Stops a length such as 31 before it reaches the cipher.
        if (outer.body.size() % kAesBlockSize != 0) return nullptr;
        Bytes plain;  // still padded: the inflater stops at the stream's end
        if (!aes128CbcDecrypt(keyBytes(keys), keyBytes(keys), outer.body.data(), outer.body.size(), plain))
            return nullptr;
        return decodeAnswerPacket(plain.data(), plain.size());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace lumeta
