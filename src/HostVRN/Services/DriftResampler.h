#pragma once

#include <cstdint>

// Reads an interleaved stereo stream at a step slightly off one input frame per output
// frame, so an output whose clock drifts from the stream's can follow it without skipping
// or repeating a frame: a windowed-sinc interpolator over a short history of the stream.
//
// The stream is addressed by absolute frame positions. At a whole position and a step of
// exactly 1 the output is the input, bit for bit. All buffers are fixed at construction:
// reset, inputSpace, commitInput and read never allocate and take no lock (real-time safe).
// One thread at a time.
class DriftResampler {
public:
    // The interpolator reads this many frames either side of a position.
    static constexpr int halfTaps = 16;
    // The largest read and the largest single commit, in frames.
    static constexpr uint32_t maxFrames = 480;
    // Steps outside [1 - maxStepDeviation, 1 + maxStepDeviation] are clamped.
    static constexpr double maxStepDeviation = 0.02;

    DriftResampler() noexcept;

    // A new stream whose next output frame is the input frame at position; what lies before
    // it reads as silence.
    void reset(int64_t position) noexcept;

    // The absolute position of the next output frame (fractional).
    double position() const noexcept { return static_cast<double>(m_first) + m_offset; }
    // The position of the next input frame to commit.
    int64_t inputEnd() const noexcept { return m_first + m_count; }
    // Input frames still to commit before read(frames, step) can run.
    uint32_t inputNeeded(uint32_t frames, double step) const noexcept;
    // Room for frames (at most maxFrames) of input at inputEnd(); commitInput makes them part
    // of the stream.
    float *inputSpace(uint32_t frames) noexcept;
    void commitInput(uint32_t frames) noexcept;

    // Fills frames (at most maxFrames) of interleaved stereo, advancing step input frames per
    // output frame. Input not yet committed reads as silence.
    void read(float *out, uint32_t frames, double step) noexcept;

private:
    static constexpr uint32_t capacity = 2 * halfTaps + 3 * maxFrames;

    double clampedStep(double step) const noexcept;
    int64_t lastNeeded(uint32_t frames, double step) const noexcept;
    void interpolate(float *out, int64_t index, double fraction) const noexcept;
    void discardConsumed() noexcept;

    const float *m_kernel;
    float m_input[capacity * 2];
    int64_t m_first = 0;  // absolute position of m_input's first frame
    uint32_t m_count = 0; // frames held
    double m_offset = 0;  // next output frame, from m_input's first frame
};
