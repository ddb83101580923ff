// The delayed program render, delay changes, the countdown and the monitor read.
// Everything here runs on audio threads except the setters: no lock, no allocation.
#include "MediaTimelineRecord.h"
#include "VRNMediaTimeline.h"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace vrn::timeline;

namespace vrn::timeline {
#if defined(__x86_64__)
std::atomic<bool> useAvx2{[] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}()};
#else
std::atomic<bool> useAvx2{false};
#endif
} // namespace vrn::timeline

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

// Eight frames or words at a time where the processor has AVX2, four elsewhere.
#if defined(__x86_64__)
#define VRN_TIMELINE_AVX2 1
#endif

[[maybe_unused]] bool wide() {
    return useAvx2.load(std::memory_order_relaxed);
}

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

    // The limited sums as stereo frames, with the sum of their squares when asked.
    void toStereo(const float *sums, float *out, uint32_t frames, double *sumOfSquares) const {
        if (sumOfSquares) {
            *sumOfSquares += stereo<true>(sums, out, frames);
        } else {
            stereo<false>(sums, out, frames);
        }
    }

private:
    // Where no gained sum passes the knee or the clip, the limiter is the gain alone:
    // four or eight frames at a time take that path and the rest go through the limiter
    // one by one. The squares add up in four lanes, frame i in lane i mod 4, whichever
    // path the frames take.
    template <bool squares> double stereo(const float *sums, float *out, uint32_t frames) const {
        uint32_t i = 0;
        double sum = 0.0;
#if defined(VRN_TIMELINE_AVX2)
        if (wide()) {
            return stereoWide<squares>(sums, out, frames);
        }
#endif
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
                y = _mm_loadu_ps(limitFour(sums + i).data());
            }
            _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(y, y));
            _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(y, y));
            if constexpr (squares) {
                const __m128 square = _mm_mul_ps(y, y);
                low = _mm_add_pd(low, _mm_cvtps_pd(square));
                high = _mm_add_pd(high, _mm_cvtps_pd(_mm_movehl_ps(square, square)));
            }
        }
        if constexpr (squares) {
            double lanes[4];
            _mm_storeu_pd(lanes, low);
            _mm_storeu_pd(lanes + 2, high);
            sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        }
#endif
        return stereoTail<squares>(sums, out, i, frames, sum);
    }

#if defined(VRN_TIMELINE_AVX2)
    template <bool squares>
    [[gnu::target("avx2")]] double stereoWide(const float *sums, float *out,
                                              uint32_t frames) const {
        const __m256 gains = _mm256_set1_ps(gain);
        const __m256 bound = _mm256_set1_ps(linearBound);
        const __m256 sign = _mm256_set1_ps(-0.0f);
        __m256d lanes = _mm256_setzero_pd();
        uint32_t i = 0;
        for (; i + 8 <= frames; i += 8) {
            __m256 y = _mm256_mul_ps(_mm256_loadu_ps(sums + i), gains);
            // False for a sum that is not a number, which the limiter must see.
            if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, y), bound, _CMP_LE_OQ)) !=
                0xFF) {
                const auto front = limitFour(sums + i);
                const auto back = limitFour(sums + i + 4);
                y = _mm256_setr_ps(front[0], front[1], front[2], front[3], back[0], back[1],
                                   back[2], back[3]);
            }
            const __m256 low = _mm256_unpacklo_ps(y, y);  // frames 0 1 | 4 5, doubled
            const __m256 high = _mm256_unpackhi_ps(y, y); // frames 2 3 | 6 7, doubled
            _mm256_storeu_ps(out + 2 * i, _mm256_permute2f128_ps(low, high, 0x20));
            _mm256_storeu_ps(out + 2 * i + 8, _mm256_permute2f128_ps(low, high, 0x31));
            if constexpr (squares) {
                const __m256 square = _mm256_mul_ps(y, y);
                lanes = _mm256_add_pd(lanes, _mm256_cvtps_pd(_mm256_castps256_ps128(square)));
                lanes = _mm256_add_pd(lanes, _mm256_cvtps_pd(_mm256_extractf128_ps(square, 1)));
            }
        }
        alignas(32) double sumLanes[4];
        _mm256_store_pd(sumLanes, lanes);
        _mm256_zeroupper();
        // Four frames more, through the limiter itself (which leaves the sums below its
        // bound as the gain alone would), their squares in the same lanes.
        double sum = 0.0;
        if (i + 4 <= frames) {
            const auto y = limitFour(sums + i);
            for (uint32_t k = 0; k < 4; ++k) {
                out[2 * (i + k)] = y[k];
                out[2 * (i + k) + 1] = y[k];
                sumLanes[k] += static_cast<double>(y[k] * y[k]);
            }
            i += 4;
        }
        if constexpr (squares) {
            sum = (sumLanes[0] + sumLanes[1]) + (sumLanes[2] + sumLanes[3]);
        }
        return stereoTail<squares>(sums, out, i, frames, sum);
    }
