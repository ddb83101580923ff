/*
 * Turns each output callback into the host time of its first frame and has the clock follower pull
 * that stretch from the timeline through the static read callback.
 */
#include "Services/PreviewAudioRenderer.h"

#include "Platform/Clock/HostClock.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double rate = 48000;
}

// The follower's callback: self is the renderer passed at construction, and m_live picks the live
// input over the delayed program.
void PreviewAudioRenderer::read(void *self, uint64_t position, float *out,
                                uint32_t frames) noexcept {
    const auto *renderer = static_cast<PreviewAudioRenderer *>(self);
    VRNMediaTimelineReadMonitor(renderer->m_timeline, position, out, frames, renderer->m_live);
}

void PreviewAudioRenderer::render(float *interleavedStereo, uint32_t frames,
                                  const OutputTimestamp *timestamp) noexcept {
    // The counter advances even for requests that play silence, so next keeps counting the frames
    // the output has asked for.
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
    // Example: a hostTime of 10 s, a sampleTime of 960 and next at 1440 give t = 10 + 480 / 48000
    // = 10.01 s. A time that is not finite or is below zero plays silence and resets the follower.
    if (!std::isfinite(t) || t < 0) {
        std::fill_n(interleavedStereo, static_cast<size_t>(frames) * 2, 0.0f);
        m_follower.reset();
        return;
    }
    if (timestamp)
        m_follower.followLosses(timestamp->lostFrames);
    // Multiplying by rate turns seconds into a position in 48 kHz frames.
    m_follower.read(interleavedStereo, frames, t * rate);
}
