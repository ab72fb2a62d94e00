// The collector's answers are peer bytes: every tagged reader, every package
// reader and the answer's envelope must take any input without reading past
// it, and must give only their own result codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "outside/lumeta/lumeta_packages.h"
#include "outside/lumeta/lumeta_pipeline.h"
#include "outside/lumeta/tag_codec.h"

using namespace lumeta;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkReader(const TagReader& r, int rc, size_t size) {
    check(rc == kTagOk || rc == kTagDecodeError || rc == kTagMemoryError);
    check(r.position() <= size);
    check(std::strlen(r.error()) < kTagErrorSize);
}

void everyReader(const Bytes& buf, uint8_t tag, bool required) {
    const size_t n = buf.size();
    {
        TagReader r(buf);
        int8_t v = 0;
        checkReader(r, r.readChar(tag, v, required), n);
    }
    {
        TagReader r(buf);
        int16_t v = 0;
        checkReader(r, r.readShort(tag, v, required), n);
    }
    {
        TagReader r(buf);
        int32_t v = 0;
        checkReader(r, r.readInt32(tag, v, required), n);
    }
    {
        TagReader r(buf);
        int64_t v = 0;
        checkReader(r, r.readInt64(tag, v, required), n);
    }
    {
        TagReader r(buf);
        std::string v;
        const int rc = r.readString(tag, v, required);
        checkReader(r, rc, n);
        check(v.size() <= n);
    }
    {
        TagReader r(buf);
        Bytes v;
        const int rc = r.readBytes(tag, v, required);
        checkReader(r, rc, n);
        check(v.size() <= n);
    }
    {
        TagReader r(buf);
        RawMap v;
        checkReader(r, r.readMap(tag, v, required), n);
    }
    {
        TagReader r(buf);
        TextMap v;
        checkReader(r, r.readTextMap(tag, v, required), n);
    }
    {
        TagReader r(buf);
        BytesMap v;
        const int rc = r.readBytesMap(tag, v, required);
        checkReader(r, rc, n);
        check(v.size() <= n + 1);
    }
    {
        TagReader r(buf);
        RawFields v;
        checkReader(r, r.readList(tag, v, required), n);
    }
    {
        // A structure whose fields are read as an int and a string.
        TagReader r(buf);
        const int rc = r.readStruct(
            tag,
            [](TagReader& in) {
                int32_t i = 0;
                std::string s;
                int inner = in.readInt32(0, i, false);
                return inner == kTagOk ? in.readString(1, s, false) : inner;
            },
            required);
        checkReader(r, rc, n);
    }
}

// A package that reads is written again; the rewrite must read back the same.
template <class Package, class Same>
void rewriteReadsBack(const Bytes& buf, Same same) {
    Package first;
    TagReader r(buf);
    if (first.read(r) != kTagOk) return;
    TagWriter w;
    check(first.write(w) == kTagOk);
    Package second;
    TagReader again(w.bytes());
    check(second.read(again) == kTagOk);
    check(same(first, second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so any read past the input is caught.
    const Bytes buf(data, data + size);
    for (uint8_t tag : {0, 1, 2, 7, 15, 200})
        for (bool required : {true, false}) everyReader(buf, tag, required);

    rewriteReadsBack<RequestPackage>(buf, [](const RequestPackage& a, const RequestPackage& b) {
        return a.kind == b.kind && a.appKey == b.appKey && a.command == b.command && a.body == b.body &&
               a.model == b.model && a.osText == b.osText;
    });
    rewriteReadsBack<ResponsePackage>(buf, [](const ResponsePackage& a, const ResponsePackage& b) {
        return a.result == b.result && a.command == b.command && a.body == b.body && a.field6 == b.field6;
    });
    rewriteReadsBack<EventRecordPackage>(buf, [](const EventRecordPackage& a, const EventRecordPackage& b) {
        if (a.records.size() != b.records.size()) return false;
        for (size_t i = 0; i < a.records.size(); ++i)
            if (a.records[i].eventName != b.records[i].eventName ||
                a.records[i].params != b.records[i].params ||
                a.records[i].createdMs != b.records[i].createdMs)
                return false;
        return true;
    });
    {
        SocketResponsePackage p;
        TagReader r(buf);
        checkReader(r, p.read(r), size);
    }
    {
        SocketRequestPackage p;
        TagReader r(buf);
        checkReader(r, p.read(r), size);
    }
    // The answer's envelope: the packet behind its length, then the data map.
    RequestPacket packet;
    if (decodePacket(buf.data(), buf.size(), packet)) {
        ResponsePackage response;
        decodeDataMap(packet.data, response);
    }
    // The same bytes as a compressed answer packet.
    decodeAnswerPacket(buf.data(), buf.size());
    return 0;
}
