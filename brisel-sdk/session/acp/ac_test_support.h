#pragma once

// Test support for the stream core: a harness that owns one control block with
// recording callbacks (writes per channel, acknowledgement records, round
// trips, log lines, a manual clock, a counting allocator), and a writer of
// peer frames built byte by byte from the wire layout, independent of the
// core's own builders.
//
// The harness binds its block to the input/output network thread, as the
// stream session does: tests drive it inside onIo. The network threads run
// for the whole test program.

#include "brisel-sdk/session/acp/ac_deliver.h"
#include "brisel-sdk/session/acp/ac_frame.h"
#include "brisel-sdk/session/acp/ac_protocol.h"
#include "brisel-sdk/session/acp/ac_recv.h"
#include "brisel-sdk/session/acp/ac_send.h"

#include "brisel-sdk/base/net_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace actest {

// Starts the network threads before the first test and stops them after the
// last.
class NetThreadsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { brisel::NetThread::LaunchAll(); }
    void TearDown() override { brisel::NetThread::StopAll(); }
};
inline ::testing::Environment* const g_netThreads =
    ::testing::AddGlobalTestEnvironment(new NetThreadsEnvironment);

// Runs f on the input/output network thread and waits for it. A failed
// assertion inside f ends f only.
inline void onIo(const std::function<void()>& f) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    const bool posted = brisel::NetThread::PostTask(brisel::NetThread::IO, [&f, &done] {
        f();
        done.set_value();
    });
    ASSERT_TRUE(posted) << "the input/output thread is not running";
    finished.wait();
}

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
inline void put64(Bytes& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v >> 32));
    put32(b, static_cast<uint32_t>(v));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Deterministic payload: byte i of group gid.