#endif

    std::array<float, 4> limitFour(const float *sums) const {
        return {(*this)(sums[0]), (*this)(sums[1]), (*this)(sums[2]), (*this)(sums[3])};
    }

    template <bool squares>
    double stereoTail(const float *sums, float *out, uint32_t i, uint32_t frames,
                      double sum) const {
        for (; i < frames; ++i) {
            const float sample = (*this)(sums[i]);
            out[2 * i] = sample;
            out[2 * i + 1] = sample;
            if constexpr (squares) {
                sum += static_cast<double>(sample * sample);
            }
        }
        return sum;
    }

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
// Slots and marks go through vector registers where the build allows, each word read by
// one aligned 8-byte load, or with AVX2 by an aligned 16-byte load of two (below): x86
// makes no wider load atomic, and one that is not may split a word between two writes.
// ThreadSanitizer cannot see such loads as atomic, so its build reads word by word.
#if defined(__SSE2__) && !defined(__SANITIZE_THREAD__)
#define VRN_TIMELINE_VECTOR_READS 1

// One word into the low half of a vector. Written out as movq: a plain load may be merged
// with its neighbour into one 16-byte access that nothing makes atomic.
[[gnu::always_inline]] inline __m128i loadWord(const uint64_t *word) {
    __m128i value;
    asm("movq %1, %0" : "=x"(value) : "m"(*word));
    return value;
}

// Four consecutive words as two vectors: words 0 and 1, words 2 and 3.
[[gnu::always_inline]] inline void loadWords(const void *words, __m128 &low, __m128 &high) {
    const auto *word = static_cast<const uint64_t *>(words);
    low = _mm_castsi128_ps(_mm_unpacklo_epi64(loadWord(word), loadWord(word + 1)));
    high = _mm_castsi128_ps(_mm_unpacklo_epi64(loadWord(word + 2), loadWord(word + 3)));
}
#endif

// Where the processor has AVX2, eight words go through one register, read as pairs by
// aligned 16-byte loads: with AVX such a load is atomic as a whole on both x86 vendors,
// so it cannot split a word either. The load is written out as vmovdqa, one of the
// instructions that guarantee covers, so that the compiler cannot fold it into a wider
// or unaligned access.
#if defined(VRN_TIMELINE_VECTOR_READS) && defined(VRN_TIMELINE_AVX2)
#define VRN_TIMELINE_WIDE_READS 1

[[gnu::target("avx2"), gnu::always_inline]] inline __m128i loadPair(const void *words) {
    __m128i pair;
    asm("vmovdqa %1, %0" : "=x"(pair) : "m"(*static_cast<const __m128i *>(words)));
    return pair;
}

