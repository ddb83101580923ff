// The delayed program render, delay changes, the countdown and the monitor read.
// Everything here runs on audio threads except the setters: no lock, no allocation.
#include "MediaTimelineRecord.h"
#include "VRNMediaTimeline.h"

#include <algorithm>
#include <cmath>

using namespace vrn::timeline;

namespace {

constexpr uint64_t kCountdownLengthMask = 0x3FFFFF; // bits 0-21
constexpr unsigned kCountdownStartShift = 22;
constexpr uint64_t kScheduledDelayMask = 0x1FFFFF; // bits 0-20
constexpr unsigned kScheduledBoundaryShift = 21;

constexpr uint64_t kBeepPeriodFrames = 48000;
constexpr uint64_t kBeepOffsetFrames = 36000; // the first beep comes 0.25 s after the start
constexpr uint64_t kBeepLengthFrames = 4800;
constexpr float kBeepRampFrames = 240.0f;
constexpr float kToneAmplitude = 0.12589253f; // -18 dBFS

constexpr float kKnee = 0.85f;

// Gain, then a soft knee above 0.85 when boosting or compressing, else a hard clip.
// The settings are read once per block: a block never mixes two gains.
class Limiter {
public:
    explicit Limiter(const VRNMediaTimeline &timeline)
        : gain(timeline.mixGain.load(std::memory_order_relaxed)),
          softKnee(gain > 1.0f || timeline.peakCompression.load(std::memory_order_relaxed)) {}

    [[gnu::always_inline]] float operator()(float mix) const {
        const float y = mix * gain;
        const float magnitude = std::fabs(y);
        if (softKnee && magnitude > kKnee && std::isfinite(y)) {
            const float over = magnitude - kKnee;
            const float room = 1.0f - kKnee;
            return std::copysign(kKnee + room * over / (over + room), y);
        }
        if (std::isnan(y)) [[unlikely]] {
            // Only 0 x infinity gets here; silence is the one safe sample for the device.
            return 0.0f;
        }
        return std::clamp(y, -1.0f, 1.0f);
    }

private:
    float gain;
    bool softKnee;
};

float countdownSample(const VRNMediaTimeline &timeline, uint64_t sinceStart) {
    const uint64_t f = (sinceStart + kBeepOffsetFrames) % kBeepPeriodFrames;
    if (f >= kBeepLengthFrames) {
        return 0.0f;
    }
    const uint64_t edge = std::min(kBeepLengthFrames - f, f);
    const float amplitude =
        std::min(static_cast<float>(edge) / kBeepRampFrames, 1.0f) * kToneAmplitude;
    return timeline.sine[f % kTonePeriodFrames] * amplitude;
}

// Each source's ring and marks, read once per buffer: installed arrays never move. An
// array still missing here is read again once its source is seen active, which
// orders it after its installation.
class SourceArrays {
public:
    explicit SourceArrays(const VRNMediaTimeline &timeline) : timeline(timeline) {
        for (uint32_t source = 0; source < kSourceLimit; ++source) {
            rings[source] = timeline.rings[source].load(std::memory_order_relaxed);
            marks[source] = timeline.sourceDumps[source].load(std::memory_order_relaxed);
        }
    }

    const TimelineSlot *ring(uint32_t source) {
        if (!rings[source]) [[unlikely]] {
            rings[source] = timeline.rings[source].load(std::memory_order_relaxed);
        }
        return rings[source];
    }

