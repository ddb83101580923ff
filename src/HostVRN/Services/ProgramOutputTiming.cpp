#include "Services/ProgramOutputTiming.h"

#include <cmath>
#include <limits>

namespace {
constexpr double rate = 48000;
}

void ProgramOutputTiming::prepare(double anchorHostTime) noexcept {
    m_nextOutputFrame.store(0, std::memory_order_relaxed);
    m_anchorHostTime.store(anchorHostTime, std::memory_order_relaxed);
}

void ProgramOutputTiming::fill(float *interleavedStereo, uint32_t frames,
                               const OutputTimestamp *timestamp) noexcept {
    const int64_t next = m_nextOutputFrame.load(std::memory_order_relaxed);
    // Before the output's clock runs (or without one) the anchor times the buffers back to
    // back; with it, a buffer plays the frames still ahead of the clock's sample later.
    double t = m_anchorHostTime.load(std::memory_order_relaxed) + static_cast<double>(next) / rate;
    if (timestamp && m_hasClock.load(std::memory_order_relaxed))
        t = timestamp->hostTime + static_cast<double>(next - timestamp->sampleTime) / rate;
    const double position = std::round((t > 0 ? t : 0) * rate);
    const uint64_t start = position < 18446744073709551615.0 ? static_cast<uint64_t>(position)
                                                             : std::numeric_limits<uint64_t>::max();
    VRNMediaTimelineRenderOutput(m_timeline, start, interleavedStereo, frames);
    m_nextOutputFrame.store(next + frames, std::memory_order_relaxed);
}
