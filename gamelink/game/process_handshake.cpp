// The session's handshake: client and server shake, the encryption
// negotiation (algorithm, then the RSA-packed client key and the server's
// key reply), capability, begin, and the round-trip probe.

#include "gamelink/game/client_messages.h"
#include "gamelink/base/gamelink_errors.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_writer.h"
#include "gamelink/gamebase/game_services.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

namespace cg::client::game {

namespace {

constexpr const char* kShake = "cg::client::game::ProcessImpl::sendClientShake";
constexpr const char* kParseShake = "cg::client::game::ProcessImpl::parseControlShake";
// sendNegotiateRequest and the failure branch of parseControlShake both log under this name, so
// their lines are not found by searching for the method's own name.
constexpr const char* kNegotiate = "cg::client::game::ProcessImpl::negotiateEncryptAlgorithm";
constexpr const char* kOnEncrypt = "cg::client::game::ProcessImpl::onEncrypt";
constexpr const char* kInitCrypto = "cg::client::game::ProcessImpl::initCryptoWrapper";
constexpr const char* kNegotiateKey = "cg::client::game::ProcessImpl::negotiateEncryptKey";
constexpr const char* kCapability = "cg::client::game::ProcessImpl::capabilityExchange";
constexpr const char* kParseCapability = "cg::client::game::ProcessImpl::parseControlCapability";
constexpr const char* kBeginFn = "cg::client::game::ProcessImpl::begin";
constexpr const char* kRttTh = "cg::client::game::ProcessImpl::rttTh";
constexpr const char* kSendRtt = "cg::client::game::ProcessImpl::sendRtt";

// All eight bytes are compared, the closing zero included, so a body of just the seven letters is
// too short to match.
constexpr char kShakeTag[8] = {'M', 'o', 'r', 'v', 'a', 'C', 'G', '\0'};
// Two 16-bit fields, algorithm and key length, then two 32-bit masks: 2 + 2 + 4 + 4 = 12.
constexpr int kAlgorithmBody = 12;
// Shorter bodies are refused although only the first four bytes are read here.
constexpr int kCapabilityBody = 12;
// Half of the key length is the client's share, so the shortest share is 16 bytes.
constexpr unsigned kMinKeyLength = 32;
// The RSA-recovered key reply is read from a buffer of this size.
constexpr unsigned kKeyReplyBytes = 256;

// Values as they stand in the message. The server may send others: anything above 2 gets as far as
// onAlgorithmMessage and is refused there.
enum Algorithm : uint16_t { kAlgorithmUnknown = 0, kAlgorithmNone = 1, kAlgorithmRsaAes = 2 };

bool encryptOff() {
    bool off = cg::sys::config::keys::kGameEncryptOffDefault;
    // Without a storage the built-in default decides.
    if (auto* storage = cg::sys::config::StorageFactory::instance())
        storage->getBool(cg::sys::config::keys::kGameEncryptOff, &off);
    return off;
}

}  // namespace

// ---- client and server shake ----------------------------------------------------

bool ProcessImpl::sendClientShake() {
    // The buffer is shared, so the lock is held until send has returned; releasing it earlier
    // would let another user overwrite the frame.
    std::lock_guard<std::mutex> lock(m_buffers.bufferAMutex());
    uint8_t* f = m_buffers.bufferA();
    if (f == nullptr) return false;
    const uint32_t total = msg::buildShake(f);
    // Comes after the build and before the send, as for each frame in the handshake: it needs the
    // finished frame and its total length.
    if (!reviseSendMessageData(f, total)) {
        gameLog(kLogError, kShake, "reviseSendMessageData error");
        return false;
    }
    if (!send(frame::kClientShake, f, total)) {
        gameLog(kLogWarning, kShake, "negotiate request failed");
        return false;
    }
    return true;
}

// Returns 0 for a body too short to judge, the length when the message was dealt with, and -1 for
// a wrong tag or a request that could not be sent. With encryption switched off it settles at once
// and goes on to the capability message; otherwise it asks for an algorithm and the handshake
// continues in onEncrypt.
int ProcessImpl::parseControlShake(const uint8_t* body, int length) {
    if (body == nullptr || length < static_cast<int>(sizeof kShakeTag)) return 0;
    // After a reconnect the session keeps its keys: the shake is a no-op.
    if (m_negotiated.load()) return length;
    if (std::memcmp(body, kShakeTag, sizeof kShakeTag) != 0) {
        gameLog(kLogWarning, kParseShake, "parse control hand shake failed");
        return -1;
    }
    if (encryptOff()) {
        setState(kProcessStateEncryptSettled);
        // From here on a further shake is a no-op and sendRtt may send. The same three steps, in
        // the same order, end the encrypted path in onEncrypt.
        m_negotiated.store(true);
        capabilityExchange();
        return length;
    }
    // The state stays here if the request fails; the failure is told through the report, the
    // callback and the return value.
    setState(kProcessStateNegotiating);
    if (sendNegotiateRequest()) return length;
    gameLog(kLogError, kNegotiate, "negotiateEncryptAlgorithm failed");
    gameReportError(kProcessModule, kProcessNegotiateSendFailed, 0, "send negotiate request failed.");
    if (m_callback)
        m_callback->onProcessEncrypt(kProcessModule, kProcessNegotiateSendFailed, 0,
                                     "send negotiate request failed.");
    return -1;
}

// Sends through sendDirect, which is given no frame kind, unlike the capability and begin
// messages. It only reports success to parseControlShake, which does the error reporting.
bool ProcessImpl::sendNegotiateRequest() {
    uint8_t f[msg::kAlgorithmRequestTotal];
    writeFrameStart(f);
    const uint32_t total = msg::buildAlgorithmRequest(f);
    if (!reviseSendMessageData(f, total)) return false;
    if (!sendDirect(f, total)) {
        gameLog(kLogWarning, kNegotiate, "negotiate request failed");
        return false;
    }
    return true;
}

// ---- encryption negotiation -----------------------------------------------------

void ProcessImpl::onEncrypt(const uint8_t* payload) {
    // Expects the whole message behind payload: a 16-bit sub-type, a 16-bit body length, then the
    // body. That length is passed on as it stands, so the caller must have made sure the bytes are
    // there.
    if (payload == nullptr) return;
    const uint16_t subType = frame::readU16(payload);
    const uint16_t length = frame::readU16(payload + 2);
    const uint8_t* body = payload + frame::kBodyHeaderLength;
    // The two results are independent. An accepted algorithm sets neither, as the key reply is
    // still to come; a good key reply sets only settled; a server that wants no encryption sets
    // both, so the code is reported and the session still goes on.
    int code = 0;
    bool settled = false;
    if (subType == msg::kCryptoAlgorithm) {
        onAlgorithmMessage(body, length, &code, &settled);
    } else if (subType == msg::kCryptoKey) {
        onKeyMessage(body, length, &code, &settled);
    } else {
        gameLog(kLogWarning, kOnEncrypt, "unknown crypto message type %hu, length %hu", subType, length);
        return;
    }
    if (code != 0) {
        gameReportError(kProcessModule, code, 0, "no error");
        // The text is the same for each code, so the owner has to go by the code.
        if (m_callback) m_callback->onProcessEncrypt(kProcessModule, code, 0, "init algorithnm failed.");
    }
    if (settled) {
        setState(kProcessStateEncryptSettled);
        m_negotiated.store(true);
        capabilityExchange();
    }
}

// Takes the server's choice and, for RSA with AES, starts the key exchange. Success leaves both
// outputs untouched, because the negotiation is settled only by onKeyMessage.
void ProcessImpl::onAlgorithmMessage(const uint8_t* body, int length, int* code, bool* settled) {
    if (length < kAlgorithmBody) {
        *code = kProcessAlgorithmShort;
        gameLog(kLogError, kOnEncrypt, "message algorithm. data len is invalid.len=%d", length);
        return;
    }
    const uint16_t algorithm = frame::readU16(body);
    const uint16_t keyLength = frame::readU16(body + 2);
    const uint32_t mask = frame::readU32(body + 4);
    const uint32_t wanted = frame::readU32(body + 8);
    if (algorithm == kAlgorithmUnknown) {
        *code = kProcessAlgorithmUnknown;
        gameLog(kLogError, kOnEncrypt, "ui16Algorithm unknown.");
        return;
    }
    // Both masks must be zero to mean plain: a mask of 0 with a non-zero second value still goes
    // through the key exchange. The second value is used for nothing but this test.
    if (algorithm == kAlgorithmNone || (mask == 0 && wanted == 0)) {
        m_kindMask.store(0);
        gameLog(kLogInfo, kOnEncrypt, "do not need encrypt data");
        *code = kProcessNoEncryption;
        *settled = true;
        return;
    }
    // Held across set-up and key sending, so no other holder of the lock meets a wrapper between
    // the two. It must be recursive, since both methods called below take it again.
    std::lock_guard<std::recursive_mutex> lock(m_cryptoLock);
    // Done before the algorithm is checked against the supported ones, so a message naming
    // algorithm 3 still replaces the wrapper, and a failed set-up is reported in preference to the
    // unsupported algorithm.
    if (!initCryptoWrapper()) {
        *code = kProcessCryptoInitFailed;
        gameLog(kLogError, kOnEncrypt, "initCryptoWrapper failed");
        return;
    }
    if (algorithm > kAlgorithmRsaAes) {
        *code = kProcessAlgorithmUnsupported;
        gameLog(kLogError, kOnEncrypt, "algorithm not support. flag=%d", algorithm);
        return;
    }
    setState(kProcessStateKeyExchange);
    m_kindMask.store(mask);
    gameLog(kLogInfo, kOnEncrypt, "[negotiate]client to host crypto bit=%d", static_cast<int>(mask));
    if (!negotiateEncryptKey(keyLength)) {
        *code = kProcessKeySendFailed;
        gameLog(kLogError, kOnEncrypt, "negotiateEncryptKey failed.");
    }
}

// Completes the exchange: recover the reply with the server's public key, check it, then set up
// AES. Each failure returns its own code and leaves settled false, so no capability message
// follows.
void ProcessImpl::onKeyMessage(const uint8_t* body, int length, int* code, bool* settled) {
    // The blob must lie inside the body it arrived in.
    const unsigned blobLength = length >= 2 ? frame::readU16(body) : 0;
    // With a length of 258 a blob of 256 bytes just fits and one of 257 is refused. The test for
    // less than 2 must come first: length - 2 would otherwise be negative and turn into a huge
    // unsigned limit.
    if (length < 2 || blobLength > static_cast<unsigned>(length - 2)) {
        *code = kProcessKeyMessageShort;
        gameLog(kLogError, kOnEncrypt, "message key. data len is invalid.len=%d", length);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_cryptoLock);
    unsigned char reply[kKeyReplyBytes] = {};
    // A missing wrapper, as when a key message arrives before any algorithm message, is reported
    // as a decryption failure.
    if (!m_crypto || !m_crypto->PublicDecrypt(body + 2, blobLength, reply, sizeof reply)) {
        *code = kProcessKeyDecryptFailed;
        gameLog(kLogError, kOnEncrypt, "ParseKey failed.");
        return;
    }
    // keyLength was checked against the RSA block when the key was sent, so
    // the reply length lies inside the buffer; an unset one fails the check.
    const unsigned replyLength = m_crypto->keyLength() / 2 + CryptoData::kDigestChars;
    const bool checked = replyLength <= sizeof reply && m_crypto->checkServerKey(reply, replyLength);
    std::memset(reply, 0, sizeof reply);
    if (!checked) {
        *code = kProcessKeyCheckFailed;
        gameLog(kLogError, kOnEncrypt, "checkServerKey failed.");
        return;
    }
    // Comes after checkServerKey, because the AES key rests on the reply that has just been
    // checked.
    if (!m_crypto->InitAes()) {
        *code = kProcessAesInitFailed;
        gameLog(kLogError, kOnEncrypt, "aes init failed.");
        return;
    }
    *settled = true;
}

// Builds a fresh wrapper on each algorithm message. The old one is dropped first, so after a
// failure there is none at all, which the null tests in onKeyMessage and negotiateEncryptKey
// catch.
bool ProcessImpl::initCryptoWrapper() {
    std::lock_guard<std::recursive_mutex> lock(m_cryptoLock);
    m_crypto.reset();
    std::unique_ptr<CryptoData> crypto(new (std::nothrow) CryptoData());
    if (!crypto) {
        gameLog(kLogInfo, kInitCrypto, "crypto out of memory.");
        return false;
    }
    const std::string pem = crypto->buildServerPublicKey();
    if (pem.empty() || !crypto->Init(pem.c_str())) {
        gameLog(kLogInfo, kInitCrypto, "crypto init failed.");
        return false;
    }
    // Reached only with a loaded server key, so a non-null m_crypto has always passed Init.
    m_crypto = std::move(crypto);
    return true;
}

// Makes the client's half of the key, packs it and sends it. Needs the wrapper from
// initCryptoWrapper. A false return becomes a single error code in onAlgorithmMessage; the log
// line tells which step failed.
bool ProcessImpl::negotiateEncryptKey(unsigned keyLength) {
    std::lock_guard<std::recursive_mutex> lock(m_cryptoLock);
    if (!m_crypto) {
        gameLog(kLogError, kNegotiateKey, "_crypto_wrapper invlaid.");
        return false;
    }
    // The packed plaintext is the first keyLength bytes of a 257-byte block
    // and must fit one RSA block of the server's key.
    if (keyLength < kMinKeyLength || keyLength > CryptoData::kPackBlockBytes ||
        keyLength > m_crypto->maxPackedPlaintext()) {
        gameLog(kLogError, kNegotiateKey, "key_len invalid.len=%d", static_cast<int>(keyLength));
        return false;
    }
    // Remembered for onKeyMessage, which works out the expected reply length from it.
    m_crypto->setKeyLength(keyLength);
    // A key length of 32 gives 16 bytes; an odd one such as 33 also gives 16.
    const unsigned half = keyLength / 2;
    // Laid out as kDigestChars bytes, then the client key, then one spare zero. The leading part
    // is still zero when the buffer goes to packClientKey.
    std::vector<unsigned char> buffer(half + CryptoData::kDigestChars + 1, 0);
    const std::string key = m_crypto->GenerateClientKey(half);
    if (key.empty()) {
        gameLog(kLogError, kNegotiateKey, "client_key generate failed.");
        return false;
    }
    // Copies at most half bytes, so a longer key cannot run past its place and a shorter one is
    // followed by zeros.
    std::memcpy(buffer.data() + CryptoData::kDigestChars, key.data(), key.size() < half ? key.size() : half);
    unsigned char packed[msg::kMaxPackedKey];
    unsigned packedLength = sizeof packed;
    const bool packedOk =
        m_crypto->packClientKey(buffer.data(), half + CryptoData::kDigestChars, half, packed, packedLength);
    std::fill(buffer.begin(), buffer.end(), 0);
    if (!packedOk) {
        gameLog(kLogError, kNegotiateKey, "pack key failed.");
        return false;
    }
    // The 30 bytes beyond the largest packed key are the room for what the message puts around it.
    uint8_t f[msg::kMaxPackedKey + 30];
    writeFrameStart(f);
    const uint32_t total = msg::buildKeyRequest(f, packed, packedLength);
    // This runs on the delivery thread, which close stops before it deletes
    // the protocol, so the send gate is not needed here (and may not be
    // taken under the crypto lock).
    GameProtocol* proto = m_proto.load();
    if (proto == nullptr) {
        gameLog(kLogError, kNegotiateKey, "_proto invalid.");
        return false;
    }
    // A total of 0 counts as a failed build, and is tested first so that an empty frame is never
    // revised.
    if (total == 0 || !reviseSendMessageData(f, total)) {
        gameLog(kLogError, kNegotiateKey, "reviseSendMessageData error");
        return false;
    }
    if (!proto->send(f, static_cast<int>(total))) {
        gameLog(kLogError, kNegotiateKey, "negotiate request failed");
        return false;
    }
    return true;
}

// ---- capability and begin -------------------------------------------------------

void ProcessImpl::capabilityExchange() {
    // Follows as soon as the encryption question is settled, on either path. A failure is only
    // logged, and the handshake goes on when the server's answer reaches parseControlCapability.
    uint8_t f[msg::kCapabilityTotal];
    writeFrameStart(f);
    // The value is 3 when H.265 is offered and 1 when not. isSupportH265 consults the
    // recommendation, so the tuning must be loaded before the handshake gets here.
    const uint32_t caps = 1u | (isSupportH265() ? 2u : 0u);
    const uint32_t total = msg::buildCapability(f, caps, m_fps.load());
    if (!reviseSendMessageData(f, total) || !send(frame::kClientControl, f, total))
        gameLog(kLogWarning, kCapability, "negotiate request failed");
}

// The server's capabilities are only logged; what matters is that the answer arrived, which
// triggers begin. The length is returned even if begin fails, since the message itself was read
// and the failure goes to the owner through the callback.
int ProcessImpl::parseControlCapability(const uint8_t* body, int length) {
    if (body == nullptr || length < kCapabilityBody) return 0;
    gameLog(kLogInfo, kParseCapability, "encode caps:0x%x", frame::readU32(body));
    setState(kProcessStateCapability);
    if (begin()) {
        // Set before the callback, so an owner that asks for the state there finds the game
        // running. If begin fails, the state stays at capability.
        setState(kProcessStateGameRunning);
        if (m_callback) m_callback->onProcessBegin(kProcessModule, 0, 0, "");
    } else {
        gameLog(kLogError, kParseCapability, "send start game failed");
        if (m_callback) m_callback->onProcessBegin(kProcessModule, kProcessBeginSendFailed, 0, "");
    }
    return length;
}

bool ProcessImpl::begin() {
    // The nothrow form turns a lack of memory into a false return, which the caller passes to the
    // owner as a failed begin.
    std::unique_ptr<uint8_t[]> f(new (std::nothrow) uint8_t[msg::kBeginTotal]);
    if (!f) {
        gameLog(kLogFatal, kBeginFn, "no enough memory");
        return false;
    }
    msg::BeginParams params;
    params.codec = m_videoCodec;
    params.width = m_width.load();
    params.height = m_height.load();
    params.fps = m_fps.load();
    params.launchMode = m_launchMode;
    params.launchParam = m_launchParam;
    params.upload = m_measuredUpload.load();
    params.latency = m_measuredLatency.load();
    params.launchText = m_launchText;
    bool cut = false;
    const uint32_t total = msg::buildBegin(f.get(), params, &cut);
    // A text that is too long does not stop the game from starting: the shortened one is sent and
    // only this warning tells of it.
    if (cut)
        gameLog(kLogWarning, kBeginFn, "launch text of %zu bytes cut to %zu", m_launchText.size(),
                msg::kMaxLaunchText);
    if (!reviseSendMessageData(f.get(), total)) return false;
    if (!send(frame::kClientControl, f.get(), total)) {
        gameLog(kLogWarning, kBeginFn, "send start game failed");
        return false;
    }
    return true;
}

// ---- round-trip probe -----------------------------------------------------------

void ProcessImpl::rttTh() {
    // Thread body. The wait comes before the send, so the first probe leaves one full period after
    // the start.
    gameLog(kLogInfo, kRttTh, "rttth in");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_rttMutex);
            if (m_rttStop) break;
            // A spurious wake-up waits on: requests never come early.
            m_rttWake.wait_for(lock, std::chrono::milliseconds(kRttPeriodMs), [this] { return m_rttStop; });
            // The wait ends either by time or by a stop request, and only the flag tells which.
            // The lock is released before sendRtt, so stopRtt can set the flag while a send is
            // under way.
            if (m_rttStop) break;
        }
        sendRtt();
    }
    gameLog(kLogInfo, kRttTh, "rttth out");
}