inline Bytes groupBytes(uint16_t gid, size_t len) {
    Bytes b(len);
    uint32_t x = 0x9E3779B9u * (gid + 1u);
    for (size_t i = 0; i < len; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// ---- peer frames ----------------------------------------------------------

struct Option {
    uint8_t type;
    Bytes value;
};

inline Bytes handshakeFrame(uint8_t version, uint16_t channel, uint16_t mode,
                            const std::vector<Option>& options, const Bytes& payload) {
    Bytes opt;
    for (const Option& o : options) {
        opt.push_back(o.type);
        put16(opt, static_cast<uint16_t>(o.value.size()));
        append(opt, o.value);
    }
    Bytes f{AC_HANDSHAKE, version};
    put16(f, channel);
    put16(f, mode);
    if ((mode & 3) == 2) {
        put32(f, static_cast<uint32_t>(payload.size()));
        append(f, payload);
        return f;
    }
    put32(f, static_cast<uint32_t>(opt.size()));
    append(f, opt);
    if ((mode & 3) == 3) {
        put32(f, static_cast<uint32_t>(payload.size()));
        append(f, payload);
    }
    return f;
}

inline Option initGidOption(uint16_t gid) {
    Bytes v;
    put16(v, gid);
    return {AC_OPT_INIT_GROUP_ID, v};
}

// A version-4 handshake response carrying the peer's first group id.
inline Bytes peerHandshake(uint16_t first_gid, uint8_t version = 4) {
    return handshakeFrame(version, 1, 1, {initGidOption(first_gid)}, {});
}

inline uint8_t kindFlags(uint8_t kind) {
    switch (kind) {
        case AC_DATA_DROP:
            return 0x10;
        case AC_DATA_IDR:
            return 0x20;
        default:
            return 0x00;
    }
}

inline Bytes tinyFrame(uint16_t gid, const Bytes& data, uint8_t kind = AC_DATA_CONTROL) {
    Bytes f{AC_TINY_DATA, kindFlags(kind)};
    put16(f, gid);
    put16(f, static_cast<uint16_t>(data.size()));
    append(f, data);
    return f;
}

inline Bytes largeHeader(uint16_t gid, uint64_t len, uint8_t kind = AC_DATA_CONTROL) {
    Bytes f{AC_LARGE_DATA, kindFlags(kind)};
    put16(f, gid);
    put64(f, len);
    return f;
}

inline Bytes largeFrame(uint16_t gid, const Bytes& data, uint8_t kind = AC_DATA_CONTROL) {
    Bytes f = largeHeader(gid, data.size(), kind);
    append(f, data);
    return f;
}

// Section geometry: size code 0..3 (16..64 KiB sections).
inline uint32_t sectionSize(unsigned code) { return (code + 1u) * 16384u; }

inline Bytes sectionHeader(uint16_t gid, uint8_t sid, uint8_t count_minus_one, uint16_t last_len,
                           unsigned code, uint8_t kind, uint8_t position) {
    Bytes f{AC_SECTION_DATA, static_cast<uint8_t>(kindFlags(kind) | position | (code & 3))};
    put16(f, gid);
    f.push_back(count_minus_one);
    f.push_back(sid);
    put16(f, last_len);
    return f;
}

// Section sid of a whole group (payload), cut into sections of the code's size.
inline Bytes sectionFrame(uint16_t gid, const Bytes& group, unsigned code, uint8_t sid,
                          uint8_t kind = AC_DATA_CONTROL) {
    const uint32_t size = sectionSize(code);
    const size_t count = group.empty() ? 1 : (group.size() + size - 1) / size;
    const uint8_t c = static_cast<uint8_t>(count - 1);
    const uint16_t lastLen = static_cast<uint16_t>(group.size() - size * c);
    const uint8_t position = sid == c ? 0x08 : (sid == 0 ? 0x04 : 0x00);
    Bytes f = sectionHeader(gid, sid, c, lastLen, code, kind, position);
    const size_t off = static_cast<size_t>(sid) * size;
    const size_t len = sid == c ? lastLen : size;
    f.insert(f.end(), group.begin() + static_cast<long>(off), group.begin() + static_cast<long>(off + len));
    return f;
}

inline size_t sectionCount(size_t len, unsigned code) {
    const uint32_t size = sectionSize(code);
    return len == 0 ? 1 : (len + size - 1) / size;
}

inline Bytes pingFrame(uint8_t id, uint16_t channel, uint32_t ts) {
    Bytes f{AC_KEEPALIVE, static_cast<uint8_t>(id & 0x7F)};
    put16(f, channel);
    put32(f, ts);
    return f;
}

inline Bytes ackFrame(uint16_t gid, uint8_t sid) {
    Bytes f{AC_SEGMENT_ACK, sid};
    put16(f, gid);
    return f;
}

struct Block {
    uint16_t first_gid, first_sid, last_gid, last_sid;
};

inline Bytes sackFrame(uint16_t gid, uint8_t sid, const std::vector<Block>& blocks) {
    Bytes f{AC_SEGMENT_SACK, sid};
    put16(f, gid);
    f.push_back(static_cast<uint8_t>(blocks.size()));
    for (const Block& b : blocks) {
        put16(f, b.first_gid);
        put16(f, b.first_sid);
        put16(f, b.last_gid);
        put16(f, b.last_sid);
    }
    return f;
}

// ---- harness ----------------------------------------------------------------

class Core {
public:
    Core() {
        std::memset(&acp, 0, sizeof(acp));
        ac_init(&acp);
        ac_set_driver_thread(&acp, brisel::NetThread::IO);
        acp.user = this;
        ac_set_output_cb(&acp, &Core::onOutput);
        ac_set_malloc_cb(&acp, &Core::onMalloc);
        ac_set_free_cb(&acp, &Core::onFree);
        ac_set_log_cb(&acp, &Core::onLog);
        ac_set_clock_cb(&acp, &Core::onClock);
        ac_set_ack_cb(&acp, &Core::onAck);
        ac_set_segment_rtt_cb(&acp, &Core::onSegmentRtt);
        ac_set_keepalive_rtt_cb(&acp, &Core::onKeepaliveRtt);
    }
    // Whatever the core still held is released here; anything left after
    // that is a leak, reported by the leak checker.
    ~Core() { destroy_acp(&acp); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void addChannels(std::initializer_list<uint16_t> ids) {
        for (uint16_t id : ids) ac_add_session(&acp, id);
    }
    int input(uint16_t channel, const Bytes& b) {
        return ac_input(&acp, channel, b.data(), static_cast<uint32_t>(b.size()));
    }

    // Every group that can be delivered now, in delivery order.
    std::vector<Bytes> fetchAll() {
        std::vector<Bytes> out;
        for (;;) {
            uint8_t* p = nullptr;
            int64_t n = ac_app_recv(&acp, &p);
            if (n <= 0) break;
            out.emplace_back(p, p + n);
            release(p);
        }
        return out;
    }
    // gids are not part of a delivered group: tests identify groups by content.
    Bytes fetchHandshake(uint16_t channel) {
        uint8_t* p = nullptr;
        int64_t n = ac_handshake_recv(&acp, channel, &p);
        Bytes b;
        if (n > 0) b.assign(p, p + n);
        release(p);
        return b;
    }
    void release(void* p) {
        if (p != nullptr) onFree(this, p);
    }

    // Bytes written per channel, in order, and the individual writes.
    std::map<uint16_t, Bytes> written;
    std::vector<std::pair<uint16_t, Bytes>> writes;
    // Next output results to force (consumed front first); empty: write everything.
    std::vector<int> forcedResults;
    std::vector<ac_ack_info> acks;
    int ackResult = 0;
    std::vector<std::pair<uint16_t, uint16_t>> segmentRtts, keepaliveRtts;
    std::vector<std::string> logs;
    int64_t nowMs = 1000000;
    size_t liveBytes = 0, peakBytes = 0;
    std::map<void*, size_t> live;
    acpcb acp;

private:
    static Core* self(void* u) { return static_cast<Core*>(u); }
    static int onOutput(void* u, uint16_t ch, const uint8_t* d, uint32_t len) {
        Core* c = self(u);
        int r = static_cast<int>(len);
        if (!c->forcedResults.empty()) {
            r = c->forcedResults.front();
            c->forcedResults.erase(c->forcedResults.begin());
        }
        if (r > 0) {
            Bytes& w = c->written[ch];
            w.insert(w.end(), d, d + (static_cast<uint32_t>(r) < len ? static_cast<uint32_t>(r) : len));
            c->writes.emplace_back(ch, Bytes(d, d + len));
        }
        return r;
    }
    static void* onMalloc(void* u, size_t n) {
        Core* c = self(u);
        void* p = std::malloc(n == 0 ? 1 : n);
        c->live[p] = n;
        c->liveBytes += n;
        if (c->liveBytes > c->peakBytes) c->peakBytes = c->liveBytes;
        return p;
    }
    static void onFree(void* u, void* p) {
        Core* c = self(u);
        auto it = c->live.find(p);
        if (it != c->live.end()) {
            c->liveBytes -= it->second;
            c->live.erase(it);
        }
        std::free(p);
    }
    static int onLog(void* u, uint32_t level, const char* text) {
        self(u)->logs.emplace_back(std::to_string(level) + " " + text);
        return 0;
    }
    static int64_t onClock(void* u) { return self(u)->nowMs; }
    static int onAck(void* u, const ac_ack_info* info) {
        self(u)->acks.push_back(*info);
        return self(u)->ackResult;
    }
    static void onSegmentRtt(void* u, uint16_t ch, uint16_t rtt) {
        self(u)->segmentRtts.emplace_back(ch, rtt);
    }
    static void onKeepaliveRtt(void* u, uint16_t ch, uint16_t rtt) {
        self(u)->keepaliveRtts.emplace_back(ch, rtt);
    }
};

}  // namespace actest
