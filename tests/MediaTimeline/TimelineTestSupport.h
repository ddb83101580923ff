// Small helpers shared by the timeline tests.
#pragma once

#include "MediaTimelineRecord.h"
#include "VRNMediaTimeline.h"

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace timeline_test {

struct TimelineDeleter {
    void operator()(VRNMediaTimeline *timeline) const { VRNMediaTimelineDestroy(timeline); }
};
using Timeline = std::unique_ptr<VRNMediaTimeline, TimelineDeleter>;

inline Timeline makeTimeline(uint32_t capacity) {
    return Timeline(VRNMediaTimelineCreate(capacity));
}

inline void write(VRNMediaTimeline *timeline, uint32_t source, uint64_t start,
                  std::vector<float> samples) {
    VRNMediaTimelineWrite(timeline, source, start, samples.data(),
                          static_cast<uint32_t>(samples.size()));
}

inline void writeOne(VRNMediaTimeline *timeline, uint32_t source, uint64_t position, float x) {
    VRNMediaTimelineWrite(timeline, source, position, &x, 1);
}

inline std::vector<float> read(VRNMediaTimeline *timeline, uint32_t source, uint64_t start,
                               uint32_t count) {
    std::vector<float> out(count, 99.0f);
    VRNMediaTimelineReadSource(timeline, source, start, out.data(), count);
    return out;
}

// Renders the frames at the output position; both channels must agree.
inline std::vector<float> render(VRNMediaTimeline *timeline, uint64_t outputPosition,
                                 uint32_t frames) {
    std::vector<float> stereo(2 * static_cast<size_t>(frames), 99.0f);
    VRNMediaTimelineRenderOutput(timeline, outputPosition, stereo.data(), frames);
    std::vector<float> mono(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        mono[i] = stereo[2 * i] == stereo[2 * i + 1] ? stereo[2 * i] : 1234.0f;
    }
    return mono;
}

inline float renderOne(VRNMediaTimeline *timeline, uint64_t outputPosition) {
    return render(timeline, outputPosition, 1)[0];
}

// The dump tone at a source position, straight from its definition.
inline float toneAt(uint64_t position) {
    return std::sin(static_cast<float>(position % 48) * 0.1308997f) * 0.12589253f;
}

} // namespace timeline_test