// Does nothing until the negotiation has settled. The thread ignores the result, so a failed probe
// is simply followed by the next one a period later.
bool ProcessImpl::sendRtt() {
    if (!m_negotiated.load()) return false;
    uint8_t f[msg::kRttTotal];
    writeFrameStart(f);
    // The probe carries this side's clock and parseControlRtt subtracts the echoed value from the
    // same clock, so the server's clock need not agree.
    const uint32_t total = msg::buildRtt(f, gameTimeMs());
    if (!reviseSendMessageData(f, total)) {
        gameLog(kLogError, kSendRtt, "reviseSendMessageData error");
        return false;
    }
    return send(frame::kClientControl, f, total);
}

// May be called again, or with no thread started, thanks to the joinable test, but not from the
// probe thread itself, which cannot join itself.
void ProcessImpl::stopRtt() {
    {
        std::lock_guard<std::mutex> lock(m_rttMutex);
        // Set under the mutex, so it cannot fall between the thread's test of the flag and its
        // going to sleep, where the wake-up would be lost.
        m_rttStop = true;
    }
    m_rttWake.notify_all();
    // Joined with the mutex released: the thread needs it to see the flag, so joining under the
    // lock would hang.
    if (m_rttThread.joinable()) m_rttThread.join();
}

int ProcessImpl::parseControlRtt(const uint8_t* body, int length) {
    if (body == nullptr || length < 8) return 0;
    uint64_t echoed = 0;
    // The most significant byte comes first: a body ending in 01 02 with zeros before it gives
    // 258.
    for (int i = 0; i < 8; ++i) echoed = (echoed << 8) | body[i];
    // A probe sent at 1000 and read back at 1045 stores 45 ms.
    m_rttMs.store(gameTimeMs() - static_cast<int64_t>(echoed));
    return length;
}

}  // namespace cg::client::game
