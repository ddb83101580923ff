// Creation, sources, writing, reading back and levels.
#include "MediaTimelineRecord.h"
#include "VRNMediaTimeline.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace vrn::timeline;

namespace {

// A remote source counts in the combined level that source 2 reports only while the end of its
// last write lies fewer than this many frames behind the newest remote write end.
constexpr uint64_t kRemoteLevelWindowFrames = 12000; // 0.25 s

// Compiler vectors: the level of a write costs less than its slot stores.
using Floats4 = float __attribute__((vector_size(16)));
using Floats2 = float __attribute__((vector_size(8)));
using Doubles2 = double __attribute__((vector_size(16)));

// Returns null when allocation fails rather than throwing. Each slot starts as the empty word from
// TimelineSlot's initializer, so no lap matches until a write stores one.
TimelineSlot *newRing(uint32_t capacity) {
    return new (std::nothrow) TimelineSlot[capacity];
}

// An all-zero mark word gives mode 0 for every position, so fresh marks dump nothing. Returns null
// on allocation failure.
MarkWord *newMarks(uint32_t capacity) {
    auto *marks = new (std::nothrow) MarkWord[capacity];
    if (marks) {
        for (uint32_t i = 0; i < capacity; ++i) {
            marks[i].store(0, std::memory_order_relaxed);
        }
    }
    return marks;
}

// Relaxed stores are enough here because each slot word is replaced whole.
void emptyRing(TimelineSlot *ring, uint32_t capacity) {
    for (uint32_t i = 0; i < capacity; ++i) {
        ring[i].empty();
    }
}

void zeroMarks(MarkWord *marks, uint32_t capacity) {
    for (uint32_t i = 0; i < capacity; ++i) {
        marks[i].store(0, std::memory_order_relaxed);
    }
}

// The bound is checked before the shift, because shifting a 64-bit mask by 64 or more is
// undefined.
bool isActive(const VRNMediaTimeline &timeline, uint32_t source) {
    return source < kSourceLimit && (timeline.activeMask.load() >> source & 1) != 0;
}

// Sums of squares of single-precision samples in double precision, four lanes wide.
struct SquareSums {
    Doubles2 low = {0.0, 0.0};
    Doubles2 high = {0.0, 0.0};
    double tail = 0.0;

    // Adds the lanes in a fixed grouping, so the same samples always give the same total whichever
    // path filled the lanes.
    double total() const { return (low[0] + low[1]) + (high[0] + high[1]) + tail; }
};

constexpr uint32_t kExponentBits = 0x7F800000; // all ones: infinite or not a number

// Stores a run of consecutive slots (no wrap inside, so one lap) and meters it. A
// sample that is not finite is stored and metered as silence. Four samples at a time
// are cleaned, squared into the level and turned into slot words in vector registers;
// only the word stores themselves are scalar, as atomic stores must be.
void storeRun(TimelineSlot *slots, uint64_t lap, const float *samples, uint32_t count, bool muted,
              SquareSums &sums) {
    // Every slot of the run shares this high half, because a run never crosses a lap.
    const uint64_t lapHigh = TimelineSlot::lapWord(lap);
    // An unstorable lap writes empty words: lap bits all ones over zeroed samples.
    const uint32_t keep = muted || lapHigh == kEmptySlotWord ? 0 : ~uint32_t{0};
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponentBits));
    const __m128i keepMask = _mm_set1_epi32(static_cast<int>(keep));
    const __m128i lapBits = _mm_set1_epi32(static_cast<int>(lapHigh >> 32));
    __m128d low = _mm_setzero_pd();
    __m128d high = _mm_setzero_pd();
    // This loop handles four samples per pass and leaves up to three for the scalar tail.
    for (; i + 4 <= count; i += 4) {
        const __m128i bits = _mm_castps_si128(_mm_loadu_ps(samples + i));
        // A lane whose exponent bits are all set is compared as all ones. Only those lanes are
        // cleared to +0 by the andnot below.
        const __m128i nonFinite = _mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent);
        const __m128i clean = _mm_andnot_si128(nonFinite, bits);
        const __m128 x = _mm_castsi128_ps(clean);
        const __m128 squares = _mm_mul_ps(x, x);
        // The squares are widened to double before they are added: lanes 0 and 1 go into low, and
        // lanes 2 and 3 are moved down into high.
        low = _mm_add_pd(low, _mm_cvtps_pd(squares));
        high = _mm_add_pd(high, _mm_cvtps_pd(_mm_movehl_ps(squares, squares)));
        // Muting or an unstorable lap clears only the stored sample bits. The squares above are
        // still taken from the cleaned input, so a muted source keeps reporting its level.
        const __m128i stored = _mm_and_si128(clean, keepMask);
        // The unpack interleaves sample, lap, sample, lap. On little-endian x86 each 64-bit lane
        // is therefore lap << 32 | sample, the same word storeBits builds. With an unstorable lap,
        // the lap bits are all ones and keep is 0, so the result is exactly the empty word.
        const __m128i words01 = _mm_unpacklo_epi32(stored, lapBits);
        const __m128i words23 = _mm_unpackhi_epi32(stored, lapBits);
        slots[i].word.store(static_cast<uint64_t>(_mm_cvtsi128_si64(words01)),
                            std::memory_order_release);
        slots[i + 1].word.store(
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(words01, words01))),
            std::memory_order_release);
        slots[i + 2].word.store(static_cast<uint64_t>(_mm_cvtsi128_si64(words23)),
                                std::memory_order_release);
        slots[i + 3].word.store(
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(words23, words23))),
            std::memory_order_release);
    }
    // Folds the register accumulators into the caller's sums once per run, not once per pass.
    double lanes[4];
    _mm_storeu_pd(lanes, low);
    _mm_storeu_pd(lanes + 2, high);
    sums.low += Doubles2{lanes[0], lanes[1]};
    sums.high += Doubles2{lanes[2], lanes[3]};
