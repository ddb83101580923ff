#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

// One cycle of an output's real-time callback that came late, with what may have made it
// late: the callback waiting to run, running long, its thread taking page faults (a major
// one reads from disk; minor ones, by the thousand, are memory the system took back and
// hands again) or being preempted.
struct LateOutputCycle {
    int64_t cycleStart = 0;    // monotonic nanoseconds at which the graph started the cycle
    int64_t cycle = 0;         // the cycle's length, in nanoseconds
    int64_t waited = 0;        // from the cycle's start to the callback
    int64_t busy = 0;          // in the callback
    int64_t sincePrevious = 0; // from the previous callback's start to this one's
    int64_t runDelay = 0;      // time the thread stood ready to run but did not, since the
                               // previous callback (-1 when the system does not tell)
    int64_t minorFaults = 0;   // the thread's page faults in the callback
    int64_t majorFaults = 0;
    int64_t minorFaultsBefore = 0; // and between the previous callback and this one
    int64_t majorFaultsBefore = 0;
    int64_t preemptions = 0; // involuntary context switches in the callback
    int64_t lostFrames = 0;  // frames the device played without us since the previous one
};

// Watches an output's real-time callback and records its late cycles for a reader on
// another thread. begin() and end() run on the real-time thread: a few system calls, no
// lock, no allocation. take() and the counters are for one reader on any other thread.
class OutputCycleMonitor {
public:
    OutputCycleMonitor() = default;
    ~OutputCycleMonitor();
    OutputCycleMonitor(const OutputCycleMonitor &) = delete;
    OutputCycleMonitor &operator=(const OutputCycleMonitor &) = delete;

    // A new output starts: its first cycle is not judged against the last one's. Any thread.
    void restart() noexcept { m_restart.store(true, std::memory_order_release); }
    // The callback starts for a cycle the graph started at cycleStart (monotonic
    // nanoseconds; 0 when unknown) lasting cycleNanoseconds.
    void begin(int64_t cycleStart, int64_t cycleNanoseconds) noexcept;
    // It ends; lostFrames: the device's dropouts so far.
    void end(int64_t lostFrames) noexcept;

    // The oldest late cycle not yet taken; false when there is none. The reader also opens
    // the callback thread's scheduler statistics here, so the real-time thread never looks
    // up a path.
    bool take(LateOutputCycle &cycle) noexcept;
    uint64_t cycles() const noexcept { return m_cycles.load(std::memory_order_relaxed); }
    uint64_t lateCycles() const noexcept { return m_late.load(std::memory_order_relaxed); }
    // Late cycles the reader did not take in time to be kept.
    uint64_t unrecorded() const noexcept { return m_unrecorded.load(std::memory_order_relaxed); }

private:
    struct ThreadUsage {
        int64_t minorFaults = 0;
        int64_t majorFaults = 0;
        int64_t preemptions = 0;
    };
    static ThreadUsage usage() noexcept;
    int64_t runDelay() noexcept;
    void openStatistics() noexcept;

    static constexpr uint32_t capacity = 64;
    std::array<LateOutputCycle, capacity> m_ring{};
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_read{0};
    std::atomic<uint64_t> m_cycles{0};
    std::atomic<uint64_t> m_late{0};
    std::atomic<uint64_t> m_unrecorded{0};
    std::atomic<bool> m_restart{false};

    // Real-time thread only.
    LateOutputCycle m_current;
    ThreadUsage m_atBegin;
    ThreadUsage m_atEnd;
    int64_t m_begun = 0;
    int64_t m_previousBegun = 0;
    int64_t m_lostFrames = -1;
    int64_t m_runDelay = -1;
    pthread_t m_thread{};  // the callback's thread, as last seen by it
    bool m_threadKnown = false;
    pid_t m_threadId = 0;

    // The callback's thread as it last told the reader, and the reader's file of its
    // scheduler statistics with the thread it belongs to (-1: none yet).
    std::atomic<pid_t> m_callbackThread{0};
    std::atomic<int> m_schedstat{-1};
    std::atomic<pid_t> m_schedstatThread{0};
};
