#include "Platform/Audio/OutputCycleMonitor.h"

#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t monotonicNanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

OutputCycleMonitor::~OutputCycleMonitor() {
    if (const int fd = m_schedstat.load(std::memory_order_relaxed); fd >= 0)
        close(fd);
}

OutputCycleMonitor::ThreadUsage OutputCycleMonitor::usage() noexcept {
    rusage self{};
    if (getrusage(RUSAGE_THREAD, &self) != 0)
        return {};
    return {self.ru_minflt, self.ru_majflt, self.ru_nivcsw};
}

// Nanoseconds the calling thread has spent ready to run on a run queue, from the kernel's
// scheduler statistics ("runtime wait timeslices"); -1 when it does not keep them or the
// reader has not opened them for this thread yet.
int64_t OutputCycleMonitor::runDelay() noexcept {
    // A new output may call from another thread; the reader opens its file.
    if (!m_threadKnown || !pthread_equal(m_thread, pthread_self())) {
        m_thread = pthread_self();
        m_threadKnown = true;
        m_threadId = gettid();
        m_callbackThread.store(m_threadId, std::memory_order_release);
    }
    if (m_schedstatThread.load(std::memory_order_acquire) != m_threadId)
        return -1;
    const int fd = m_schedstat.load(std::memory_order_relaxed);
    char text[96];
    const ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0)
        return -1;
    const char *end = text + length;
    const char *p = text;
    int64_t runtime = 0;
    int64_t waiting = 0;
    auto parsed = std::from_chars(p, end, runtime);
    if (parsed.ec != std::errc() || parsed.ptr == end)
        return -1;
    parsed = std::from_chars(parsed.ptr + 1, end, waiting);
    return parsed.ec == std::errc() ? waiting : -1;
}

// Reader side. The thread that owned the previous file no longer calls (one callback
// thread at a time), so that file can go.
void OutputCycleMonitor::openStatistics() noexcept {
    const pid_t thread = m_callbackThread.load(std::memory_order_acquire);
    if (thread == 0 || thread == m_schedstatThread.load(std::memory_order_relaxed))
        return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(thread));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    m_schedstatThread.store(0, std::memory_order_release);
    if (const int old = m_schedstat.exchange(fd, std::memory_order_relaxed); old >= 0)
        close(old);
    if (fd >= 0)
        m_schedstatThread.store(thread, std::memory_order_release);
}

void OutputCycleMonitor::begin(int64_t cycleStart, int64_t cycleNanoseconds) noexcept {
    if (m_restart.exchange(false, std::memory_order_acquire)) {
        m_previousBegun = 0;
        m_lostFrames = -1;
        m_runDelay = -1;
    }
    m_begun = monotonicNanoseconds();
    m_atBegin = usage();
    const int64_t delay = runDelay();
    m_current = {};
    m_current.cycleStart = cycleStart;
    m_current.cycle = cycleNanoseconds;
    m_current.waited = cycleStart > 0 ? m_begun - cycleStart : 0;
    m_current.sincePrevious = m_previousBegun > 0 ? m_begun - m_previousBegun : 0;
    m_current.runDelay = delay >= 0 && m_runDelay >= 0 ? delay - m_runDelay : -1;
    if (m_previousBegun > 0) {
        m_current.minorFaultsBefore = m_atBegin.minorFaults - m_atEnd.minorFaults;
        m_current.majorFaultsBefore = m_atBegin.majorFaults - m_atEnd.majorFaults;
    }
    m_runDelay = delay;
    m_previousBegun = m_begun;
}

void OutputCycleMonitor::end(int64_t lostFrames) noexcept {
    m_atEnd = usage();
    m_current.busy = monotonicNanoseconds() - m_begun;
    m_current.minorFaults = m_atEnd.minorFaults - m_atBegin.minorFaults;
    m_current.majorFaults = m_atEnd.majorFaults - m_atBegin.majorFaults;
    m_current.preemptions = m_atEnd.preemptions - m_atBegin.preemptions;
    m_current.lostFrames = m_lostFrames >= 0 ? lostFrames - m_lostFrames : 0;
    m_lostFrames = lostFrames;
    m_cycles.fetch_add(1, std::memory_order_relaxed);

    // Late: it finished after the cycle's end, it came more than a cycle and a half after
    // the previous one, or the device played frames without us.
    const int64_t cycle = m_current.cycle;
    const bool late = cycle > 0 && (m_current.waited + m_current.busy > cycle ||
                                    m_current.sincePrevious > cycle + cycle / 2);
    if (!late && m_current.lostFrames <= 0)
        return;
    m_late.fetch_add(1, std::memory_order_relaxed);
    const uint64_t written = m_written.load(std::memory_order_relaxed);
    if (written - m_read.load(std::memory_order_acquire) >= capacity) {
        m_unrecorded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_ring[written % capacity] = m_current;
    m_written.store(written + 1, std::memory_order_release);
}

bool OutputCycleMonitor::take(LateOutputCycle &cycle) noexcept {
    openStatistics();
    const uint64_t read = m_read.load(std::memory_order_relaxed);
    if (read == m_written.load(std::memory_order_acquire))
        return false;
    cycle = m_ring[read % capacity];
    m_read.store(read + 1, std::memory_order_release);
    return true;
}