// Words 0-7 from a 16-byte aligned address: their low halves, then their high halves,
// each in word order.
[[gnu::target("avx2"), gnu::always_inline]] inline void loadEight(const void *words, __m256i &lows,
                                                                  __m256i &highs) {
    const auto *pairs = static_cast<const __m128i *>(words);
    const __m256 front = _mm256_castsi256_ps(
        _mm256_inserti128_si256(_mm256_castsi128_si256(loadPair(pairs)), loadPair(pairs + 2), 1));
    const __m256 back = _mm256_castsi256_ps(_mm256_inserti128_si256(
        _mm256_castsi128_si256(loadPair(pairs + 1)), loadPair(pairs + 3), 1));
    lows = _mm256_castps_si256(_mm256_shuffle_ps(front, back, _MM_SHUFFLE(2, 0, 2, 0)));
    highs = _mm256_castps_si256(_mm256_shuffle_ps(front, back, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Words before the first 16-byte boundary: at most one, the words being 8-byte aligned.
inline uint32_t wordsToPairBoundary(const void *words, uint32_t n) {
    return std::min(n, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(words) / 8 % 2));
}
#endif

// Brings every cache line of words[0, n) in with one plain load each, before the words
// are read in earnest: bare loads keep many more lines in flight than the mixing does
// between its loads, so memory is waited for once per call instead of all along it.
template <typename Word> void touchLines(const Word *words, uint32_t n, uint64_t &seen) {
    static_assert(sizeof(Word) == sizeof(uint64_t));
    constexpr uint32_t perLine = 64 / sizeof(uint64_t);
    if (n == 0) {
        return;
    }
    const auto *word = reinterpret_cast<const std::atomic<uint64_t> *>(words);
    for (uint32_t i = 0; i < n; i += perLine) {
        seen |= word[i].load(std::memory_order_relaxed);
    }
    seen |= word[n - 1].load(std::memory_order_relaxed);
}

// Keeps the touching loads: their values are never used.
inline void keepTouched(uint64_t seen) {
    asm volatile("" ::"r"(seen));
}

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

// Frames whose marks are checked at once: a group without a mark that applies is mixed
// by the plain ring sum, one with a mark frame by frame.
constexpr uint32_t kMarkGroup = 32;

#if defined(VRN_TIMELINE_WIDE_READS)
// Sets bit i / kMarkGroup of groups for each word i of `bits` (bit k: word first + k).
inline void addGroups(uint32_t &groups, uint32_t i, uint32_t bits) {
    for (; bits != 0; bits &= bits - 1) {
        groups |= 1u << ((i + static_cast<uint32_t>(__builtin_ctz(bits))) / kMarkGroup);
    }
}

[[gnu::target("avx2")]] uint32_t groupsWithMarksWide(const MarkWord *marks, uint64_t first,
                                                     uint32_t n) {
    uint32_t groups = 0;
    uint32_t i = wordsToPairBoundary(marks, n);
    if (markAppliesInWords(marks, first, 0, i)) {
        groups = 1;
    }
    const __m256i positionBits = _mm256_set1_epi32(~3);
    const auto low = static_cast<int>(static_cast<uint32_t>((first + i) << 2));
    __m256i expected =
        _mm256_add_epi32(_mm256_set1_epi32(low), _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
    for (; i + 8 <= n; i += 8) {
        __m256i lows;
        __m256i highs;
        loadEight(marks + i, lows, highs);
        const __m256i hit =
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_xor_si256(lows, expected), positionBits),
                               _mm256_setzero_si256());
        if (const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(hit))) [[unlikely]] {
            addGroups(groups, i, static_cast<uint32_t>(bits));
        }
        expected = _mm256_add_epi32(expected, _mm256_set1_epi32(32));
    }
    // The last pairs, two words at a time.
    __m128i pairExpected = _mm256_castsi256_si128(expected);
    for (; i + 2 <= n; i += 2) {
        const __m128 pair = _mm_castsi128_ps(loadPair(marks + i));
        const __m128i lows = _mm_castps_si128(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i hit = _mm_cmpeq_epi32(
            _mm_and_si128(_mm_xor_si128(lows, pairExpected), _mm256_castsi256_si128(positionBits)),
            _mm_setzero_si128());
        addGroups(groups, i, static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(hit))) & 3);
        pairExpected = _mm_add_epi32(pairExpected, _mm_set1_epi32(8));
    }
    _mm256_zeroupper();
    if (i < n && markAppliesInWords(marks, first, i, n)) {
        groups |= 1u << (i / kMarkGroup);
    }
    return groups;
}
#endif

// Bit g set where a mark in marks[g x kMarkGroup, (g + 1) x kMarkGroup) may carry its
// position first + i (as with mayMarkApply), for n frames up to one chunk.
uint32_t groupsWithMarks(const MarkWord *marks, uint64_t first, uint32_t n) {
#if defined(VRN_TIMELINE_WIDE_READS)
    if (wide()) {
        return groupsWithMarksWide(marks, first, n);
    }
#endif
    uint32_t groups = 0;
    for (uint32_t offset = 0; offset < n; offset += kMarkGroup) {
        if (mayMarkApply(marks + offset, first + offset, std::min(kMarkGroup, n - offset))) {
            groups |= 1u << (offset / kMarkGroup);
        }
    }
    return groups;
}

// The samples that slots[i, n) hold for this lap added to sums[i, n), word by word.
uint32_t addRingWords(const TimelineSlot *slots, uint64_t lap, float *sums, uint32_t i,
                      uint32_t n) {
    uint32_t found = 0;
    for (; i < n; ++i) {
        float sample;
        if (slots[i].load(lap, sample)) {
            sums[i] += sample;
            ++found;
        }
    }
    return found;
}

