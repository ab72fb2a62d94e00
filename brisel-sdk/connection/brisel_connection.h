#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brisel-sdk/base/brisel_timer.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/memory_pool.h"
#include "brisel-sdk/connection/base_connection.h"
#include "brisel-sdk/connection/bsx_send_backlog.h"
#include "brisel-sdk/connection/engine_memory.h"
#include "brisel-sdk/connection/fec_input/fec_handler.h"
#include "brisel-sdk/socket/datagram_batch.h"
#include "brisel-sdk/socket/socket.h"
#include "brisel-sdk/socket/socket_factory.h"

struct bsx_pcb;

namespace brisel {

// The reliable-datagram kind of Connection: one connected UDP socket carrying
// one BSX engine, with every received datagram passing the FEC handler first.
//
// open makes the socket and the engine and posts the SYN (so send right after
// open returns -10008); a periodic tick (a pooled one-shot timer re-armed from
// its delegate, 50 ms until data flows, then 2 ms) drives the engine's
// retransmissions. What the engine's send memory cannot hold yet waits in a
// bounded backlog (BsxSendBacklog) and follows, in order, as acknowledgements
// free memory. Received datagrams are read with recvmmsg in rounds of
// at most kMaxReadsPerRound (a round ends early once the socket had fewer
// waiting; its read watch reports the next ones); in-order bytes go to onRecv in pooled buffers of at least
// kDeliveryBufferBytes, handed over without a further copy. What one engine step sends (a receive round's
// acknowledgements, a send's segments, a tick's retransmissions) leaves in
// one system call (sendmmsg) at the end of the step; a datagram the system
// refuses is lost like any other and the engine's retransmission covers it.
//
// Engine results become connection errors (engineResultToError); an error is
// reported once as onError, the engine resets the peer, the socket closes and
// the state turns 6. A FIN ends the connection (-10010) only after the bytes
// it made in-order were delivered; FEC repair segments are ordinary input,
// never an error. A datagram that fails the FEC layer's checks (anyone who
// reaches the port can send one) is dropped and counted (fecHandler()), and
// the connection goes on.
//
// Held by shared ownership (open needs it); posted continuations and the tick
// hold it weakly and do nothing once it is gone. Threads: every operation, the
// socket callbacks and the tick run on the input/output thread, and the
// connection is released there (or after that thread stopped). The buffer and
// timer pools are shared and lock themselves.
class BriselConnection : public BaseConnection,
                         public ISocketCallback,
                         public std::enable_shared_from_this<BriselConnection> {
public:
    static constexpr int kRecvBufferBytes = 1500;      // one datagram
    static constexpr int kDeliveryBufferBytes = 1500;  // above one whole segment of the advertised 1404
    static constexpr int kMaxReadsPerRound = 20;       // datagrams, also what one read call takes
    // Datagrams one engine step queues before they leave together; a 64 KiB
    // send is 51 segments of 1300 bytes.
    static constexpr int kSendBatchDatagrams = 64;
    static constexpr uint16_t kMagic = 0x6C6F;
    static constexpr int kMaxFastOpenBytes = 22;  // of the extra text, sent in the SYN
    static constexpr int kSendMemoryBytes = 512000;
    static constexpr int kSendQueueLogThreshold = 51200;

    // recvCheck 0: the tick ends the connection (-10006) once nothing was
    // received for longer than key 4; the sessions pass 1 and leave that to
    // checkConnectionAlive. Without a buffer pool or timer pool the
    // connection makes its own objects.
    BriselConnection(std::shared_ptr<MemoryPool<DataWrapper>> bufferPool,
                     std::shared_ptr<MemoryPool<BriselTimer>> timerPool, ISocketFactory* socketFactory,
                     uint8_t recvCheck = 1);
    ~BriselConnection() override;

    int open(const SocketAddr& address, int timeout) override;
    // All of length taken, or nothing: what the engine's send memory cannot
    // hold yet waits in the backlog. -12028 when the backlog's bound would be
    // passed (retry once acknowledgements drained some), -10008 before the
    // handshake completed or after the end.
    int send(const uint8_t* data, int length) override;
    // The backlog's room; any thread.
    int64_t sendRoomBytes() const override { return m_backlog.roomBytes(); }
    // Resets the peer, stops the tick, closes the socket and turns state 6.
    void close() override;
    void setFastOpenListener(const std::weak_ptr<IFastOpenListener>& listener) override;
    // Its first kMaxFastOpenBytes go into the SYN at the next open.
    void setExtraText(const std::string& text) override { m_extraText = text; }
    // Types 1, 2, 3, 8 and 9 here (ConnectionMonitorType), the rest as the base.
    int getMonitorInfo(int type, void* out, int length) override;
    void internalDealWithError(int code, const std::string& message) override;

    void OnSocketError(Socket* socket, int code) override;
    void OnDataRead(Socket* socket) override;
    void OnDataCanWrite(Socket* socket) override {}

    // The connection error for a result of the FEC input (0 for results that
    // leave the connection open) and its message.
    static int engineResultToError(int result, const char** message);

    // The FEC layer's counts of refused datagrams and segments. Input/output
    // thread.
    const FecHandler& fecHandler() const { return m_fec; }

private:
    // The tick's delegate; owned by the connection, which it points back to.
    class BsxTimer : public BriselTimer::Delegate {
    public:
        explicit BsxTimer(BriselConnection* connection) : m_connection(connection) {}
        void onTimer() override;

    private:
        BriselConnection* m_connection;
    };

    // While one is alive, what the engine sends waits in m_sendBatch; the
    // outermost one sends it when it ends. Nests.
    class OutputScope {
    public:
        explicit OutputScope(BriselConnection* connection) : m_connection(connection) {
            ++m_connection->m_outputDepth;
        }
        ~OutputScope() {
            if (--m_connection->m_outputDepth == 0) m_connection->flushOutput();
        }
        OutputScope(const OutputScope&) = delete;
        OutputScope& operator=(const OutputScope&) = delete;

    private:
        BriselConnection* m_connection;
    };

    static int socketOutput(void* owner, const uint8_t* bytes, int length);
    // Sends the datagrams waiting in m_sendBatch, counting each one sent.
    void flushOutput();
    static void* engineAlloc(void* owner, size_t size);
    static void engineFree(void* owner, void* memory);
    static uint32_t engineClock(void* owner);

    int initSocket(const SocketAddr& address);
    void registerBsx();
    void armTick();
    void OnBSXTimeout();
    int InternalRecvData();
    void InternalRecvDataWithMultTimes();
    void postRecvRound();
    // FEC input of every datagram of m_recvBatch, while the connection is open.
    void inputBatch();
    int tryFecInput(const uint8_t* data, int length);
    void stateStep();
    int deliver();
    void stopTick();

    // kMaxReadsPerRound datagrams of kRecvBufferBytes; the socket reads into it.
    std::shared_ptr<DatagramBatch> m_recvBatch;
    ISocketFactory* m_socketFactory;   // process-wide, never freed
    std::shared_ptr<Socket> m_socket;  // made by open
    std::shared_ptr<BsxTimer> m_tickDelegate;
    std::shared_ptr<BriselTimer> m_tickTimer;  // from the timer pool at open
    std::shared_ptr<MemoryPool<DataWrapper>> m_bufferPool;
    std::shared_ptr<MemoryPool<BriselTimer>> m_timerPool;
    uint8_t m_recvCheck;
    std::string m_extraText;
    bsx_pcb* m_engine = nullptr;  // malloc'd and owned; made by open
    FecHandler m_fec;
    DatagramBatch m_sendBatch{kSendBatchDatagrams, kRecvBufferBytes};
    EngineMemory m_engineMemory;  // outlives the engine's queues (released in the destructor's body)
    BsxSendBacklog m_backlog;     // emptied when the connection ends
    int m_outputDepth = 0;        // OutputScopes alive
};

}  // namespace brisel
