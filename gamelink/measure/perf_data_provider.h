#pragma once

// The process-wide performance data provider: once per second it turns the
// frame records closed in that second and the transport bytes received into
// the performance record (_perf_info_t), bit rate, frame rate, CPU, memory
// and handle figures, publishes them for the session's getters and calls
// every PerfDataListener.
//
// Feeding: onFrameInfo for every closed frame record (presenting thread; a
// few atomic adds, no lock, no allocation), onRecv for transport bytes
// (receive thread). The update thread runs from onAuth(0) (startUpdate) to
// onClose (stopUpdate).
//
// A cycle averages the eight periods over the good frames (status 0) only:
// lost frames count neither in the sums nor in the divisor. A second
// without a good frame gives an all-zero record and fps 0.
//
// Threads: all entry points may be called from any thread except that
// stopUpdate must not run on the update thread (it is refused there). The
// listener mutex is held while listeners run.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gamelink/gamebase/frame_info.h"
#include "gamelink/gamebase/game_protocol_listener.h"
#include "gamelink/measure/cpu_usage.h"
#include "gamelink/measure/measure_clock.h"
#include "gamelink/measure/perf_info.h"
#include "platform/sysfs/file_tree.h"

namespace cg::client::game {

class PerfDataProvider : public FrameInfoManagerListener, public GameProtocolDataListener {
public:
    static constexpr int64_t kCycleMs = 1000;

    // The process-wide provider over /proc/self and the client clock, made
    // on first use and kept to process exit. Its CPU log threshold comes
    // from the global cloud configuration.
    static PerfDataProvider* instance();

    // `files`/`pid`: where the process figures are read; the clock is not
    // owned; `cpuLogThreshold` is asked at every startUpdate.
    PerfDataProvider(morva::platform::FileTree files, std::string pid, IMeasureClock* clock,
                     std::function<int32_t()> cpuLogThreshold);
    ~PerfDataProvider() override;
    PerfDataProvider(const PerfDataProvider&) = delete;
    PerfDataProvider& operator=(const PerfDataProvider&) = delete;

    // FrameInfoManagerListener: a null record is ignored.
    void onFrameInfo(const _frame_info_t* record) override;
    // GameProtocolDataListener: bytes are counted, authorisation result 0
    // starts the update thread, the transport's close stops it.
    void onOpen(int, int) override {}
    void onRecv(const unsigned char* data, int length) override;
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int code, int subCode) override;
    void onAuth(int result, int value, const std::string& message) override;

    // Starts the update thread; a thread still running is stopped first.
    void startUpdate();
    // Stops and joins the update thread; nothing when none runs.
    void stopUpdate();
    bool running() const { return m_running.load(); }

    void addPerfDataListener(PerfDataListener* listener);
    void removePerfDataListener(PerfDataListener* listener);

    // Published figures of the last cycle.
    void getPerfData(_perf_info_t* out) const;
    int bitrate() const { return m_bitrate.load(); }
    int fps() const { return m_fps.load(); }
    int cpu() const { return m_cpu.load(); }
    int memoryMiB() const { return m_memory.load(); }
    int handles() const { return m_handles.load(); }
    int wholeCpu() const { return m_wholeCpu.load(); }

    // One cycle, as the update thread runs it every kCycleMs.
    void runCycle();

private:
    void updateThread(IMeasureWaiter* waiter);

    morva::platform::FileTree m_files;
    std::string m_pid;
    IMeasureClock* m_clock;
    std::function<int32_t()> m_cpuLogThresholdSource;

    // Latest record's stream facts.
    std::atomic<int32_t> m_streamId{0}, m_codec{0}, m_decodeRenderMesh{0};
    // Sums over the good frames since the last cycle, in record order:
    // pts_ets .. dts1_pts0, total.
    std::atomic<int64_t> m_sums[9];
    std::atomic<int64_t> m_firstIndex{0}, m_lastIndex{0};
    std::atomic<int64_t> m_receivedBytes{0};  // bytes this cycle; a flood passes 2^31
    std::atomic<int32_t> m_goodFrames{0};

    mutable std::mutex m_recordMutex;  // guards m_record: written per cycle, copied by getPerfData
    _perf_info_t m_record{};
    std::atomic<int32_t> m_bitrate{0}, m_fps{0}, m_cpu{0}, m_memory{0}, m_handles{0}, m_wholeCpu{0};
    CpuUsage m_cpuUsage;  // update thread only
    int32_t m_cpuLogThreshold = 0;

    std::mutex m_listenerMutex;
    std::list<PerfDataListener*> m_listeners;  // not owned

    std::mutex m_controlMutex;  // serialises startUpdate and stopUpdate
    std::atomic<bool> m_running{false};
    std::unique_ptr<IMeasureWaiter> m_stopWaiter;  // the stop event; guarded by m_controlMutex
    std::thread m_thread;
};

}  // namespace cg::client::game
