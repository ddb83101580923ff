// The delayed program render, delay changes, the countdown and the monitor read.
// Everything here runs on audio threads except the setters: no lock, no allocation.
#include "MediaTimelineRecord.h"
#include "VRNMediaTimeline.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
          softKnee(gain > 1.0f || timeline.peakCompression.load(std::memory_order_relaxed)),
          linearBound(softKnee ? kKnee : 1.0f) {}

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

    // The limited sums as stereo frames, with the sum of their squares when asked. Where
    // no gained sum passes the knee or the clip, the limiter is the gain alone: four
    // frames at a time take that path and the rest go through the limiter one by one.
    void toStereo(const float *sums, float *out, uint32_t frames, double *sumOfSquares) const {
        uint32_t i = 0;
#if defined(__SSE2__)
        const __m128 gains = _mm_set1_ps(gain);
        const __m128 bound = _mm_set1_ps(linearBound);
        const __m128 sign = _mm_set1_ps(-0.0f);
        __m128d low = _mm_setzero_pd();
        __m128d high = _mm_setzero_pd();
        for (; i + 4 <= frames; i += 4) {
            __m128 y = _mm_mul_ps(_mm_loadu_ps(sums + i), gains);
            // False for a sum that is not a number, which the limiter must see.
            if (_mm_movemask_ps(_mm_cmple_ps(_mm_andnot_ps(sign, y), bound)) != 0xF) {
                alignas(16) float limited[4];
                for (uint32_t k = 0; k < 4; ++k) {
                    limited[k] = (*this)(sums[i + k]);
                }
                y = _mm_load_ps(limited);
            }
            _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(y, y));
            _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(y, y));
            const __m128 squares = _mm_mul_ps(y, y);
            low = _mm_add_pd(low, _mm_cvtps_pd(squares));
            high = _mm_add_pd(high, _mm_cvtps_pd(_mm_movehl_ps(squares, squares)));
        }
        double lanes[4];
        _mm_storeu_pd(lanes, low);
        _mm_storeu_pd(lanes + 2, high);
        double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#else
        double sum = 0.0;
#endif
        for (; i < frames; ++i) {
            const float sample = (*this)(sums[i]);
            out[2 * i] = sample;
            out[2 * i + 1] = sample;
            sum += static_cast<double>(sample * sample);
        }
        if (sumOfSquares) {
            *sumOfSquares += sum;
        }
    }

private:
    float gain;
    bool softKnee;
    float linearBound; // below it (inclusive) the limiter leaves a gained sum as it is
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
// Frames whose marks are checked at once: a group without a mark that applies is mixed
// by the plain ring sum, one with a mark frame by frame.
constexpr uint32_t kMarkGroup = 32;

// Slots and marks go through vector registers where the build allows, each word still
// read by one aligned 8-byte load: a wider load may split a word between two writes.
// ThreadSanitizer cannot see such loads as atomic, so its build reads word by word.
#if defined(__SSE2__) && !defined(__SANITIZE_THREAD__)
#define VRN_TIMELINE_VECTOR_READS 1

// Four consecutive words as two vectors: words 0 and 1, words 2 and 3.
[[gnu::always_inline]] inline void loadWords(const void *words, __m128 &low, __m128 &high) {
    const auto *word = static_cast<const __m128i *>(words);
    const auto at = [word](int k) {
        return _mm_loadl_epi64(
            reinterpret_cast<const __m128i *>(reinterpret_cast<const uint64_t *>(word) + k));
    };
    low = _mm_castsi128_ps(_mm_unpacklo_epi64(at(0), at(1)));
    high = _mm_castsi128_ps(_mm_unpacklo_epi64(at(2), at(3)));
}
#endif

// Whether a mark in marks[i, n) carries its position first + i, word by word.
bool markAppliesInWords(const MarkWord *marks, uint64_t first, uint32_t i, uint32_t n) {
    bool any = false;
    for (; i < n; ++i) {
        any |= (marks[i].load(std::memory_order_relaxed) ^ (first + i) << 2) < 4;
    }
    return any;
}

