#include "Services/PreviewAudioRenderer.h"

#include "Platform/Clock/HostClock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double rate = 48000;
}

void PreviewAudioRenderer::render(float *interleavedStereo, uint32_t frames,
                                  const OutputTimestamp *timestamp) noexcept {
    const int64_t next = m_renderedFrames;
    m_renderedFrames += frames;
    if (frames > maxFrames) {
        std::fill_n(interleavedStereo, static_cast<size_t>(frames) * 2, 0.0f);
        return;
    }
    // Each chunk plays the frames still ahead of the stamp's sample later, as the program
    // output's do.
    double t = timestamp
                   ? timestamp->hostTime + static_cast<double>(next - timestamp->sampleTime) / rate
                   : HostClock::now();
    if (m_live)
        t -= liveLagSeconds;
    if (!std::isfinite(t) || t < 0) {
        std::fill_n(interleavedStereo, static_cast<size_t>(frames) * 2, 0.0f);
        return;
    }
    const double position = std::round(t * rate);
    const uint64_t start = position < 18446744073709551615.0 ? static_cast<uint64_t>(position)
                                                             : std::numeric_limits<uint64_t>::max();
    VRNMediaTimelineReadMonitor(m_timeline, start, interleavedStereo, frames, m_live);
}
