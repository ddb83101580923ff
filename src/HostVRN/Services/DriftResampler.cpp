/*
 * Implements the resampler with a table of Kaiser-windowed sinc kernels that is built once and
 * shared, with each output frame interpolated from halfTaps frames on either side by blending the
 * two nearest phase rows. Input is appended to the end of a fixed history buffer through
 * inputSpace and commitInput. read moves m_offset forward by the clamped step, then shifts out
 * frames no later read can reach; m_first and m_offset move together, so position() is unchanged
 * by the shift. A caller asks inputNeeded before read so the taps of every frame to be read are
 * held, since a frame missing any tap reads as zero.
 */
#include "Services/DriftResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

// 32 taps: halfTaps - 1 = 15 frames before the frame, the frame itself, and 16 after. interpolate
// sums them four at a time, so taps must stay a multiple of 4.
constexpr int taps = 2 * DriftResampler::halfTaps;
// Kernel rows per input frame; the coefficients between two rows are interpolated.
constexpr int phases = 512;
// The Kaiser window's shape parameter, used both for each tap and for the normalising value
// window.
constexpr double kaiserBeta = 8.0;

// Power series of the zeroth-order modified Bessel function: each term is the previous one times
// (x / 2k)², summed for k from 1 to 39 after the leading 1.
double besselI0(double x) {
    double sum = 1;
    double term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// Row p holds the taps for an output frame p / phases past an input frame, from the
// frame halfTaps - 1 before it to the frame halfTaps after it. The cut-off sits at the
// input's Nyquist frequency so that every whole-frame row is exactly one tap of 1: for a
// step this close to 1 nothing folds back that the input did not already hold.
std::vector<float> buildKernel() {
    // phases + 1 rows, so interpolate can blend row phases - 1 with row phases, which is the
    // identity tap moved one frame on.
    std::vector<float> table(static_cast<size_t>(phases + 1) * taps);
    const double window = besselI0(kaiserBeta);
    for (int p = 0; p <= phases; ++p) {
        float *row = table.data() + static_cast<size_t>(p) * taps;
        double sum = 0;
        for (int j = 0; j < taps; ++j) {
            const int k = j - (DriftResampler::halfTaps - 1);
            const double x = k - static_cast<double>(p) / phases;
            double value = 0;
            // Whole-frame rows (p = 0 and p = phases) are set exactly, which also avoids dividing
            // by zero in the sinc at x = 0.
            if (p % phases == 0) {
                value = x == 0 ? 1 : 0;
            } else {
                // r is the tap's distance scaled to the window's half-width; the max keeps the
                // square root real at the very edge.
                const double r = x / DriftResampler::halfTaps;
                const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                value = sinc * besselI0(kaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / window;
            }
            row[j] = static_cast<float>(value);
            sum += value;
        }
        // Each row is normalised to sum to 1 so a constant signal keeps its level at every phase;
        // whole-frame rows already sum to 1 and stay exact.
        for (int j = 0; j < taps; ++j)
            row[j] = static_cast<float>(row[j] / sum);
    }
    return table;
}

const float *kernel() {
    // Built on first use and then shared by every resampler; the language guarantees a
    // function-local static is initialised only once.
    static const std::vector<float> table = buildKernel();
    return table.data();
}

} // namespace

DriftResampler::DriftResampler() noexcept : m_kernel(kernel()) {
    reset(0);
}

void DriftResampler::reset(int64_t position) noexcept {
    // Fifteen silent frames of history are placed before position. Example: reset(1000) gives
    // m_first 985, m_count 15, m_offset 15, so position() is 1000.
    std::fill_n(m_input, (halfTaps - 1) * 2, 0.0f);
    m_first = position - (halfTaps - 1);
    m_count = halfTaps - 1;
    m_offset = halfTaps - 1;
}

double DriftResampler::clampedStep(double step) const noexcept {
    // The negated test also catches NaN, which becomes the lowest step.
    if (!(step >= 1 - maxStepDeviation))
        return 1 - maxStepDeviation;
    return std::min(step, 1 + maxStepDeviation);
}

int64_t DriftResampler::lastNeeded(uint32_t frames, double step) const noexcept {
    // The last output frame sits at m_offset + (frames - 1) * step, and its taps reach halfTaps
    // frames past its whole index. Example: offset 15, 480 frames at step 1 gives 494 + 16 = 510.
    const double last = m_offset + (frames > 0 ? frames - 1 : 0) * clampedStep(step);
    return static_cast<int64_t>(std::floor(last)) + halfTaps;
}

uint32_t DriftResampler::inputNeeded(uint32_t frames, double step) const noexcept {
    // Frames up to and including lastNeeded must be held. Continuing the example, 511 - 15 leaves
    // 496 frames to commit, which takes two commits of at most 480 each.
    const int64_t missing = lastNeeded(frames, step) + 1 - static_cast<int64_t>(m_count);
    return missing > 0 ? static_cast<uint32_t>(missing) : 0;
}

float *DriftResampler::inputSpace(uint32_t frames) noexcept {
    // Null when the request exceeds maxFrames or the fixed buffer lacks room for it.
    if (frames > maxFrames || frames > capacity - m_count)
        return nullptr;
    return m_input + static_cast<size_t>(m_count) * 2;
}

void DriftResampler::commitInput(uint32_t frames) noexcept {
    // Commits no more than the space left, so m_count never exceeds capacity.
    m_count += std::min(frames, capacity - m_count);
}

void DriftResampler::interpolate(float *out, int64_t index, double fraction) const noexcept {
    // A frame whose 32 taps are not all held reads as silence.
    if (index < halfTaps - 1 || index + halfTaps >= static_cast<int64_t>(m_count)) {
        out[0] = out[1] = 0.0f;
        return;
    }
    const float *frame = m_input + static_cast<size_t>(index) * 2;
    // A whole position is copied directly, which is how a step of exactly 1 reproduces the input
    // bit for bit.
    if (fraction == 0) {
        out[0] = frame[0];
        out[1] = frame[1];
        return;
    }
    // Example: fraction 0.3 gives scaled 153.6, row 153 and blend 0.6. The min keeps a fraction
    // that rounds up to 512 inside the table.
    const double scaled = fraction * phases;
    const int row = std::min(static_cast<int>(scaled), phases - 1);
    const auto blend = static_cast<float>(scaled - row);
    const float *a = m_kernel + static_cast<size_t>(row) * taps;
    const float *b = a + taps;
    // x starts halfTaps - 1 frames before index, lining up with tap 0 of the row.
    const float *x = frame - static_cast<size_t>(halfTaps - 1) * 2;
    // Independent partial sums: the additions need not wait for one another.
    float left[4] = {};
    float right[4] = {};
    for (int j = 0; j < taps; j += 4) {
        for (int k = 0; k < 4; ++k) {
            const float c = a[j + k] + (b[j + k] - a[j + k]) * blend;
            left[k] += x[2 * (j + k)] * c;
            right[k] += x[2 * (j + k) + 1] * c;
        }
    }
    out[0] = (left[0] + left[1]) + (left[2] + left[3]);
    out[1] = (right[0] + right[1]) + (right[2] + right[3]);
}

void DriftResampler::read(float *out, uint32_t frames, double step) noexcept {
    frames = std::min(frames, maxFrames);
    step = clampedStep(step);
    for (uint32_t i = 0; i < frames; ++i) {
        // Each position is computed from m_offset rather than accumulated, so rounding does not
        // build up across a read.
        const double at = m_offset + i * step;
        const double whole = std::floor(at);
        interpolate(out + 2 * static_cast<size_t>(i), static_cast<int64_t>(whole), at - whole);
    }
    m_offset += frames * step;
    discardConsumed();
}

void DriftResampler::discardConsumed() noexcept {
    // Frames before halfTaps - 1 ahead of the next output frame can never be read again. Example:
    // offset 495 keeps from 480, so 480 frames are dropped and the offset becomes 15.
    const int64_t keepFrom = static_cast<int64_t>(std::floor(m_offset)) - (halfTaps - 1);
    if (keepFrom <= 0)
        return;
    const auto drop = static_cast<uint32_t>(std::min<int64_t>(keepFrom, m_count));
    std::memmove(m_input, m_input + static_cast<size_t>(drop) * 2,
                 static_cast<size_t>(m_count - drop) * 2 * sizeof(float));
    m_count -= drop;
    m_first += drop;
    m_offset -= drop;
}