#else
    for (; i + 4 <= count; i += 4) {
        Floats4 x;
        std::memcpy(&x, samples + i, sizeof x);
        // The vector comparison yields a per-lane mask, so the ternary keeps finite lanes and
        // replaces infinite or NaN lanes with zero.
        x = (x - x) == 0.0f ? x : Floats4{0.0f, 0.0f, 0.0f, 0.0f}; // x - x is 0 only for finite x
        const Floats4 squares = x * x;
        sums.low += __builtin_convertvector((Floats2{squares[0], squares[1]}), Doubles2);
        sums.high += __builtin_convertvector((Floats2{squares[2], squares[3]}), Doubles2);
        for (uint32_t k = 0; k < 4; ++k) {
            slots[i + k].storeBits(lapHigh, std::bit_cast<uint32_t>(x[k]) & keep);
        }
    }
#endif
    for (; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        // The same exponent test as the vector paths, so every sample in a write is cleaned in the
        // same way.
        bits = (bits & kExponentBits) == kExponentBits ? 0 : bits;
        const float finite = std::bit_cast<float>(bits);
        sums.tail += static_cast<double>(finite * finite);
        slots[i].storeBits(lapHigh, bits & keep);
    }
}

void fillZeros(float *out, uint32_t count) {
    std::fill(out, out + count, 0.0f);
}

// The newest end of a write among source 2 and the active participants, from one
// snapshot of the positions so that later comparisons cannot underflow.
uint64_t newestRemoteWrite(const VRNMediaTimeline &timeline, uint64_t activeMask,
                           uint32_t sourceCount, uint64_t *ends) {
    // Each position is loaded exactly once into ends. Because newest is the maximum of those same
    // snapshots, newest - ends[k] cannot underflow for any counted k, even if a write moves a
    // position meanwhile.
    uint64_t newest = 0;
    for (uint32_t k = kFirstRemoteSource; k < sourceCount && k < kSourceLimit; ++k) {
        ends[k] = timeline.lastWrite[k].load();
        // Source 2 always counts. Registered remote sources count only while their active bit is
        // set.
        const bool counts = k == kFirstRemoteSource || (activeMask >> k & 1) != 0;
        if (counts) {
            newest = std::max(newest, ends[k]);
        }
    }
    return newest;
}

} // namespace

// The loop covers all 64 entries, including sources that were never registered; delete[] on a null
// pointer does nothing.
VRNMediaTimeline::~VRNMediaTimeline() {
    for (uint32_t source = 0; source < kSourceLimit; ++source) {
        delete[] sourceDumps[source].load(std::memory_order_relaxed);
        delete[] rings[source].load(std::memory_order_relaxed);
    }
    delete[] dumpMarks;
}