// False when no mark in marks[0, n) carries its position first + i: only a mark that
// does can make the frames differ from the plain ring sum. The vector path compares the
// low halves of the words alone, so it may answer true for a position 2^30 frames (6 hours)
// away; the caller then checks frame by frame.
bool mayMarkApply(const MarkWord *marks, uint64_t first, uint32_t n) {
    uint32_t i = 0;
#if defined(VRN_TIMELINE_VECTOR_READS)
    const __m128i zero = _mm_setzero_si128();
    const __m128i positionBits = _mm_set1_epi32(~3);
    const __m128i step = _mm_set1_epi32(16);
    const auto low = static_cast<int>(static_cast<uint32_t>(first << 2));
    __m128i expected = _mm_add_epi32(_mm_set1_epi32(low), _mm_setr_epi32(0, 4, 8, 12));
    __m128i hits = zero;
    for (; i + 4 <= n; i += 4) {
        __m128 words01;
        __m128 words23;
        loadWords(marks + i, words01, words23);
        const __m128i lows =
            _mm_castps_si128(_mm_shuffle_ps(words01, words23, _MM_SHUFFLE(2, 0, 2, 0)));
        hits = _mm_or_si128(
            hits,
            _mm_cmpeq_epi32(_mm_and_si128(_mm_xor_si128(lows, expected), positionBits), zero));
        expected = _mm_add_epi32(expected, step);
    }
    if (_mm_movemask_epi8(hits) != 0) {
        return true;
    }
#endif
    return markAppliesInWords(marks, first, i, n);
}

// Adds the samples that slots[0, n) hold for this lap to sums[0, n); returns how many.
uint32_t addRing(const TimelineSlot *slots, uint64_t lap, float *sums, uint32_t n) {
    if (lap >= kEmptyLap) {
        return 0; // such a lap is never stored
    }
    uint32_t i = 0;
    uint32_t found = 0;
#if defined(VRN_TIMELINE_VECTOR_READS)
    const __m128i lapBits = _mm_set1_epi32(static_cast<int>(lap));
    __m128i counts = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        __m128 words01;
        __m128 words23;
        loadWords(slots + i, words01, words23);
        const __m128 samples = _mm_shuffle_ps(words01, words23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128i laps =
            _mm_castps_si128(_mm_shuffle_ps(words01, words23, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128i match = _mm_cmpeq_epi32(laps, lapBits);
        // A slot of another lap adds +0, which leaves every sum as it was: sums start at
        // +0 or a tone sample and never become -0.
        _mm_storeu_ps(sums + i, _mm_add_ps(_mm_loadu_ps(sums + i),
                                           _mm_and_ps(samples, _mm_castsi128_ps(match))));
        counts = _mm_sub_epi32(counts, match);
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), counts);
    found = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; i < n; ++i) {
        float sample;
        if (slots[i].load(lap, sample)) {
            sums[i] += sample;
            ++found;
        }
    }
    return found;
}

// Calls visit(offset, n, index, lap) for consecutive runs of at most `group` frames from
// position `start` on, split where the ring wraps: within a run slot indexes rise by one
// and the lap stays.
template <typename Visit>
[[gnu::always_inline]] inline void forEachRun(uint64_t start, uint32_t frames, uint32_t capacity,
                                              uint32_t group, Visit visit) {
    SlotCursor slot(start, capacity);
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min({group, frames - done, capacity - slot.index});
        visit(done, n, slot.index, slot.lap);
        done += n;
        slot.index += n;
        if (slot.index == capacity) {
            slot.index = 0;
            ++slot.lap;
        }
    }
}