#if defined(VRN_TIMELINE_WIDE_READS)
[[gnu::target("avx2")]] uint32_t addRingWide(const TimelineSlot *slots, uint64_t lap, float *sums,
                                             uint32_t n) {
    uint32_t i = wordsToPairBoundary(slots, n);
    uint32_t found = addRingWords(slots, lap, sums, 0, i);
    const __m256i lapBits = _mm256_set1_epi32(static_cast<int>(lap));
    __m256i counts = _mm256_setzero_si256();
    for (; i + 8 <= n; i += 8) {
        __m256i samples;
        __m256i laps;
        loadEight(slots + i, samples, laps);
        const __m256i match = _mm256_cmpeq_epi32(laps, lapBits);
        // A slot of another lap adds +0, which leaves every sum as it was: sums start at
        // +0 or a tone sample and never become -0.
        _mm256_storeu_ps(sums + i,
                         _mm256_add_ps(_mm256_loadu_ps(sums + i),
                                       _mm256_castsi256_ps(_mm256_and_si256(samples, match))));
        counts = _mm256_sub_epi32(counts, match);
    }
    // The last pairs, two frames at a time.
    __m128i pairCounts =
        _mm_add_epi32(_mm256_castsi256_si128(counts), _mm256_extracti128_si256(counts, 1));
    const __m128i pairLap = _mm256_castsi256_si128(lapBits);
    for (; i + 2 <= n; i += 2) {
        const __m128 pair = _mm_castsi128_ps(loadPair(slots + i));
        const __m128i match = _mm_cmpeq_epi32(
            _mm_castps_si128(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 1, 3, 1))), pairLap);
        const __m128 samples = _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 0, 2, 0));
        auto *two = reinterpret_cast<__m128i *>(sums + i);
        _mm_storel_epi64(
            two, _mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(_mm_loadl_epi64(two)),
                                             _mm_and_ps(samples, _mm_castsi128_ps(match)))));
        // Lanes 2 and 3 repeat lanes 0 and 1; only those count.
        pairCounts = _mm_sub_epi32(pairCounts, _mm_move_epi64(match));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), pairCounts);
    // The callers' code is plain SSE: leave the upper halves clean.
    _mm256_zeroupper();
    found += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    return found + addRingWords(slots, lap, sums, i, n);
}
#endif

