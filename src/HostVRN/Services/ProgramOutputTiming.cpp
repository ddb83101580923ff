#include "Services/ProgramOutputTiming.h"

namespace {
constexpr double rate = 48000;
}

void ProgramOutputTiming::prepare(double anchorHostTime) noexcept {
    m_nextOutputFrame.store(0, std::memory_order_relaxed);
    m_anchorHostTime.store(anchorHostTime, std::memory_order_relaxed);
    m_outputs.fetch_add(1, std::memory_order_release);
}

void ProgramOutputTiming::render(void *timeline, uint64_t position, float *out,
                                 uint32_t frames) noexcept {
    VRNMediaTimelineRenderOutput(static_cast<VRNMediaTimeline *>(timeline), position, out, frames);
}

void ProgramOutputTiming::fill(float *interleavedStereo, uint32_t frames,
                               const OutputTimestamp *timestamp) noexcept {
    if (const uint32_t output = m_outputs.load(std::memory_order_acquire);
        output != m_followedOutput) {
        m_followedOutput = output;
        m_follower.reset();
    }
    if (timestamp)
        m_follower.followLosses(timestamp->lostFrames);
    const int64_t next = m_nextOutputFrame.load(std::memory_order_relaxed);
    // Before the output's clock runs (or without one) the anchor times the buffers back to
    // back; with it, a buffer plays the frames still ahead of the clock's sample later.
    double t = m_anchorHostTime.load(std::memory_order_relaxed) + static_cast<double>(next) / rate;
    if (timestamp && m_hasClock.load(std::memory_order_relaxed))
        t = timestamp->hostTime + static_cast<double>(next - timestamp->sampleTime) / rate;
    m_follower.read(interleavedStereo, frames, t > 0 ? t * rate : 0);
    m_nextOutputFrame.store(next + frames, std::memory_order_relaxed);
}