// The sums of `frames` (at most kMixChunk) source frames over the active sources, with dump
// marks applied, as mixFrame gives them frame by frame (the same additions in the same
// order): groups where no mark applies take the plain ring sum.
void mixChunk(VRNMediaTimeline &timeline, SourceArrays &arrays, uint64_t sourceStart,
              uint32_t frames, uint32_t tonePhase, float *sums, uint64_t &matches) {
    const uint32_t capacity = timeline.capacity;
    const uint64_t activeMask = timeline.activeMask.load();
    const uint32_t sourceCount = timeline.sourceCount.load();

    // Frames a global mark applies to, per group (kMarkGroup frames, or fewer at a wrap).
    uint8_t globalModes[kMixChunk];
    bool globalInGroup[kMixChunk];
    forEachRun(sourceStart, frames, capacity, kMarkGroup,
               [&](uint32_t offset, uint32_t n, uint32_t index, uint64_t) {
                   const MarkWord *marks = timeline.dumpMarks + index;
                   const uint64_t first = sourceStart + offset;
                   globalInGroup[offset] = mayMarkApply(marks, first, n);
                   if (!globalInGroup[offset]) {
                       std::fill_n(sums + offset, n, 0.0f);
                       return;
                   }
                   uint32_t phase = (tonePhase + offset) % kTonePeriodFrames;
                   for (uint32_t i = 0; i < n; ++i) {
                       const uint32_t mode =
                           markMode(marks[i].load(std::memory_order_relaxed), first + i);
                       globalModes[offset + i] = static_cast<uint8_t>(mode);
                       sums[offset + i] = mode == 2 ? timeline.tone[phase] : 0.0f;
                       if (++phase == kTonePeriodFrames) {
                           phase = 0;
                       }
                   }
               });

    for (uint32_t source = 0; source < sourceCount; ++source) {
        if ((activeMask >> source & 1) == 0) {
            continue;
        }
        // A global mark replaces every remote source.
        const bool remote = source >= kFirstRemoteSource;
        const MarkWord *marks = arrays.marksOf(source);
        const TimelineSlot *ring = arrays.ring(source);
        forEachRun(sourceStart, frames, capacity, kMarkGroup,
                   [&](uint32_t offset, uint32_t n, uint32_t index, uint64_t lap) {
                       const uint64_t first = sourceStart + offset;
                       const bool global = remote && globalInGroup[offset];
                       if (!global && !mayMarkApply(marks + index, first, n)) {
                           matches += addRing(ring + index, lap, sums + offset, n);
                           return;
                       }
                       uint32_t phase = (tonePhase + offset) % kTonePeriodFrames;
                       for (uint32_t i = 0; i < n; ++i) {
                           if (!global || globalModes[offset + i] == 0) {
                               const uint32_t mode = markMode(marks[index + i].load(), first + i);
                               float sample;
                               if (mode == 2) {
                                   sums[offset + i] += timeline.tone[phase];
                               } else if (mode == 0 && ring[index + i].load(lap, sample)) {
                                   sums[offset + i] += sample;
                                   ++matches;
                               }
                           }
                           if (++phase == kTonePeriodFrames) {
                               phase = 0;
                           }
                       }
                   });
    }
}

// The frames of a plain block (no countdown frame, nothing before the delay start: the
// usual case), mixed a chunk at a time.
void renderPlainFrames(VRNMediaTimeline &timeline, SourceArrays &arrays, uint64_t sourceStart,
                       float *out, uint32_t frames, uint64_t &matches, double *sumOfSquares) {
    const Limiter limiter(timeline);
    float sums[kMixChunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t count = std::min(kMixChunk, frames - done);
        const uint64_t start = sourceStart + done;
        mixChunk(timeline, arrays, start, count, static_cast<uint32_t>(start % kTonePeriodFrames),
                 sums, matches);
        limiter.toStereo(sums, out + 2 * static_cast<size_t>(done), count, sumOfSquares);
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
        renderPlainFrames(timeline, arrays, sourceStart, out, frames, matches,
                          publish ? &sumOfSquares : nullptr);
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
    const Limiter limiter(timeline);
    const uint32_t capacity = timeline.capacity;
    float sums[kMixChunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t count = std::min(kMixChunk, frames - done);
        const uint64_t start = position + done;
        std::fill_n(sums, count, 0.0f);
        const uint64_t activeMask = timeline.activeMask.load();
        const uint32_t sourceCount = timeline.sourceCount.load();
        for (uint32_t source = 0; source < sourceCount; ++source) {
            if ((activeMask >> source & 1) == 0) {
                continue;
            }
            const TimelineSlot *ring = arrays.ring(source);
            forEachRun(start, count, capacity, kMixChunk,
                       [&](uint32_t offset, uint32_t n, uint32_t index, uint64_t lap) {
                           addRing(ring + index, lap, sums + offset, n);
                       });
        }
        limiter.toStereo(sums, out + 2 * static_cast<size_t>(done), count, nullptr);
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
