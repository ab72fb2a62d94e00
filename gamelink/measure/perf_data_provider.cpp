/*
 * Frame and receive callbacks add into atomic counters, and once per period the update thread
 * swaps those counters for zero and turns them into averages, rates and process figures. The
 * results are stored for the getters first and then handed to the listeners. A successful
 * authorisation starts the thread and a transport close stops it; both paths go through the
 * control mutex, so at most one update thread exists. Separate mutexes guard the finished record
 * and the listener list, which keeps the feeding callbacks free of locks.
 */
#include "gamelink/measure/perf_data_provider.h"

#include <algorithm>
#include <cstdint>

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/report/report_log.h"
#include "platform/procstat/proc_stat.h"

namespace cg::client::game {

namespace {

// The order here fixes the meaning of every index into m_sums: runCycle copies averages 0 to 7
// into named fields and treats index 3, the rtt, specially. Reorder both together. The index is
// not checked and must be 0 to 8.
int64_t periodOf(const _frame_info_t* r, int i) {
    const int64_t periods[9] = {r->pts_ets,   r->ets_dts,   r->dts_sts,   r->rtt,  r->rts_rts0,
                                r->rts0_dts0, r->dts0_dts1, r->dts1_pts0, r->total};
    return periods[i];
}

}  // namespace

// The object is never deleted, so its destructor does not run during static destruction at exit.
// Without a global configuration the threshold is 0, which turns the whole-machine CPU sampling
// off.
PerfDataProvider* PerfDataProvider::instance() {
    static PerfDataProvider* provider =
        new PerfDataProvider(morva::platform::FileTree("/"), "self", systemMeasureClock(), [] {
            auto global = cg::client::config::CloudConfigManager::getInstance()->getGlobalCloudConfig();
            return global ? global->getCpuPerfLogThreshold() : 0;
        });
    return provider;
}

PerfDataProvider::PerfDataProvider(morva::platform::FileTree files, std::string pid, IMeasureClock* clock,
                                   std::function<int32_t()> cpuLogThreshold)
    : m_files(files),
      m_pid(pid),
      m_clock(clock),
      m_cpuLogThresholdSource(std::move(cpuLogThreshold)),
      m_cpuUsage(files, pid, clock) {
    // Before C++20 a default-constructed atomic holds no defined value, so the array is zeroed
    // here, before a callback can add to it.
    for (auto& s : m_sums) s.store(0);
}

// Destroying a std::thread that is still joinable terminates the process, so the thread is joined
// first.
PerfDataProvider::~PerfDataProvider() { stopUpdate(); }

void PerfDataProvider::onFrameInfo(const _frame_info_t* record) {
    if (!record) return;
    int64_t expected = 0;
    // Zero stands for "no frame yet in this cycle": the exchange succeeds for the first record
    // only, and later ones leave the value alone. Lost frames count in this index range too.
    m_firstIndex.compare_exchange_strong(expected, record->index);
    m_lastIndex.store(record->index);
    // The averages are over good frames: a lost frame's client periods were
    // never measured, so its periods stay out of the sums as it stays out
    // of the divisor.
    if (record->loss == 0) {
        m_goodFrames.fetch_add(1);
        for (int i = 0; i < 9; ++i) m_sums[i].fetch_add(periodOf(record, i));
    }
    m_streamId.store(record->id);
    m_codec.store(record->codec);
    m_decodeRenderMesh.store(record->decode_render_mesh);
}

void PerfDataProvider::onRecv(const unsigned char*, int length) {
    // The check keeps a zero or negative length from lowering the byte count.
    if (length > 0) m_receivedBytes.fetch_add(length);
}

void PerfDataProvider::onAuth(int result, int, const std::string&) {
    // A failed authorisation only skips the start; it does not stop a thread that already runs.
    if (result == 0) startUpdate();
}

void PerfDataProvider::onClose(int, int) { stopUpdate(); }

void PerfDataProvider::startUpdate() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    // A second authorisation without a transport close between (a
    // reconnect) would otherwise leave the first thread running unjoined.
    if (m_thread.joinable()) {
        // Reached when a listener calls this from within a cycle: the thread cannot join itself,
        // so it simply keeps running.
        if (m_thread.get_id() == std::this_thread::get_id()) return;
        // Both signals are needed: the flag ends the loop if the thread is inside runCycle, the
        // wake ends a wait in progress.
        m_running.store(false);
        m_stopWaiter->wake();
        m_thread.join();
    }
    // Must be set before the thread is created, because updateThread tests it before its first
    // wait.
    m_running.store(true);
    // A plain int is enough: it is written after the old thread was joined and before the new one
    // is created, so the update thread sees it without a lock.
    m_cpuLogThreshold = m_cpuLogThresholdSource ? m_cpuLogThresholdSource() : 0;
    GAMELINK_LOG(REPORT_LOG_INFO, "PerfDataProvider::startUpdate", "cpu log perf threshold: %d",
                 m_cpuLogThreshold);
    // The thread works on a raw pointer to the waiter, so the old waiter may be replaced only
    // after the join above.
    m_stopWaiter = m_clock->newWaiter();
    m_thread = std::thread(&PerfDataProvider::updateThread, this, m_stopWaiter.get());
}

void PerfDataProvider::stopUpdate() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) return;  // a thread cannot join itself
    m_running.store(false);
    m_stopWaiter->wake();
    m_thread.join();
    m_stopWaiter.reset();
}