    const MarkWord *marksOf(uint32_t source) {
        if (!marks[source]) [[unlikely]] {
            marks[source] = timeline.sourceDumps[source].load(std::memory_order_relaxed);
        }
        return marks[source];
    }

private:
    const VRNMediaTimeline &timeline;
    const TimelineSlot *rings[kSourceLimit];
    const MarkWord *marks[kSourceLimit];
};

// The sum of one source frame over the active sources, with dump marks applied.
[[gnu::always_inline]] inline float mixFrame(VRNMediaTimeline &timeline, SourceArrays &arrays,
                                             uint64_t position, SlotCursor slot, float tone,
                                             uint64_t &matches) {
    const uint32_t index = slot.index;
    const uint32_t globalMode =
        markMode(timeline.dumpMarks[index].load(std::memory_order_relaxed), position);
    float sum = globalMode == 2 ? tone : 0.0f;
    const uint64_t activeMask = timeline.activeMask.load();
    for (uint32_t source = 0; source < timeline.sourceCount.load(); ++source) {
        if ((activeMask >> source & 1) == 0) {
            continue;
        }
        if (globalMode != 0 && source >= kFirstRemoteSource) {
            break; // a global mark replaces every remote source
        }
        const uint32_t mode = markMode(arrays.marksOf(source)[index].load(), position);
        if (mode != 0) {
            if (mode == 2) {
                sum += tone;
            }
            continue;
        }
        float sample;
        if (arrays.ring(source)[index].load(slot.lap, sample)) {
            sum += sample;
            ++matches;
        }
    }
    return sum;
}

// Frames mixed at once, source by source: each ring and mark array is then read as one
// run instead of hopping between all of them every frame.
constexpr uint32_t kMixChunk = 480;

// The sums of `frames` (at most kMixChunk) source frames over the active sources, with dump
// marks applied, as mixFrame gives them frame by frame.
void mixChunk(VRNMediaTimeline &timeline, SourceArrays &arrays, uint64_t sourceStart,
              uint32_t frames, uint32_t tonePhase, float *sums, uint64_t &matches) {
    const uint32_t capacity = timeline.capacity;
    uint8_t globalModes[kMixChunk];
    {
        SlotCursor slot(sourceStart, capacity);
        uint32_t phase = tonePhase;
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t mode = markMode(
                timeline.dumpMarks[slot.index].load(std::memory_order_relaxed), sourceStart + i);
            globalModes[i] = static_cast<uint8_t>(mode);
            sums[i] = mode == 2 ? timeline.tone[phase] : 0.0f;
            slot.advance(capacity);
            if (++phase == kTonePeriodFrames) {
                phase = 0;
            }
        }
    }
    const uint64_t activeMask = timeline.activeMask.load();
    const uint32_t sourceCount = timeline.sourceCount.load();
    for (uint32_t source = 0; source < sourceCount; ++source) {
        if ((activeMask >> source & 1) == 0) {
            continue;
        }
        // A global mark replaces every remote source.
        const bool remote = source >= kFirstRemoteSource;
        const MarkWord *marks = arrays.marksOf(source);
        const TimelineSlot *ring = arrays.ring(source);
        SlotCursor slot(sourceStart, capacity);
        uint32_t phase = tonePhase;
        for (uint32_t i = 0; i < frames; ++i) {
            if (!remote || globalModes[i] == 0) {
                const uint32_t mode = markMode(marks[slot.index].load(), sourceStart + i);
                float sample;
                if (mode == 2) {
                    sums[i] += timeline.tone[phase];
                } else if (mode == 0 && ring[slot.index].load(slot.lap, sample)) {
                    sums[i] += sample;
                    ++matches;
                }
            }
            slot.advance(capacity);
            if (++phase == kTonePeriodFrames) {
                phase = 0;
            }
        }
    }
}

// The frames of a plain block (no countdown frame, nothing before the delay start: the
// usual case), mixed a chunk at a time.
void renderPlainFrames(VRNMediaTimeline &timeline, SourceArrays &arrays, uint64_t sourceStart,
                       float *out, uint32_t frames, uint64_t &matches, double &sumOfSquares) {
    const Limiter limitMix(timeline);
    float sums[kMixChunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t count = std::min(kMixChunk, frames - done);
        const uint64_t start = sourceStart + done;
        mixChunk(timeline, arrays, start, count, static_cast<uint32_t>(start % kTonePeriodFrames),
                 sums, matches);
        for (uint32_t i = 0; i < count; ++i) {
            const float sample = limitMix(sums[i]);
            out[2 * (done + i)] = sample;
            out[2 * (done + i) + 1] = sample;
            sumOfSquares += static_cast<double>(sample * sample);
        }
        done += count;
    }
}

