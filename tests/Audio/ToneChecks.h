#pragma once

// Checks on a steady 440 Hz tone after it went through the program's timing: whether it
// runs on without a jump, and where it lies against where it ought to.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace ToneChecks {

inline constexpr double rate = 48000;
inline constexpr double toneHz = 440;
inline constexpr double amplitude = 0.25;
inline constexpr size_t blockFrames = 1200;
inline constexpr size_t blocksPerSecond = 40;

inline float tone(double position) {
    return static_cast<float>(amplitude *
                              std::sin(2 * std::numbers::pi * toneHz * position / rate));
}

// Frames where the tone's second difference leaves what a steady 440 Hz tone can give:
// a skipped or repeated frame, a gap or a jump.
inline int discontinuities(const std::vector<float> &samples) {
    const double w = 2 * std::numbers::pi * toneHz / rate * 1.02;
    const double limit = amplitude * w * w * 1.5;
    int count = 0;
    for (size_t i = 1; i + 1 < samples.size(); ++i) {
        if (std::fabs(samples[i + 1] - 2.0 * samples[i] + samples[i - 1]) > limit)
            ++count;
    }
    return count;
}

// How far behind (positive) the heard tone lies from where it ought to be, in frames, for
// each 25 ms block (11 whole periods): the phase of the tone against the expected one,
// unwrapped (a block moves far less than half a period).
inline std::vector<double> delayErrors(const std::vector<float> &samples,
                                       const std::vector<double> &expected) {
    std::vector<double> errors;
    const double period = rate / toneHz;
    double previous = 0;
    for (size_t block = 0; block + blockFrames <= samples.size(); block += blockFrames) {
        double in = 0;
        double quadrature = 0;
        for (size_t i = block; i < block + blockFrames; ++i) {
            const double phase = 2 * std::numbers::pi * toneHz * expected[i] / rate;
            in += samples[i] * std::sin(phase);
            quadrature += samples[i] * std::cos(phase);
        }
        double error = -std::atan2(quadrature, in) / (2 * std::numbers::pi) * period;
        error += period * std::round((previous - error) / period);
        errors.push_back(error);
        previous = error;
    }
    return errors;
}

inline double largest(const std::vector<double> &values, size_t from = 0) {
    double worst = 0;
    for (size_t i = from; i < values.size(); ++i)
        worst = std::max(worst, std::fabs(values[i]));
    return worst;
}

} // namespace ToneChecks
