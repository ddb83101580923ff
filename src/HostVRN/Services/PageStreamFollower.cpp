#include "Services/PageStreamFollower.h"

#include "Services/DriftResampler.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t maxFrames = DriftResampler::maxFrames;
// Stamps are whole frames: a disagreement of one is rounding, not drift, so a stream whose
// stamps agree with its sample count keeps reading whole samples.
constexpr double deadbandFrames = 1;
// After a block wholly in the past, a next block this far behind and in line with it is a
// jump back rather than jitter (a smaller one is glided over).
constexpr int64_t confirmFrames = 480;

} // namespace

struct PageStreamFollower::Buffers {
    DriftResampler resampler;
    float stereo[2 * maxFrames];
    float mono[maxFrames];
};

PageStreamFollower::PageStreamFollower() = default;
PageStreamFollower::~PageStreamFollower() = default;
PageStreamFollower::PageStreamFollower(PageStreamFollower &&) noexcept = default;
PageStreamFollower &PageStreamFollower::operator=(PageStreamFollower &&) noexcept = default;

void PageStreamFollower::place(int64_t stamp, const float *samples, uint32_t count, Write write,
                               void *context) {
    if (count == 0 || !samples)
        return;
    if (!m_buffers)
        m_buffers = std::make_unique<Buffers>();
    if (!m_anchored) {
        anchor(stamp);
        m_lastError = 0;
    } else if (!settle(stamp, count, write, context)) {
        return;
    }
    feed(samples, count, write, context);
}

// Follows the block's stamp, or moves the stream to it when they disagree beyond jitter;
// false when the block adds nothing.
bool PageStreamFollower::settle(int64_t stamp, uint32_t count, Write write, void *context) {
    const double end = placedEnd();
    const double error = end - static_cast<double>(stamp);
    m_lastError = error;
    // A block wholly within what is placed (repeated, late, or the first after a jump
    // back) adds nothing and moves nothing.
    if (error > toleranceFrames && static_cast<double>(stamp) + count <= end) {
        m_behind = true;
        m_behindEnd = stamp + count;
        return false;
    }
    // The block that follows on from one wholly in the past confirms a jump back.
    const bool jumpedBack =
        m_behind && error > confirmFrames && std::llabs(stamp - m_behindEnd) <= confirmFrames;
    m_behind = false;
    if (error < -toleranceFrames) {
        // A gap: what the stream had goes out first, the gap stays silent.
        flush(write, context);
        anchor(stamp);
    } else if (error > toleranceFrames || jumpedBack) {
        // Behind what is placed: the stream starts again at its stamp, and what overlaps
        // the audio placed is dropped (it still primes the interpolator).
        flush(write, context);
        const int64_t placed = m_next;
        anchor(stamp);
        m_dropUntil = placed;
    } else {
        m_loop.follow(std::fabs(error) <= deadbandFrames ? 0 : error, count);
    }
    return true;
}

double PageStreamFollower::placedEnd() const noexcept {
    const DriftResampler &resampler = m_buffers->resampler;
    const double pending = static_cast<double>(resampler.inputEnd()) - resampler.position();
    return static_cast<double>(m_next) + pending / m_loop.rate();
}

void PageStreamFollower::anchor(int64_t position) noexcept {
    // A new stream learns its clock afresh; a stall of a running one keeps what it learnt.
    if (!m_anchored)
        m_loop.restart();
    m_anchored = true;
    m_buffers->resampler.reset(0);
    m_ahead = 0;
    m_behind = false;
    m_next = position;
    m_dropUntil = position;
    m_loop.hold();
}

void PageStreamFollower::feed(const float *samples, uint32_t count, Write write, void *context) {
    DriftResampler &resampler = m_buffers->resampler;
    for (uint32_t done = 0; done < count;) {
        const uint32_t chunk = std::min(maxFrames, count - done);
        float *space = resampler.inputSpace(chunk);
        if (!space)
            return; // drained after each chunk, so there is always room
        for (uint32_t i = 0; i < chunk; ++i)
            space[2 * i] = space[2 * i + 1] = samples[done + i];
        m_last = samples[done + chunk - 1];
        resampler.commitInput(chunk);
        done += chunk;
        if (m_ahead > 0) {
            // What went out ahead is read as it was written, whatever the step now.
            m_ahead -= drain(m_ahead, 1, write, context);
        }
        drain(UINT32_MAX, m_loop.step(), write, context);
    }
    writeAhead(samples, count, write, context);
}

// Up to limit frames, as far as the input held reaches; returns the frames written.
uint32_t PageStreamFollower::drain(uint32_t limit, double step, Write write, void *context) {
    Buffers &buffers = *m_buffers;
    uint32_t done = 0;
    while (done < limit) {
        const uint32_t frames = std::min(readable(step), limit - done);
        if (frames == 0)
            break;
        buffers.resampler.read(buffers.stereo, frames, step);
        for (uint32_t i = 0; i < frames; ++i)
            buffers.mono[i] = buffers.stereo[2 * i];
        deliver(buffers.mono, frames, write, context);
        m_next += frames;
        done += frames;
    }
    return done;
}

uint32_t PageStreamFollower::readable(double step) const noexcept {
    const DriftResampler &resampler = m_buffers->resampler;
    const double room =
        static_cast<double>(resampler.inputEnd() - DriftResampler::halfTaps) - resampler.position();
    if (!(room > 0))
        return 0;
    auto frames = static_cast<uint32_t>(std::min(std::ceil(room / step), double(maxFrames)));
    while (frames > 0 && resampler.inputNeeded(frames, step) > 0)
        --frames;
    return frames;
}

// Writes out the samples still held for the interpolator's look-ahead. The stream's last
// sample is held beyond its end: silence there would ring like a click.
void PageStreamFollower::flush(Write write, void *context) {
    DriftResampler &resampler = m_buffers->resampler;
    const double pending = static_cast<double>(resampler.inputEnd()) - resampler.position();
    if (!(pending > 0))
        return;
    const double step = m_loop.step();
    const auto frames = static_cast<uint32_t>(std::ceil(pending / step));
    for (uint32_t needed = resampler.inputNeeded(frames, step); needed > 0;) {
        const uint32_t chunk = std::min(needed, maxFrames);
        float *space = resampler.inputSpace(chunk);
        if (!space)
            break;
        std::fill_n(space, 2 * chunk, m_last);
        resampler.commitInput(chunk);
        needed -= chunk;
    }
    drain(frames, step, write, context);
    m_ahead = 0;
}

// While the stream reads whole samples at a step of exactly 1, what the interpolator still
// holds back is known already: it goes out now, and the next block writes the same again.
void PageStreamFollower::writeAhead(const float *samples, uint32_t count, Write write,
                                    void *context) {
    const DriftResampler &resampler = m_buffers->resampler;
    const double position = resampler.position();
    if (m_loop.step() != 1 || m_loop.rate() != 1 || position != std::floor(position))
        return;
    const int64_t pending = resampler.inputEnd() - static_cast<int64_t>(position);
    if (pending > 0 && pending <= static_cast<int64_t>(count)) {
        m_ahead = static_cast<uint32_t>(pending);
        deliver(samples + (count - pending), m_ahead, write, context);
    }
}

// Writes frames from m_next on, less what falls before m_dropUntil.
void PageStreamFollower::deliver(const float *samples, uint32_t frames, Write write,
                                 void *context) const {
    const int64_t dropped = std::clamp<int64_t>(m_dropUntil - m_next, 0, frames);
    if (dropped < frames)
        write(context, m_next + dropped, samples + dropped,
              frames - static_cast<uint32_t>(dropped));
}