void PerfDataProvider::updateThread(IMeasureWaiter* waiter) {
    GAMELINK_LOG(REPORT_LOG_INFO, "PerfDataProvider::updateThread", "update th begin");
    // The wait comes before the work, so the first figures appear one full period after the start.
    // A wait that returns false ends the thread without a last partial cycle.
    while (m_running.load()) {
        if (!waiter->waitFor(kCycleMs)) break;
        runCycle();
    }
    GAMELINK_LOG(REPORT_LOG_INFO, "PerfDataProvider::updateThread", "update th end");
}

void PerfDataProvider::runCycle() {
    int64_t sums[9];
    // Reading and zeroing is one atomic step, so an addition from a callback lands either in this
    // cycle or in the next and is not lost between a load and a store.
    for (int i = 0; i < 9; ++i) sums[i] = m_sums[i].exchange(0);
    const int64_t bytes = m_receivedBytes.exchange(0);
    const int32_t good = m_goodFrames.exchange(0);
    const int64_t firstIndex = m_firstIndex.exchange(0);
    const int64_t lastIndex = m_lastIndex.exchange(0);

    // Value-initialised, so a cycle without a good frame publishes zeros, stream id and codec
    // included.
    _perf_info_t record{};
    if (good >= 1) {
        int64_t avg[8];
        // Adding 0.5 before the cut rounds non-negative averages to the nearest integer: a sum of
        // 61 over 3 frames is 20.33 and gives 20.
        for (int i = 0; i < 8; ++i) avg[i] = static_cast<int64_t>(static_cast<double>(sums[i]) / good + 0.5);
        record.pts_ets = avg[0];
        record.ets_dts = avg[1];
        record.dts_sts = avg[2];
        record.rtt = avg[3];
        record.rts_rts0 = avg[4];
        record.rts0_dts0 = avg[5];
        record.dts0_dts1 = avg[6];
        record.dts1_pts0 = avg[7];
        // The total is rebuilt from the rounded averages and takes only half of the rtt. With
        // averages 20, 21, 22, rtt 7, 23, 24, 25 and 26 the rtt adds 4 and the total is 165.
        record.total = avg[0] + avg[1] + avg[2] + static_cast<int64_t>(avg[3] * 0.5 + 0.5) + avg[4] + avg[5] +
                       avg[6] + avg[7];
        record.id = m_streamId.load();
        record.codec = m_codec.load();
        record.decode_render_mesh = m_decodeRenderMesh.load();
    }
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        m_record = record;
    }
    // Per second: the cycle is kCycleMs long. The listeners take an int:
    // a flood past 2^31 bits per second reads as the largest figure.
    const double bitsPerSecond = static_cast<double>(bytes) * 8.0 * 1000 / kCycleMs;
    // The comparison is made in double because casting a value outside the int range is undefined.
    // 1250 bytes give 10,000; 600 MiB give about 5.03e9 and are held at INT32_MAX.
    const int32_t bitrate =
        bitsPerSecond >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(bitsPerSecond);
    const int32_t fps = static_cast<int32_t>(good * 1000.0 / kCycleMs + 0.5);
    m_bitrate.store(bitrate);
    m_fps.store(fps);

    const int cpu = m_cpuUsage.processUsage();
    m_cpu.store(cpu);
    const uint64_t resident = morva::platform::readResidentBytes(m_files, m_pid).value_or(0);
    // The shift turns bytes into whole MiB, rounding down. A failed read counts as 0 here and for
    // the descriptor count below.
    m_memory.store(static_cast<int32_t>(resident >> 20));
    m_handles.store(morva::platform::readOpenDescriptorCount(m_files, m_pid).value_or(0));
    int wholeCpu = 0;
    if (m_cpuLogThreshold != 0) {
        wholeCpu = m_cpuUsage.systemUsage();
        m_wholeCpu.store(wholeCpu);
    }

    if (fps < 5)
        GAMELINK_LOG(REPORT_LOG_INFO, "PerfDataProvider::update", "low fps! fps_:%d, cpu:%d", fps, cpu);
    if (cpu > 10)
        GAMELINK_LOG(REPORT_LOG_INFO, "PerfDataProvider::update", "high cpu usage! fps_:%d, cpu:%d", fps,
                     cpu);
    // As unsigned numbers, a negative threshold becomes huge (-1 is 4,294,967,295), so a
    // percentage does not reach it and nothing is logged.
    if (m_cpuLogThreshold != 0 && static_cast<uint32_t>(wholeCpu) >= static_cast<uint32_t>(m_cpuLogThreshold))
        GAMELINK_LOG(REPORT_LOG_INFO, "PerfDataProvider::update",
                     "high whole cpu usage! fps_:%d, whole_cpu:%d index:%lld-%lld", fps, wholeCpu,
                     static_cast<long long>(firstIndex), static_cast<long long>(lastIndex));

    // The mutex is not recursive, so a listener must not add or remove listeners from its
    // callback. The record is a local variable: a listener that needs it later has to copy it.
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    for (PerfDataListener* l : m_listeners)
        l->onPerfData(&record, bitrate, fps, cpu, m_memory.load(), m_handles.load());
}

void PerfDataProvider::addPerfDataListener(PerfDataListener* listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    // Registering twice has no effect, so each listener gets one call per cycle and one removal is
    // enough.
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void PerfDataProvider::removePerfDataListener(PerfDataListener* listener) {
    // Waits for a round of callbacks in progress; once this returns, the listener is no longer
    // called and its owner may destroy it.
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end()) m_listeners.erase(it);
}

void PerfDataProvider::getPerfData(_perf_info_t* out) const {
    if (!out) return;
    // Copying under the mutex keeps the caller from seeing a mix of two cycles.
    std::lock_guard<std::mutex> lock(m_recordMutex);
    *out = m_record;
}

}  // namespace cg::client::game
