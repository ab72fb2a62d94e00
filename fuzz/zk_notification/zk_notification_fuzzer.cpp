// The ZK SDK's notifications and the replies the ZK account reads are peer
// data. The first byte picks the reader:
//   0: one notification for UserImplZKOpenSDK::OnOpenSDKCallback, decoded
//      from the rest: a type byte (an index into kTypes), then values until
//      the input ends, each "<kind> <name index> <payload>":
//        kind 0 integer (4 bytes, little-endian), 1 text (1 length byte),
//        2 buffer (2 length bytes, little-endian), 3 array (1 count byte,
//        then per entry values up to a 0xFF byte), 4 a null data object;
//   1: the SDK's user-info body;
//   2: the reply of the ZK sign-in exchange;
//   3: the reply of the precode request.
// The account runs without SDK or callback thread, so nothing it posts is
// carried out; a picture address is pointed at a closed local port so no
// input makes the fuzzer reach the network.
#include "signkit/opensdk/user_impl_zk_opensdk.h"
#include "signkit/opensdk/zk_replies.h"

#include "outside/zkopensdk/sdk_data.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using cg::client::user::IUserCallback;
using cg::client::user::UserImplZKOpenSDK;
using zkopensdk::SdkArray;
using zkopensdk::SdkData;

constexpr long kTypes[] = {2, 3, 4, 5, 8, 9, 11, 100, 999, 6, 10, 0, -1};
const char* const kNames[] = {"ResultCode", "ResultMessage", "QRCodeImageUrl", "QRCodeState", "openid",
                              "ctk",        "UsersCount",    "Users",          "UIN",         "NickName",
                              "UserId",     "HeadImage",     "LocalLoginList", "appid",       "nickname",
                              "headurl_1",  "headurl_2",     "body",           "OpenId",      "PreCode"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);
constexpr int kMaxDepth = 3;
constexpr const char* kUnreachable = "http://127.0.0.1:9/qr.png";

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool more() const { return m_at < m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string take(size_t n) {
        if (n > m_size - m_at) n = m_size - m_at;
        std::string out(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return out;
    }
    bool peek(uint8_t value) const { return m_at < m_size && m_data[m_at] == value; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

void readValues(Reader& in, SdkData* data, int depth, bool& nullData);

SdkData* readEntry(Reader& in, int depth) {
    SdkData* entry = SdkData::create();
    bool ignored = false;
    readValues(in, entry, depth, ignored);
    return entry;
}

void readValues(Reader& in, SdkData* data, int depth, bool& nullData) {
    while (in.more()) {
        if (depth > 0 && in.peek(0xFF)) {
            in.byte();
            return;
        }
        const uint8_t kind = in.byte();
        const std::string name = kNames[in.byte() % kNameCount];
        switch (kind % 5) {
            case 0: {
                const std::string b = in.take(4);
                uint32_t v = 0;
                for (size_t i = 0; i < b.size(); ++i)
                    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
                data->putInt(name, static_cast<int32_t>(v));
                break;
            }
            case 1: {
                std::string text = in.take(in.byte());
                if (name == "QRCodeImageUrl") text = kUnreachable;
                data->putText(name, text);
                break;
            }
            case 2: {
                const size_t n = in.byte() | (static_cast<size_t>(in.byte()) << 8);
                data->putBuffer(name, in.take(n));
                break;
            }
            case 3: {
                const uint8_t count = in.byte();
                std::vector<SdkData*> items;
                for (uint8_t i = 0; i < count && in.more(); ++i)
                    items.push_back(depth < kMaxDepth ? readEntry(in, depth + 1) : nullptr);
                if (SdkArray* array = SdkArray::create(std::move(items))) data->putArray(name, array);
                break;
            }
            default:
                nullData = true;
                break;
        }
    }
}

class FreeingCallback : public IUserCallback {
public:
    void onUserEvent(int, int, int, const void* data, int size) override {
        if ((data == nullptr) != (size == 0)) std::abort();  // a block always comes with its size
        std::free(const_cast<void*>(data));
    }
};

UserImplZKOpenSDK* account() {
    static UserImplZKOpenSDK* const zk = [] {
        // A remembered account would be written into the user's settings.
        static char folder[] = "/tmp/zk_notification_fuzzXXXXXX";
        if (::mkdtemp(folder) != nullptr) ::setenv("XDG_CONFIG_HOME", folder, 1);
        static FreeingCallback callback;
        auto* made = new UserImplZKOpenSDK;
        made->setCallback(&callback);
        made->setApiBase("http://127.0.0.1:9");
        return made;
    }();
    return zk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Reader in(data + 1, size - 1);
    const char* rest = reinterpret_cast<const char*>(data + 1);
    switch (data[0] % 4) {
        case 0: {
            const long type = kTypes[in.byte() % (sizeof(kTypes) / sizeof(kTypes[0]))];
            SdkData* values = SdkData::create();
            bool nullData = false;
            readValues(in, values, 0, nullData);
            account()->OnOpenSDKCallback(type, nullData ? nullptr : values);
            values->Release();
            break;
        }
        case 1: {
            const auto info = cg::client::user::opensdk::parseZkUserInfo(std::string(rest, size - 1));
            if (info.status == info.kOk && info.ret != 0) std::abort();
            break;
        }
        case 2: {
            const auto reply = cg::client::user::opensdk::parseZkOauthReply(rest, size - 1);
            if (reply.signedIn() && (reply.sessionKey.empty() || reply.morvaToken.empty() || reply.code != 0))
                std::abort();
            break;
        }
        default: {
            const auto reply = cg::client::user::opensdk::parsePrecodeReply(rest, size - 1);
            if (reply.status != cg::client::user::opensdk::ReplyStatus::kOk && !reply.precode.empty())
                std::abort();
            break;
        }
    }
    return 0;
}