// Adds the samples that slots[0, n) hold for this lap to sums[0, n); returns how many.
uint32_t addRing(const TimelineSlot *slots, uint64_t lap, float *sums, uint32_t n) {
    if (lap >= kEmptyLap) {
        return 0; // such a lap is never stored
    }
#if defined(VRN_TIMELINE_WIDE_READS)
    if (wide()) {
        return addRingWide(slots, lap, sums, n);
    }
#endif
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
    return found + addRingWords(slots, lap, sums, i, n);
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

// The sums of n source frames from `first` (slots index.. of one lap, so no wrap) over
// the active sources, with dump marks applied, as mixFrame gives them frame by frame (the
// same additions in the same order): groups where no mark applies take the plain ring
// sum, and consecutive such groups are summed as one stretch.
void mixStretch(VRNMediaTimeline &timeline, SourceArrays &arrays, uint64_t first, uint32_t index,
                uint64_t lap, uint32_t n, uint32_t tonePhase, float *sums, uint64_t &matches) {
    static_assert(kMixChunk <= 32 * kMarkGroup, "a chunk's groups fit in one mask");
    const uint64_t activeMask = timeline.activeMask.load();
    const uint32_t sourceCount = timeline.sourceCount.load();
    const MarkWord *globalMarks = timeline.dumpMarks + index;
    const auto phaseAt = [tonePhase](uint32_t i) { return (tonePhase + i) % kTonePeriodFrames; };

    uint64_t seen = 0;
    touchLines(globalMarks, n, seen);
    for (uint32_t source = 0; source < sourceCount; ++source) {
        if ((activeMask >> source & 1) != 0) {
            touchLines(arrays.marksOf(source) + index, n, seen);
            touchLines(arrays.ring(source) + index, n, seen);
        }
    }
    keepTouched(seen);

    // Frames a global mark applies to, in the groups where one may.
    const uint32_t globalGroups = groupsWithMarks(globalMarks, first, n);
    uint8_t globalModes[kMixChunk];
    std::fill_n(sums, n, 0.0f);
    for (uint32_t groups = globalGroups; groups != 0; groups &= groups - 1) {
        const uint32_t start = static_cast<uint32_t>(__builtin_ctz(groups)) * kMarkGroup;
        const uint32_t end = std::min(start + kMarkGroup, n);
        for (uint32_t i = start; i < end; ++i) {
            const uint32_t mode =
                markMode(globalMarks[i].load(std::memory_order_relaxed), first + i);
            globalModes[i] = static_cast<uint8_t>(mode);
            if (mode == 2) {
                sums[i] = timeline.tone[phaseAt(i)];
            }
        }
    }

    for (uint32_t source = 0; source < sourceCount; ++source) {
        if ((activeMask >> source & 1) == 0) {
            continue;
        }
        const MarkWord *marks = arrays.marksOf(source) + index;
        const TimelineSlot *ring = arrays.ring(source) + index;
        // A global mark replaces every remote source.
        const uint32_t replaced = source >= kFirstRemoteSource ? globalGroups : 0;
        const uint32_t marked = groupsWithMarks(marks, first, n) | replaced;
        uint32_t plain = 0; // the first frame not yet summed
        for (uint32_t groups = marked; groups != 0; groups &= groups - 1) {
            const uint32_t group = static_cast<uint32_t>(__builtin_ctz(groups));
            const uint32_t start = group * kMarkGroup;
            const uint32_t end = std::min(start + kMarkGroup, n);
            matches += addRing(ring + plain, lap, sums + plain, start - plain);
            const bool global = (replaced >> group & 1) != 0;
            for (uint32_t i = start; i < end; ++i) {
                if (global && globalModes[i] != 0) {
                    continue;
                }
                const uint32_t mode = markMode(marks[i].load(), first + i);
                float sample;
                if (mode == 2) {
                    sums[i] += timeline.tone[phaseAt(i)];
                } else if (mode == 0 && ring[i].load(lap, sample)) {
                    sums[i] += sample;
                    ++matches;
                }
            }
            plain = end;
        }
        matches += addRing(ring + plain, lap, sums + plain, n - plain);
    }
}

// The sums of `frames` (at most kMixChunk) source frames, a stretch of one lap at a time.
void mixChunk(VRNMediaTimeline &timeline, SourceArrays &arrays, uint64_t sourceStart,
              uint32_t frames, uint32_t tonePhase, float *sums, uint64_t &matches) {
    forEachRun(sourceStart, frames, timeline.capacity, kMixChunk,
               [&](uint32_t offset, uint32_t n, uint32_t index, uint64_t lap) {
                   mixStretch(timeline, arrays, sourceStart + offset, index, lap, n,
                              (tonePhase + offset) % kTonePeriodFrames, sums + offset, matches);
               });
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
        uint64_t seen = 0;
        for (uint32_t source = 0; source < sourceCount; ++source) {
            if ((activeMask >> source & 1) != 0) {
                const TimelineSlot *ring = arrays.ring(source);
                forEachRun(start, count, capacity, kMixChunk,
                           [&](uint32_t, uint32_t n, uint32_t index, uint64_t) {
                               touchLines(ring + index, n, seen);
                           });
            }
        }
        keepTouched(seen);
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

uint64_t VRNMediaTimelineWriteLimit(VRNMediaTimeline *timeline, uint64_t now) {
    if (!timeline) {
        return 0;
    }
    // The program plays now less the delay in force; while a change is scheduled the longer
    // of the two counts until the boundary, since the render may take either (a growth's
    // countdown holds the read back by the added delay).
    const uint64_t scheduled = timeline->scheduledDelay.load();
    uint64_t delayFrames = timeline->delay.load();
    if (scheduled != 0) {
        const uint64_t newDelay = scheduled & kScheduledDelayMask;
        delayFrames = now >= scheduled >> kScheduledBoundaryShift
                          ? newDelay
                          : std::max(delayFrames, newDelay);
    }
    uint64_t readFrom = sourceStartFor(now, delayFrames);
    // A render behind that by less than one output buffer is still reading its block; one
    // further behind has stopped, or its output moves the read at once when it goes on:
    // what lies behind never airs.
    const uint64_t lastRender = timeline->lastRender.load();
    if (lastRender < readFrom && readFrom - lastRender <= kRenderGuardFrames) {
        readFrom = lastRender;
    }
    const uint64_t capacity = timeline->capacity;
    return readFrom > UINT64_MAX - capacity ? UINT64_MAX : readFrom + capacity;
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
