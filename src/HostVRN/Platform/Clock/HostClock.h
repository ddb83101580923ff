#pragma once

#include <atomic>
#include <cstdint>

class FakeHostClock;

// The host clock: CLOCK_MONOTONIC in seconds. Capture stamps, output stamps and page
// audio share this axis (PipeWire stamps with the same clock). Any thread may call now().
class HostClock {
public:
    // Host-clock seconds now; the installed fake clock's value while a test installs one.
    static double now() noexcept;
    // The real monotonic clock, never the fake (PipeWire stamps are compared with it).
    static double monotonicNow() noexcept;
    static double fromNanoseconds(int64_t nanoseconds) noexcept {
        return static_cast<double>(nanoseconds) / 1e9;
    }

    // Tests: make now() read the given clock; nullptr restores the monotonic clock.
    // The clock must outlive its installation.
    static void installForTesting(FakeHostClock *clock) noexcept;

private:
    static std::atomic<FakeHostClock *> s_fake;
};

// A clock that tests set by hand; readable from any thread.
class FakeHostClock {
public:
    explicit FakeHostClock(double seconds = 1000.0) : m_seconds(seconds) {}
    double now() const noexcept { return m_seconds.load(std::memory_order_relaxed); }
    void set(double seconds) noexcept { m_seconds.store(seconds, std::memory_order_relaxed); }
    void advance(double seconds) noexcept { set(now() + seconds); }

private:
    std::atomic<double> m_seconds;
};

// Installs a fake clock for the scope of a test.
class ScopedFakeHostClock {
public:
    explicit ScopedFakeHostClock(double seconds = 1000.0) : clock(seconds) {
        HostClock::installForTesting(&clock);
    }
    ~ScopedFakeHostClock() { HostClock::installForTesting(nullptr); }
    ScopedFakeHostClock(const ScopedFakeHostClock &) = delete;
    ScopedFakeHostClock &operator=(const ScopedFakeHostClock &) = delete;

    FakeHostClock clock;
};
