#pragma once

#include "Platform/Audio/OutputTimestamp.h"
#include "Services/OutputClockFollower.h"
#include "VRNMediaTimeline.h"

#include <cstdint>

// Renders the preview monitor from the timeline on its output's real-time thread: the
// delayed program as the virtual device hears it, or the live sources a tenth of a second
// back, following the output's own clock as the program output does. No lock, no
// allocation, timeline calls only; it never changes the timeline.
class PreviewAudioRenderer {
public:
    static constexpr uint32_t maxFrames = 8192;
    static constexpr double liveLagSeconds = 0.1;

    PreviewAudioRenderer(VRNMediaTimeline *timeline, bool live) noexcept
        : m_timeline(timeline), m_live(live), m_follower(&read, this) {}

    // Fills frames of interleaved stereo at 48 kHz; a request above maxFrames plays silence.
    // timestamp is null when the output cannot tell where it stands: then now is used.
    void render(float *interleavedStereo, uint32_t frames,
                const OutputTimestamp *timestamp) noexcept;

    bool live() const noexcept { return m_live; }

private:
    static void read(void *self, uint64_t position, float *out, uint32_t frames) noexcept;

    VRNMediaTimeline *m_timeline;
    bool m_live;
    int64_t m_renderedFrames = 0;   // render thread only
    OutputClockFollower m_follower; // render thread only
};
