// Global and per-source dumps: marks over source positions that the render replaces
// by silence or the tone. Marks never land on audio that is rendered or being rendered.
#include "MediaTimelineRecord.h"
#include "VRNMediaTimeline.h"

#include <algorithm>

using namespace vrn::timeline;

namespace {

bool isDumpMode(uint32_t mode) {
    return mode == VRNMediaTimelineModeSilence || mode == VRNMediaTimelineModeTone;
}

} // namespace

extern "C" {

uint64_t VRNMediaTimelineDump(VRNMediaTimeline *timeline, uint64_t start, uint64_t end,
                              uint32_t mode) {
    if (!timeline || start >= end || !isDumpMode(mode) || end - start > timeline->capacity) {
        return end;
    }
    const uint32_t capacity = timeline->capacity;
    uint64_t result = start;
    uint64_t position = start;
    while (position < end) {
        // Reloaded for every mark: a render that overtakes the loop pushes it forward.
        const uint64_t guard = timeline->lastRender.load() + kRenderGuardFrames;
        if (position < guard) {
            position = std::min(guard, end);
            result = position;
        } else {
            timeline->dumpMarks[position % capacity].store(markWord(position, mode),
                                                           std::memory_order_relaxed);
            ++position;
        }
    }
    return result;
}

uint64_t VRNMediaTimelineDumpSource(VRNMediaTimeline *timeline, uint32_t source, uint64_t start,
                                    uint64_t end, uint32_t mode) {
    if (!timeline || source >= kSourceLimit || start >= end || !isDumpMode(mode) ||
        (timeline->activeMask.load() >> source & 1) == 0 || end - start > timeline->capacity) {
        return end;
    }
    const uint64_t guard = timeline->lastRender.load() + kRenderGuardFrames;
    const uint64_t first = std::min(std::max(guard, start), end);
    MarkWord *marks = timeline->sourceDumps[source].load(std::memory_order_relaxed);
    const uint32_t capacity = timeline->capacity;
    uint32_t index = static_cast<uint32_t>(first % capacity);
    for (uint64_t position = first; position < end; ++position) {
        marks[index].store(markWord(position, mode));
        if (++index == capacity) {
            index = 0;
        }
    }
    return first;
}

} // extern "C"
