#pragma once

#include "Services/DriftLoop.h"
#include "Services/DriftResampler.h"

#include <cstdint>

// Keeps an output's read of the timeline on the host clock while the output's own clock
// drifts from it. Each call says where, on the timeline, its first frame ought to be (from
// the output's time report); a delay-locked loop turns the difference from where the read
// stands into the step the resampler reads at, so the read is contiguous and the delay
// exact on average. Only a jump beyond reanchorFrames (a stall, a new clock) moves the read
// at once. What it reads out never exceeds full scale.
//
// Real-time safe: read() takes no lock and allocates nothing; the render function runs on
// the caller's thread. One thread at a time; reset() from that thread or before it starts.
class OutputClockFollower {
public:
    // Renders frames (at most DriftResampler::maxFrames) of interleaved stereo from position.
    using Render = void (*)(void *context, uint64_t position, float *out, uint32_t frames);

    static constexpr double reanchorFrames = 480;

    OutputClockFollower(Render render, void *context) noexcept
        : m_render(render), m_context(context) {}

    // The next read starts afresh at its target.
    void reset() noexcept {
        m_anchored = false;
        m_lossesKnown = false;
    }
    // lostSoFar: the frames the output has played without us (its dropouts) since it
    // started. New losses move the read past them at once, as the output's clock did,
    // rather than catching up on them by bending the pitch.
    void followLosses(int64_t lostSoFar) noexcept;
    // Fills frames of interleaved stereo; target is the timeline position (fractional,
    // 48 kHz frames) at which the first of them plays.
    void read(float *out, uint32_t frames, double target) noexcept;

    // Where the read stands against the last target, in frames (positive: behind).
    double lastError() const noexcept { return m_lastError; }
    // Input frames read per output frame.
    double step() const noexcept { return m_loop.step(); }

private:
    void anchor(double target) noexcept;
    void follow(double error, uint32_t frames) noexcept;
    void renderInput(uint32_t needed) noexcept;
    static void clampToFullScale(float *samples, uint32_t count) noexcept;

    Render m_render;
    void *m_context;
    DriftResampler m_resampler;
    bool m_anchored = false;
    bool m_lossesKnown = false;
    int64_t m_losses = 0; // the output's dropouts when last told
    // Input frames per output frame. The loop locks fast after an anchor, then narrows so
    // that jitter in the output's time reports barely moves the pitch.
    DriftLoop m_loop{{2.0, 0.25, 2.0}};
    double m_lastError = 0;
};
