#include "Services/MicrophoneStreamFollower.h"

#include <algorithm>
#include <cmath>

namespace {

// Below this the disagreement is the stamps' rounding, not drift: a clock that agrees
// exactly keeps reading whole samples.
constexpr double deadbandFrames = 0.01;

} // namespace

void MicrophoneStreamFollower::place(double stamp, const float *samples, uint32_t count,
                                     Write write, void *context) noexcept {
    if (count == 0 || !samples || !std::isfinite(stamp))
        return;
    if (!m_anchored) {
        anchor(stamp);
    } else {
        const double error = placedEnd() - stamp;
        m_lastError = error;
        if (error < -reanchorFrames) {
            // Samples were lost: what the stream had goes out first, the gap stays silent.
            flush(write, context);
            anchor(stamp);
        } else if (error > reanchorFrames) {
            // The stream starts again behind what is placed: what overlaps is dropped.
            flush(write, context);
            const int64_t placed = m_next;
            anchor(stamp);
            m_dropUntil = std::max(m_dropUntil, placed);
        } else {
            m_loop.follow(std::fabs(error) < deadbandFrames ? 0 : error, count);
        }
    }
    feed(samples, count, write, context);
}

// Where the next sample in lands on the timeline.
double MicrophoneStreamFollower::placedEnd() const noexcept {
    const double pending = static_cast<double>(m_resampler.inputEnd()) - m_resampler.position();
    return static_cast<double>(m_next) + pending / m_loop.rate();
}

void MicrophoneStreamFollower::anchor(double stamp) noexcept {
    // A new stream learns its clock afresh; a stall of a running one keeps what it learnt.
    const bool fresh = !m_anchored;
    if (fresh)
        m_loop.restart();
    m_anchored = true;
    m_resampler.reset(0);
    m_next = std::llround(std::clamp(stamp, -0x1p62, 0x1p62));
    if (fresh)
        m_dropUntil = m_next;
    m_loop.hold();
    m_lastError = 0;
}

void MicrophoneStreamFollower::feed(const float *samples, uint32_t count, Write write,
                                    void *context) noexcept {
    for (uint32_t done = 0; done < count;) {
        const uint32_t chunk = std::min(maxFrames, count - done);
        float *space = m_resampler.inputSpace(chunk);
        if (!space)
            return; // drained after each chunk, so there is always room
        for (uint32_t i = 0; i < chunk; ++i)
            space[2 * i] = space[2 * i + 1] = samples[done + i];
        m_last = samples[done + chunk - 1];
        m_resampler.commitInput(chunk);
        done += chunk;
        drain(UINT32_MAX, write, context);
    }
}

// Up to limit frames, as far as the input held reaches.
void MicrophoneStreamFollower::drain(uint32_t limit, Write write, void *context) noexcept {
    const double step = m_loop.step();
    for (uint32_t done = 0; done < limit;) {
        const uint32_t frames = std::min(readable(step), limit - done);
        if (frames == 0)
            break;
        m_resampler.read(m_stereo, frames, step);
        for (uint32_t i = 0; i < frames; ++i)
            m_mono[i] = m_stereo[2 * i];
        // Frames before m_dropUntil overlap audio already placed.
        const int64_t dropped = std::clamp<int64_t>(m_dropUntil - m_next, 0, frames);
        if (dropped < frames)
            write(context, m_next + dropped, m_mono + dropped,
                  frames - static_cast<uint32_t>(dropped));
        m_next += frames;
        done += frames;
    }
}

uint32_t MicrophoneStreamFollower::readable(double step) const noexcept {
    const double room = static_cast<double>(m_resampler.inputEnd() - DriftResampler::halfTaps) -
                        m_resampler.position();
    if (!(room > 0))
        return 0;
    auto frames = static_cast<uint32_t>(std::min(std::ceil(room / step), double(maxFrames)));
    while (frames > 0 && m_resampler.inputNeeded(frames, step) > 0)
        --frames;
    return frames;
}

// Writes out the samples still held for the interpolator's look-ahead, up to where the
// stream ends. Its last sample is held beyond the end: silence there would ring like a click.
void MicrophoneStreamFollower::flush(Write write, void *context) noexcept {
    const double pending = static_cast<double>(m_resampler.inputEnd()) - m_resampler.position();
    if (!(pending > 0))
        return;
    const double step = m_loop.step();
    const auto frames = static_cast<uint32_t>(std::ceil(pending / step));
    for (uint32_t needed = m_resampler.inputNeeded(frames, step); needed > 0;) {
        const uint32_t chunk = std::min(needed, maxFrames);
        float *space = m_resampler.inputSpace(chunk);
        if (!space)
            break;
        std::fill_n(space, 2 * chunk, m_last);
        m_resampler.commitInput(chunk);
        needed -= chunk;
    }
    drain(frames, write, context);
}