extern "C" {

// Zero capacity is refused, since every later position % capacity would divide by zero. Only the
// three fixed sources get their ring and marks here; other sources get them when they register.
VRNMediaTimeline *VRNMediaTimelineCreate(uint32_t capacityFrames) {
    if (capacityFrames == 0) {
        return nullptr;
    }
    auto *timeline = new (std::nothrow) VRNMediaTimeline(capacityFrames);
    if (!timeline) {
        return nullptr;
    }
    timeline->dumpMarks = newMarks(capacityFrames);
    bool complete = timeline->dumpMarks != nullptr;
    for (uint32_t source = 0; complete && source < kFixedSourceCount; ++source) {
        timeline->rings[source].store(newRing(capacityFrames), std::memory_order_relaxed);
        timeline->sourceDumps[source].store(newMarks(capacityFrames), std::memory_order_relaxed);
        complete = timeline->rings[source].load(std::memory_order_relaxed) &&
                   timeline->sourceDumps[source].load(std::memory_order_relaxed);
    }
    // On a partial failure, the destructor frees whichever arrays were already installed.
    if (!complete) {
        delete timeline;
        return nullptr;
    }
    for (uint32_t k = 0; k < kTonePeriodFrames; ++k) {
        // This is the per-frame phase step of the header's 48-entry sine table. The tone table
        // scales it by the same factor the render uses for its countdown amplitude.
        timeline->sine[k] = std::sin(static_cast<float>(k) * 0.1308997f);
        timeline->tone[k] = timeline->sine[k] * 0.12589253f;
    }
    return timeline;
}

void VRNMediaTimelineDestroy(VRNMediaTimeline *timeline) {
    delete timeline;
}

// Empties every installed ring and mark array. Registered sources go back to inactive with
// sourceCount 3, but their arrays stay allocated for a later registration.
void VRNMediaTimelineClear(VRNMediaTimeline *timeline) {
    if (!timeline) {
        return;
    }
    const uint32_t capacity = timeline->capacity;
    // Clear runs on the audio control queue, beside registrations on the main thread:
    // an array installed meanwhile is seen only once it is fully built (acquire).
    for (auto &ring : timeline->rings) {
        if (TimelineSlot *slots = ring.load(std::memory_order_acquire)) {
            emptyRing(slots, capacity);
        }
    }
    zeroMarks(timeline->dumpMarks, capacity);
    for (auto &marks : timeline->sourceDumps) {
        if (MarkWord *words = marks.load(std::memory_order_acquire)) {
            zeroMarks(words, capacity);
        }
    }
    for (uint32_t source = 0; source < kSourceLimit; ++source) {
        timeline->lastWrite[source].store(0);
        timeline->writeEnd[source].store(0, std::memory_order_release);
        timeline->levels[source].store(0.0f);
    }
    timeline->activeMask.store(kFixedSourceMask);
    timeline->sourceCount.store(kFixedSourceCount);
    timeline->lastRender.store(0);
    timeline->outputLevel.store(0.0f);
}

// Returns 1 on success. Returns 0 for a null timeline, for a fixed or out-of-range source, or when
// allocation fails; after any of these the source stays inactive.
int32_t VRNMediaTimelineRegisterSource(VRNMediaTimeline *timeline, uint32_t source) {
    if (!timeline || source < kFixedSourceCount || source >= kSourceLimit) {
        return 0;
    }
    const uint64_t bit = uint64_t{1} << source;
    // Readers test the bit before they touch a ring: it stays clear while the ring is reset.
    timeline->activeMask.fetch_and(~bit);
    const uint32_t capacity = timeline->capacity;
    TimelineSlot *ring = timeline->rings[source].load(std::memory_order_relaxed);
    if (!ring) {
        ring = newRing(capacity);
        MarkWord *marks = newMarks(capacity);
        if (!ring || !marks) {
            delete[] ring;
            delete[] marks;
            return 0;
        }
        // Marks are installed before the ring. The later fetch_or then publishes both arrays
        // together with the active bit.
        timeline->sourceDumps[source].store(marks, std::memory_order_release);
        timeline->rings[source].store(ring, std::memory_order_release);
    } else {
        emptyRing(ring, capacity);
        zeroMarks(timeline->sourceDumps[source].load(std::memory_order_relaxed), capacity);
    }
    timeline->lastWrite[source].store(0);
    timeline->writeEnd[source].store(0, std::memory_order_release);
    timeline->levels[source].store(0.0f);
    // Registration comes from one thread only, so a load and a store suffice.
    if (timeline->sourceCount.load() < source + 1) {
        timeline->sourceCount.store(source + 1);
    }
    timeline->activeMask.fetch_or(bit);
    return 1;
}

// Retiring only clears the active bit. The arrays remain for re-registration, and only the
// destructor frees them.
void VRNMediaTimelineRetireSource(VRNMediaTimeline *timeline, uint32_t source) {
    if (!timeline || source < kFixedSourceCount || source >= kSourceLimit) {
        return;
    }
    timeline->activeMask.fetch_and(~(uint64_t{1} << source));
}

// lastWrite is stored before the samples and writeEnd after them. Example: with capacity 1000,
// start 1990 and count 20, the first run fills slots 990 to 999 at lap 1 and the second fills
// slots 0 to 9 at lap 2.
void VRNMediaTimelineWrite(VRNMediaTimeline *timeline, uint32_t source, uint64_t start,
                           const float *samples, uint32_t count) {
    if (!timeline || !samples || !isActive(*timeline, source)) {
        return;
    }
    timeline->lastWrite[source].store(start + count);
    const bool muted = source < kFirstRemoteSource && timeline->muteLocal.load();
    TimelineSlot *ring = timeline->rings[source].load(std::memory_order_relaxed);
    const uint32_t capacity = timeline->capacity;
    SquareSums sums;
    SlotCursor cursor(start, capacity);
    for (uint32_t done = 0; done < count;) {
        // A run stops at the ring's end, so storeRun never wraps inside its own loop.
        const uint32_t run = std::min(count - done, capacity - cursor.index);
        storeRun(ring + cursor.index, cursor.lap, samples + done, run, muted, sums);
        done += run;
        cursor.index = 0;
        ++cursor.lap;
    }
    // The level is the RMS of the cleaned samples. An empty write publishes 0 instead of dividing
    // by zero.
    const double meanSquare = count == 0 ? 0.0 : sums.total() / count;
    timeline->levels[source].store(static_cast<float>(std::sqrt(meanSquare)));
    timeline->writeEnd[source].store(start + count, std::memory_order_release);
}

void VRNMediaTimelineReadSource(VRNMediaTimeline *timeline, uint32_t source, uint64_t start,
                                float *out, uint32_t count) {
    if (!out) {
        return;
    }
    // A request for more than one ring's worth of frames, or for an inactive source, yields
    // silence.
    if (!timeline || !isActive(*timeline, source) || count > timeline->capacity) {
        fillZeros(out, count);
        return;
    }
    const TimelineSlot *ring = timeline->rings[source].load(std::memory_order_relaxed);
    const uint32_t capacity = timeline->capacity;
    SlotCursor cursor(start, capacity);
    for (uint32_t i = 0; i < count; ++i) {
        float sample = 0.0f;
        // A slot holding another lap leaves the sample at 0, so overwritten or unwritten positions
        // read as silence.
        ring[cursor.index].load(cursor.lap, sample);
        out[i] = sample;
        cursor.advance(capacity);
    }
}

void VRNMediaTimelineMuteLocal(VRNMediaTimeline *timeline, bool muted) {
    if (timeline) {
        timeline->muteLocal.store(muted);
    }
}

float VRNMediaTimelineSourceLevel(VRNMediaTimeline *timeline, uint32_t source) {
    if (!timeline || source >= kSourceLimit) {
        return 0.0f;
    }
    // Source 2 reports the combined level of the remote sources.
    if (source != kFirstRemoteSource) {
        return timeline->levels[source].load();
    }
    const uint64_t activeMask = timeline->activeMask.load();
    const uint32_t sourceCount = timeline->sourceCount.load();
    uint64_t ends[kSourceLimit] = {};
    const uint64_t newest = newestRemoteWrite(*timeline, activeMask, sourceCount, ends);
    double sum = 0.0;
    for (uint32_t k = kFirstRemoteSource; k < sourceCount && k < kSourceLimit; ++k) {
        const bool counts = k == kFirstRemoteSource || (activeMask >> k & 1) != 0;
        // Example: two recent remote sources at levels 0.6 and 0.8 give sqrt(0.36 + 0.64) = 1.0.
        // The result is capped at 1.
        if (counts && newest - ends[k] < kRemoteLevelWindowFrames) {
            const float level = timeline->levels[k].load();
            sum += static_cast<double>(level * level);
        }
    }
    return static_cast<float>(std::min(std::sqrt(sum), 1.0));
}

uint64_t VRNMediaTimelineLastWrite(VRNMediaTimeline *timeline, uint32_t source) {
    if (!timeline || source >= kSourceLimit) {
        return 0;
    }
    // Source 2 reports the newest write end among the remote sources, as the level uses.
    if (source != kFirstRemoteSource) {
        return timeline->lastWrite[source].load();
    }
    uint64_t ends[kSourceLimit] = {};
    return newestRemoteWrite(*timeline, timeline->activeMask.load(), timeline->sourceCount.load(),
                             ends);
}

uint64_t VRNMediaTimelineSourceWriteEnd(VRNMediaTimeline *timeline, uint32_t source) {
    if (!timeline || source >= kSourceLimit) {
        return 0;
    }
    // The acquire load pairs with Write's release store, so samples up to this end are visible to
    // the caller.
    return timeline->writeEnd[source].load(std::memory_order_acquire);
}

uint64_t VRNMediaTimelineLastRender(VRNMediaTimeline *timeline) {
    return timeline ? timeline->lastRender.load() : 0;
}

uint64_t VRNMediaTimelineRenderCount(VRNMediaTimeline *timeline) {
    return timeline ? timeline->renderCount.load() : 0;
}

uint64_t VRNMediaTimelineMatches(VRNMediaTimeline *timeline) {
    return timeline ? timeline->matches.load() : 0;
}

float VRNMediaTimelineLevel(VRNMediaTimeline *timeline) {
    return timeline ? timeline->outputLevel.load() : 0.0f;
}

} // extern "C"