// The frames of a block with countdown frames or frames before the delay start, frame by
// frame.
void renderFrames(VRNMediaTimeline &timeline, SourceArrays &arrays, uint64_t sourceStart,
                  float *out, uint32_t frames, uint64_t delayFrames, uint64_t countdownStart,
                  uint64_t countdownLength, uint64_t delayStart, uint64_t &matches,
                  double &sumOfSquares) {
    const Limiter limitMix(timeline);
    const uint32_t capacity = timeline.capacity;
    SlotCursor slot(sourceStart, capacity);
    uint32_t tonePhase = static_cast<uint32_t>(sourceStart % kTonePeriodFrames);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t position = sourceStart + i;
        const uint64_t outputPosition = position + delayFrames;
        float sample;
        if (outputPosition >= countdownStart && outputPosition - countdownStart < countdownLength) {
            sample = countdownSample(timeline, outputPosition - countdownStart);
        } else if (position < delayStart) {
            sample = 0.0f;
        } else {
            sample = limitMix(
                mixFrame(timeline, arrays, position, slot, timeline.tone[tonePhase], matches));
        }
        out[2 * i] = sample;
        out[2 * i + 1] = sample;
        sumOfSquares += static_cast<double>(sample * sample);
        slot.advance(capacity);
        if (++tonePhase == kTonePeriodFrames) {
            tonePhase = 0;
        }
    }
}

// One block at one delay: source positions sourceStart.. to out, frames x 2 channels.
void renderBlock(VRNMediaTimeline &timeline, SourceArrays &arrays, uint64_t sourceStart, float *out,
                 uint32_t frames, uint64_t delayFrames, uint64_t countdownWord, bool publish) {
    if (publish) {
        timeline.lastRender.store(sourceStart);
        timeline.renderCount.fetch_add(1);
    }
    const uint64_t delayStart = timeline.delayStart.load();
    if (frames == 0) {
        if (publish) {
            timeline.matches.store(0);
            timeline.outputLevel.store(0.0f);
        }
        return;
    }
    const uint64_t countdownStart = countdownWord >> kCountdownStartShift;
    const uint64_t countdownLength = countdownWord & kCountdownLengthMask;
    // Output positions of the block: [firstOutput, firstOutput + frames).
    const uint64_t firstOutput = sourceStart + delayFrames;
    const bool countdownInBlock = countdownLength != 0 && countdownStart < firstOutput + frames &&
                                  firstOutput < countdownStart + countdownLength;
    const bool plain = !countdownInBlock && sourceStart >= delayStart;
    uint64_t matches = 0;
    double sumOfSquares = 0.0;
    if (plain) {
        renderPlainFrames(timeline, arrays, sourceStart, out, frames, matches, sumOfSquares);
    } else {
        renderFrames(timeline, arrays, sourceStart, out, frames, delayFrames, countdownStart,
                     countdownLength, delayStart, matches, sumOfSquares);
    }
    if (publish) {
        timeline.matches.store(matches);
        timeline.outputLevel.store(static_cast<float>(std::sqrt(sumOfSquares / frames)));
    }
}

uint64_t sourceStartFor(uint64_t outputPosition, uint64_t delayFrames) {
    return outputPosition < delayFrames ? 0 : outputPosition - delayFrames;
}

void renderOutput(VRNMediaTimeline &timeline, uint64_t outputPosition, float *out, uint32_t frames,
                  bool publish) {
    const uint64_t scheduled = timeline.scheduledDelay.load();
    const uint64_t delayFrames = timeline.delay.load();
    const uint64_t countdownWord = timeline.countdown.load();
    const uint64_t boundary = scheduled >> kScheduledBoundaryShift;
    const uint64_t newDelay = scheduled & kScheduledDelayMask;
    SourceArrays arrays(timeline);

    if (outputPosition < boundary && boundary - outputPosition < frames) {
        const auto before = static_cast<uint32_t>(boundary - outputPosition);
        renderBlock(timeline, arrays, sourceStartFor(outputPosition, delayFrames), out, before,
                    delayFrames, countdownWord, publish);
        outputPosition = boundary;
        frames -= before;
        out += 2 * static_cast<size_t>(before);
    }
    if (scheduled != 0 && outputPosition >= boundary) {
        // A longer delay fills with the countdown from the boundary on.
        const uint64_t added = newDelay > delayFrames ? newDelay - delayFrames : 0;
        renderBlock(timeline, arrays, sourceStartFor(outputPosition, newDelay), out, frames,
                    newDelay, added | boundary << kCountdownStartShift, publish);
    } else {
        renderBlock(timeline, arrays, sourceStartFor(outputPosition, delayFrames), out, frames,
                    delayFrames, countdownWord, publish);
    }
}

