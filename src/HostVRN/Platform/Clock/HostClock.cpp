/*
 * Gives host-clock seconds: now() reads an installed fake clock while one is set, and
 * CLOCK_MONOTONIC otherwise.
 */
#include "Platform/Clock/HostClock.h"

#include <time.h>

std::atomic<FakeHostClock *> HostClock::s_fake{nullptr};

double HostClock::now() noexcept {
    if (FakeHostClock *fake = s_fake.load(std::memory_order_acquire))
        return fake->now();
    return monotonicNow();
}

double HostClock::monotonicNow() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds plus scaled nanoseconds: 3 s and 500000000 ns give 3.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void HostClock::installForTesting(FakeHostClock *clock) noexcept {
    s_fake.store(clock, std::memory_order_release);
}
