// The program output's callback records its late cycles and what it went through in them,
// for the main thread to log: on the real-time thread without a lock or an allocation.
#include "Platform/Audio/OutputCycleMonitor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <time.h>

namespace {

constexpr int64_t cycle = 21'333'333; // 1,024 frames at 48 kHz

int64_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

TEST(OutputCycleMonitor, RecordsOnlyLateCyclesWithWhatMadeThemLate) {
    OutputCycleMonitor monitor;
    LateOutputCycle late;
    // In time: started at the cycle's start, done at once.
    monitor.begin(now(), cycle);
    monitor.end(0);
    EXPECT_FALSE(monitor.take(late));

    // Called 30 ms into a 21 ms cycle.
    const int64_t start = now() - 30'000'000;
    monitor.begin(start, cycle);
    monitor.end(0);
    ASSERT_TRUE(monitor.take(late));
    EXPECT_EQ(late.cycleStart, start);
    EXPECT_EQ(late.cycle, cycle);
    EXPECT_GE(late.waited, 30'000'000);
    EXPECT_LT(late.busy, late.waited);
    EXPECT_FALSE(monitor.take(late));

    // In time, but the device played 4,096 frames without us meanwhile.
    monitor.begin(now(), cycle);
    monitor.end(4096);
    ASSERT_TRUE(monitor.take(late));
    EXPECT_EQ(late.lostFrames, 4096);

    // Memory the thread touches for the first time in the callback: page faults in it.
    const size_t bytes = 8 << 20;
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    monitor.begin(now() - 2 * cycle, cycle);
    for (size_t offset = 0; offset < bytes; offset += 4096)
        static_cast<volatile char *>(memory)[offset] = 1;
    monitor.end(4096);
    munmap(memory, bytes);
    ASSERT_TRUE(monitor.take(late));
    EXPECT_GE(late.minorFaults + late.majorFaults, 1000);
    EXPECT_EQ(late.lostFrames, 0);
    EXPECT_GE(late.runDelay, -1);

    EXPECT_EQ(monitor.cycles(), 4u);
    EXPECT_EQ(monitor.lateCycles(), 3u);
    EXPECT_EQ(monitor.unrecorded(), 0u);
}

// The thread's scheduler statistics are opened by the reader, never by the callback: the
// first cycles know no run delay, those after the reader's first look do.
TEST(OutputCycleMonitor, TheReaderOpensTheCallbackThreadsStatistics) {
    OutputCycleMonitor monitor;
    LateOutputCycle late;
    std::thread([&] {
        monitor.begin(now() - 2 * cycle, cycle);
        monitor.end(0);
    }).join();
    ASSERT_TRUE(monitor.take(late));
    EXPECT_EQ(late.runDelay, -1);
    std::thread([&] {
        // Another thread: the file opened for the first is not its own.
        for (int i = 0; i < 2; ++i) {
            monitor.begin(now() - 2 * cycle, cycle);
            monitor.end(0);
        }
    }).join();
    while (monitor.take(late))
        EXPECT_EQ(late.runDelay, -1);
    for (int i = 0; i < 2; ++i) {
        monitor.begin(now() - 2 * cycle, cycle);
        monitor.end(0);
    }
    ASSERT_TRUE(monitor.take(late));
    EXPECT_EQ(late.runDelay, -1);
    ASSERT_TRUE(monitor.take(late));
    EXPECT_EQ(late.runDelay, -1); // opened only by that look
    monitor.begin(now() - 2 * cycle, cycle);
    monitor.end(0);
    monitor.begin(now() - 2 * cycle, cycle);
    monitor.end(0);
    ASSERT_TRUE(monitor.take(late));
    ASSERT_TRUE(monitor.take(late));
    EXPECT_GE(late.runDelay, 0);
}

TEST(OutputCycleMonitor, ACycleLongAfterThePreviousOneIsLateButNotANewOutputsFirst) {
    OutputCycleMonitor monitor;
    const int64_t start = now();
    monitor.begin(start, cycle);
    monitor.end(0);
    // The next callback comes four cycles on, though in time for the cycle it was called
    // for: the cycles between never reached it.
    std::this_thread::sleep_for(std::chrono::nanoseconds(4 * cycle));
    monitor.begin(now(), cycle);
    monitor.end(0);
    LateOutputCycle late;
    ASSERT_TRUE(monitor.take(late));
    EXPECT_GE(late.sincePrevious, 4 * cycle);

    // A new output's first cycle, however long after the last one's, is not late.
    std::this_thread::sleep_for(std::chrono::nanoseconds(4 * cycle));
    monitor.restart();
    monitor.begin(now(), cycle);
    monitor.end(0);
    EXPECT_FALSE(monitor.take(late));
}

// The reader on another thread takes every late cycle in order while the callback goes
// on; what found no room is counted.
TEST(OutputCycleMonitor, AReaderOnAnotherThreadTakesThemInOrder) {
    OutputCycleMonitor monitor;
    constexpr int cycles = 20000;
    std::thread callback([&] {
        for (int i = 1; i <= cycles; ++i) {
            monitor.begin(now() - 2 * cycle, cycle);
            monitor.end(i);
        }
    });
    uint64_t taken = 0;
    int64_t previousStart = 0;
    bool ordered = true;
    LateOutputCycle late;
    const auto drain = [&] {
        while (monitor.take(late)) {
            ++taken;
            ordered = ordered && late.cycleStart > previousStart;
            previousStart = late.cycleStart;
        }
    };
    while (monitor.cycles() < uint64_t(cycles))
        drain();
    callback.join();
    drain();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(monitor.lateCycles(), uint64_t(cycles));
    EXPECT_EQ(taken + monitor.unrecorded(), uint64_t(cycles));
}

} // namespace