void renderLive(VRNMediaTimeline &timeline, uint64_t position, float *out, uint32_t frames) {
    SourceArrays arrays(timeline);
    const Limiter limitMix(timeline);
    const uint32_t capacity = timeline.capacity;
    float sums[kMixChunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t count = std::min(kMixChunk, frames - done);
        std::fill_n(sums, count, 0.0f);
        const uint64_t activeMask = timeline.activeMask.load();
        const uint32_t sourceCount = timeline.sourceCount.load();
        for (uint32_t source = 0; source < sourceCount; ++source) {
            if ((activeMask >> source & 1) == 0) {
                continue;
            }
            const TimelineSlot *ring = arrays.ring(source);
            SlotCursor slot(position + done, capacity);
            for (uint32_t i = 0; i < count; ++i) {
                float sample;
                if (ring[slot.index].load(slot.lap, sample)) {
                    sums[i] += sample;
                }
                slot.advance(capacity);
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            const float limited = limitMix(sums[i]);
            out[2 * (done + i)] = limited;
            out[2 * (done + i) + 1] = limited;
        }
        done += count;
    }
}

} // namespace

extern "C" {

void VRNMediaTimelineSetDelay(VRNMediaTimeline *timeline, uint32_t delayFrames,
                              uint64_t delayStart) {
    if (!timeline) {
        return;
    }
    // Start before delay, and the scheduled change last: a render never pairs a new
    // delay with an old start.
    timeline->delayStart.store(delayStart);
    timeline->delay.store(delayFrames);
    timeline->scheduledDelay.store(0);
}

void VRNMediaTimelineScheduleDelay(VRNMediaTimeline *timeline, uint64_t boundary,
                                   uint32_t newDelayFrames) {
    if (timeline) {
        timeline->scheduledDelay.store(newDelayFrames | boundary << kScheduledBoundaryShift);
    }
}

void VRNMediaTimelineSetCountdown(VRNMediaTimeline *timeline, uint64_t start,
                                  uint32_t lengthFrames) {
    if (timeline) {
        timeline->countdown.store(lengthFrames | start << kCountdownStartShift);
    }
}

void VRNMediaTimelineSetPeakCompression(VRNMediaTimeline *timeline, bool enabled) {
    if (timeline) {
        timeline->peakCompression.store(enabled, std::memory_order_relaxed);
    }
}

void VRNMediaTimelineSetMixGain(VRNMediaTimeline *timeline, float gain) {
    // A gain that is not finite would put noise or NaN on air: keep the previous one.
    if (timeline && std::isfinite(gain)) {
        timeline->mixGain.store(gain, std::memory_order_relaxed);
    }
}

void VRNMediaTimelineRenderOutput(VRNMediaTimeline *timeline, uint64_t outputPosition, float *out,
                                  uint32_t frames) {
    if (timeline && out) {
        renderOutput(*timeline, outputPosition, out, frames, true);
    }
}

void VRNMediaTimelineReadMonitor(VRNMediaTimeline *timeline, uint64_t outputPosition, float *out,
                                 uint32_t frames, bool live) {
    if (!timeline || !out || frames > timeline->capacity) {
        return;
    }
    if (live) {
        renderLive(*timeline, outputPosition, out, frames);
    } else {
        renderOutput(*timeline, outputPosition, out, frames, false);
    }
}

} // extern "C"
