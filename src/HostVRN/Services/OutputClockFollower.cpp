#include "Services/OutputClockFollower.h"

#include <algorithm>
#include <cmath>

namespace {

// Errors below this are rounding, not drift: a clock that agrees exactly reads whole frames.
constexpr double deadbandFrames = 0.01;

} // namespace

void OutputClockFollower::read(float *out, uint32_t frames, double target) noexcept {
    for (uint32_t done = 0; done < frames;) {
        const uint32_t chunk = std::min(DriftResampler::maxFrames, frames - done);
        // Within one call the later chunks carry on at the estimated rate.
        const double expected = target + done * m_loop.rate();
        const double error = expected - m_resampler.position();
        if (!m_anchored || !(std::fabs(error) <= reanchorFrames))
            anchor(expected);
        else
            follow(std::fabs(error) < deadbandFrames ? 0 : error, chunk);
        renderInput(m_resampler.inputNeeded(chunk, m_loop.step()));
        float *chunkOut = out + 2 * static_cast<size_t>(done);
        m_resampler.read(chunkOut, chunk, m_loop.step());
        clampToFullScale(chunkOut, 2 * chunk);
        done += chunk;
    }
}

// The mix arrives limited to full scale, but interpolating between its samples rings
// above it where it was clipped or steep (a square wave's corners): what leaves for the
// device is held to full scale here, the last stage. Samples within it pass untouched.
void OutputClockFollower::clampToFullScale(float *samples, uint32_t count) noexcept {
    for (uint32_t i = 0; i < count; ++i)
        samples[i] = std::clamp(samples[i], -1.0f, 1.0f);
}

void OutputClockFollower::anchor(double target) noexcept {
    // A new output learns its clock afresh; a stall of a running one keeps what it learnt.
    if (!m_anchored)
        m_loop.restart();
    m_anchored = true;
    const double limit = 0x1p62;
    const double position = target > 0 ? std::min(std::round(target), limit) : 0;
    m_resampler.reset(static_cast<int64_t>(position));
    m_loop.hold();
    m_lastError = 0;
}

void OutputClockFollower::followLosses(int64_t lostSoFar) noexcept {
    const int64_t frames = m_lossesKnown ? lostSoFar - m_losses : 0;
    m_lossesKnown = true;
    m_losses = lostSoFar;
    // The output's frames, in the timeline's at the rate learnt.
    if (m_anchored && frames > 0)
        m_resampler.reset(static_cast<int64_t>(
            std::round(m_resampler.position() + static_cast<double>(frames) * m_loop.rate())));
}

void OutputClockFollower::follow(double error, uint32_t frames) noexcept {
    m_loop.follow(error, frames);
    m_lastError = error;
}

void OutputClockFollower::renderInput(uint32_t needed) noexcept {
    // Even pieces: a render never covers more than one output buffer of the timeline.
    const uint32_t pieces = (needed + DriftResampler::maxFrames - 1) / DriftResampler::maxFrames;
    for (uint32_t left = pieces; left > 0; --left) {
        const uint32_t frames = (needed + left - 1) / left;
        float *space = m_resampler.inputSpace(frames);
        if (!space)
            return;
        m_render(m_context, static_cast<uint64_t>(m_resampler.inputEnd()), space, frames);
        m_resampler.commitInput(frames);
        needed -= frames;
    }
}
