#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

// The delay-locked loop that keeps a resampled stream where its clock says: fed how far
// the stream's position lies from where it ought to be, it learns the ratio of the two
// clocks (rate) and gives the step to read the stream at until the next error (step). It
// locks fast after a restart, then narrows so that jitter in the errors barely moves the
// pitch. Real-time safe.
class DriftLoop {
public:
    struct Bandwidth {
        double start;            // Hz
        double locked;           // Hz
        double narrowingSeconds; // from start to locked
    };

    explicit constexpr DriftLoop(Bandwidth bandwidth) noexcept : m_bandwidth(bandwidth) {}

    // A new clock: learnt afresh.
    void restart() noexcept {
        m_rate = 1;
        m_step = 1;
        m_lockedSeconds = 0;
    }
    // The stream moved at once: it reads on at the rate learnt.
    void hold() noexcept { m_step = m_rate; }
    // error: frames the stream lies behind where it ought to be (positive: read faster);
    // frames: how long the step now set will read for.
    void follow(double error, uint32_t frames) noexcept {
        const double seconds = frames / framesPerSecond;
        m_lockedSeconds += seconds;
        const double bandwidth =
            m_bandwidth.locked + (m_bandwidth.start - m_bandwidth.locked) *
                                     std::exp(-m_lockedSeconds / m_bandwidth.narrowingSeconds);
        const double omega = 2 * std::numbers::pi * bandwidth;
        const double errorSeconds = error / framesPerSecond;
        m_rate = clampedAround1(m_rate + omega * omega * seconds * errorSeconds, maxRateDeviation);
        m_step =
            clampedAround1(m_rate + std::numbers::sqrt2 * omega * errorSeconds, maxStepDeviation);
    }

    double rate() const noexcept { return m_rate; }
    double step() const noexcept { return m_step; }

private:
    static constexpr double framesPerSecond = 48000;
    // Real clocks differ by far less; the limits only keep a wild error from bending pitch.
    static constexpr double maxRateDeviation = 0.01;
    static constexpr double maxStepDeviation = 0.015;

    static double clampedAround1(double value, double deviation) noexcept {
        return std::clamp(value, 1 - deviation, 1 + deviation);
    }

    Bandwidth m_bandwidth;
    double m_rate = 1;
    double m_step = 1;
    double m_lockedSeconds = 0; // since the last restart
};
