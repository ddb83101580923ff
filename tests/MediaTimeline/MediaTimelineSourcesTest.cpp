// Creation, registration, writing, reading back, levels, mute and clear.
#include "TimelineTestSupport.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace timeline_test;

namespace {

// A ring of 4,800 frames, small enough that positions a few thousand apart share slots.
constexpr uint32_t kCapacity = 4800;

// Inspects the raw slot rather than the read call. A null ring, for a participant never
// registered, holds nothing; otherwise the slot holds the position only if its stored lap is
// position / capacity. Unlike a read back, it still sees a retired source's samples.
bool slotHolds(const VRNMediaTimeline *timeline, uint32_t source, uint64_t position) {
    const auto *ring = timeline->rings[source].load();
    float sample;
    return ring && ring[position % timeline->capacity].load(position / timeline->capacity, sample);
}

TEST(MediaTimelineSources, CreateAndDestroyEdges) {
    // A capacity of 0 yields no timeline, and destroying null is accepted.
    EXPECT_EQ(VRNMediaTimelineCreate(0), nullptr);
    VRNMediaTimelineDestroy(nullptr);

    auto timeline = makeTimeline(kCapacity);
    ASSERT_TRUE(timeline);
    // A new timeline has sources 0 to 2 active (mask 7, count 3) and a delay of 48,000 frames.
    EXPECT_EQ(timeline->activeMask.load(), 7u);
    EXPECT_EQ(timeline->sourceCount.load(), 3u);
    EXPECT_EQ(timeline->delay.load(), 48000u);
    // Indices up to 65 include some past 63, and these also read as level 0 and last write 0.
    for (uint32_t source = 0; source < 66; ++source) {
        EXPECT_EQ(VRNMediaTimelineSourceLevel(timeline.get(), source), 0.0f) << source;
        EXPECT_EQ(VRNMediaTimelineLastWrite(timeline.get(), source), 0u) << source;
    }
    EXPECT_EQ(timeline->rings[3].load(), nullptr); // participants cost nothing until registered
}

TEST(MediaTimelineSources, RegistrationTable) {
    struct Case {
        uint32_t source;
        int32_t result;
        uint32_t sourceCountAfter;
    };
    auto timeline = makeTimeline(kCapacity);
    // Applied in order on one timeline: the count only grows.
    const Case cases[] = {{0, 0, 3}, {2, 0, 3},   {64, 0, 3}, {1000, 0, 3},
                          {3, 1, 4}, {40, 1, 41}, {5, 1, 41}, {63, 1, 64}};
    for (const auto &c : cases) {
        EXPECT_EQ(VRNMediaTimelineRegisterSource(timeline.get(), c.source), c.result) << c.source;
        EXPECT_EQ(timeline->sourceCount.load(), c.sourceCountAfter) << c.source;
    }
    EXPECT_EQ(timeline->activeMask.load(),
              7u | 1u << 3 | 1u << 5 | uint64_t{1} << 40 | uint64_t{1} << 63);
}

TEST(MediaTimelineSources, ParticipantLifecycle) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();

    // Source 5 is not registered yet, so the write is dropped and its last write and samples stay
    // empty.
    write(t, 5, 100, {0.5f, 0.25f});
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 5), 0u);
    EXPECT_EQ(read(t, 5, 100, 2), (std::vector<float>{0, 0}));

    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 5), 1);
    write(t, 5, 100, {0.5f, 0.25f});
    EXPECT_EQ(read(t, 5, 100, 2), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 5), 102u);

    // Retiring hides the samples from reads and drops later writes, but keeps the ring, the last
    // write and the source count.
    VRNMediaTimelineRetireSource(t, 5);
    EXPECT_EQ(read(t, 5, 100, 2), (std::vector<float>{0, 0}));
    EXPECT_TRUE(slotHolds(t, 5, 100)) << "retiring keeps the samples";
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 5), 102u);
    EXPECT_EQ(timeline->sourceCount.load(), 6u);
    write(t, 5, 200, {0.75f});
    EXPECT_FALSE(slotHolds(t, 5, 200)) << "a retired source takes no writes";

    // Retiring a fixed source is ignored.
    VRNMediaTimelineRetireSource(t, 2);
    VRNMediaTimelineRetireSource(t, 64);
    // Neither the fixed source 2 nor the out-of-range 64 changes the mask.
    EXPECT_EQ(timeline->activeMask.load(), 7u);

    // Registering a retired source again starts it from nothing: an empty ring, last write 0 and
    // level 0.
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 5), 1);
    EXPECT_FALSE(slotHolds(t, 5, 100)) << "registering again empties the ring";
    EXPECT_EQ(read(t, 5, 100, 2), (std::vector<float>{0, 0}));
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 5), 0u);
    EXPECT_EQ(VRNMediaTimelineSourceLevel(t, 5), 0.0f);
}

TEST(MediaTimelineSources, WriteStoresFiniteSamplesAndMetersThem) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        std::vector<float> samples;
        std::vector<float> stored;
        float level;
    };
    // In "not finite counts as silence", NaN and both infinities are stored as 0. Its level of 0.5
    // is the RMS of all five frames with those as 0: sqrt((1 + 0.25) / 5).
    const Case cases[] = {
        {"plain", {0.5f, -0.5f}, {0.5f, -0.5f}, 0.5f},
        {"not finite counts as silence", {1.0f, nan, inf, -inf, 0.5f}, {1, 0, 0, 0, 0.5f}, 0.5f},
        {"only NaN", {nan}, {0}, 0.0f},
        {"silence", {0, 0, 0}, {0, 0, 0}, 0.0f},
    };
    for (const auto &c : cases) {
        auto timeline = makeTimeline(kCapacity);
        write(timeline.get(), 2, 1000, c.samples);
        const auto count = static_cast<uint32_t>(c.samples.size());
        EXPECT_EQ(read(timeline.get(), 2, 1000, count), c.stored) << c.name;
        EXPECT_FLOAT_EQ(VRNMediaTimelineSourceLevel(timeline.get(), 2), c.level) << c.name;
        // The last write is the end of the write, start + count.
        EXPECT_EQ(VRNMediaTimelineLastWrite(timeline.get(), 2), 1000u + count) << c.name;
    }
}

// What has really arrived on one source: its own last write, never another source's, and
// where the last write ended even when it went back.
TEST(MediaTimelineSources, EachSourceTellsWhereItsLastWriteEnded) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 5), 1);
    // A source never written ends at 0.
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(t, 2), 0u);
    write(t, 2, 1000, std::vector<float>(96, 0.25f));
    write(t, 5, 4000, std::vector<float>(10, 0.25f));
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 2), 4010u) << "the newest of the callers";
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(t, 2), 1096u);
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(t, 5), 4010u);
    write(t, 5, 3000, {0.5f});
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(t, 5), 3001u) << "a write that went back";

    // Ignored writes move nothing; a registration and a clear forget.
    VRNMediaTimelineWrite(t, 6, 9000, std::vector<float>(4, 1.0f).data(), 4);
    // Source 6 was never registered, so its write moved nothing; index 64 and a null timeline both
    // read 0.
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(t, 6), 0u);
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(t, 64), 0u);
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(nullptr, 0), 0u);
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 5), 1);
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(t, 5), 0u);
    VRNMediaTimelineClear(t);
    EXPECT_EQ(VRNMediaTimelineSourceWriteEnd(t, 2), 0u);
}

TEST(MediaTimelineSources, EmptyAndInvalidWrites) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    write(t, 0, 500, {0.5f});
    // A null sample pointer with a count of 4 is ignored, so the last write stays at 501 from the
    // write at 500.
    VRNMediaTimelineWrite(t, 0, 700, nullptr, 4);
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 0), 501u);
    VRNMediaTimelineWrite(t, 64, 700, std::vector<float>(4, 1.0f).data(), 4);

    float unused = 1.0f;
    // A zero-count write with a valid pointer still counts, moving the last write to 900 and
    // setting the level to 0.
    VRNMediaTimelineWrite(t, 0, 900, &unused, 0);
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 0), 900u);
    EXPECT_EQ(VRNMediaTimelineSourceLevel(t, 0), 0.0f);

    // A null read buffer is only required to return, and reading index 64 yields a zero frame.
    VRNMediaTimelineReadSource(t, 0, 500, nullptr, 4);
    EXPECT_EQ(read(t, 64, 500, 1), (std::vector<float>{0}));
}

TEST(MediaTimelineSources, MuteSilencesLocalSourcesButNotTheirLevel) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    write(t, 0, 10, {0.6f});
    // Muting stores 0 for sources 0 and 1 but keeps source 2's samples. Every source's level still
    // meters what was sent, 0.5 here.
    VRNMediaTimelineMuteLocal(t, true);
    for (uint32_t source : {0u, 1u, 2u}) {
        write(t, source, 20, {0.5f, -0.5f});
        const float expected = source < 2 ? 0.0f : 0.5f;
        EXPECT_EQ(read(t, source, 20, 2), (std::vector<float>{expected, -expected})) << source;
        EXPECT_FLOAT_EQ(VRNMediaTimelineSourceLevel(t, source), 0.5f) << source;
    }
    VRNMediaTimelineMuteLocal(t, false);
    EXPECT_EQ(read(t, 0, 10, 1), (std::vector<float>{0.6f})) << "earlier samples still play";
    // A frame written while muted stays 0 after unmuting.
    EXPECT_EQ(read(t, 0, 20, 1), (std::vector<float>{0.0f}));
}

TEST(MediaTimelineSources, RingWrapsByPosition) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    // p lies in lap 3 at slot 123. p + kCapacity and p - kCapacity share those slots in laps 4 and
    // 2 and must read as empty.
    const uint64_t p = 3 * kCapacity + 123;
    std::vector<float> first(480), second(480);
    for (size_t i = 0; i < 480; ++i) {
        first[i] = static_cast<float>(i) / 1024.0f;
        second[i] = -first[i] - 0.5f;
    }
    write(t, 1, p, first);
    EXPECT_EQ(read(t, 1, p, 480), first);
    EXPECT_EQ(read(t, 1, p + kCapacity, 480), std::vector<float>(480, 0.0f));
    EXPECT_EQ(read(t, 1, p - kCapacity, 480), std::vector<float>(480, 0.0f));

    // Writing lap 4 replaces lap 3 in the same slots.
    write(t, 1, p + kCapacity, second);
    EXPECT_EQ(read(t, 1, p, 480), std::vector<float>(480, 0.0f));
    EXPECT_EQ(read(t, 1, p + kCapacity, 480), second);

    // A read of more than capacity frames yields all zeros, even over positions just written.
    EXPECT_EQ(read(t, 1, p, kCapacity + 1), std::vector<float>(kCapacity + 1, 0.0f));
}

TEST(MediaTimelineSources, WriteLongerThanCapacityKeepsTheLastLap) {
    // Twelve samples go into 8 slots. Positions 8 to 11 reuse slots 0 to 3 with lap 1, so
    // positions 0 to 3 read empty, 4 to 11 keep their samples, and the last write is 12.
    auto timeline = makeTimeline(8);
    auto *t = timeline.get();
    std::vector<float> samples(12);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i + 1) / 16.0f;
    }
    write(t, 0, 0, samples);
    const std::vector<float> firstLap = {0, 0, 0, 0, 5 / 16.0f, 6 / 16.0f, 7 / 16.0f, 8 / 16.0f};
    EXPECT_EQ(read(t, 0, 0, 8), firstLap);
    EXPECT_EQ(read(t, 0, 4, 8), std::vector<float>(samples.begin() + 4, samples.end()));
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 0), 12u);
}

// At any capacity, however small, a write that wraps leaves each slot with the last
// position written to it, and every read (source read, render, live monitor) finds a
// sample only at the very position it was written for.
TEST(MediaTimelineSources, TinyRingsWrapByPosition) {
    for (const uint32_t capacity : {1u, 2u, 3u, 4u, 5u, 7u, 9u}) {
        auto timeline = makeTimeline(capacity);
        auto *t = timeline.get();
        // A delay of 10 with delay start 0 lets output p + 10 play source p.
        VRNMediaTimelineSetDelay(t, 10, 0);
        // Starting capacity / 2 into the ring puts the write's start mid-ring for capacities of 2
        // and up, and 3 * capacity + 2 samples wrap the ring more than three times.
        const uint64_t start = 1000 * uint64_t{capacity} + capacity / 2;
        const uint32_t count = 3 * capacity + 2;
        std::vector<float> samples(count);
        for (uint32_t i = 0; i < count; ++i) {
            samples[i] = static_cast<float>(i + 1) / 64.0f;
        }
        write(t, 1, start, samples);
        const uint64_t end = start + count;
        for (uint64_t p = start - 2 * capacity; p < end + 2 * capacity; ++p) {
            // Only the last capacity positions survive. For capacity 3, start 3001 and count 11
            // end at 3012, so 3009 to 3011 are kept, and everything else from two laps before to
            // two laps after reads 0.
            const bool kept = p < end && p + capacity >= end;
            const float expected = kept ? samples[p - start] : 0.0f;
            ASSERT_EQ(read(t, 1, p, 1)[0], expected) << capacity << " at " << p;
            ASSERT_EQ(renderOne(t, p + 10), expected) << capacity << " at " << p;
            float live[2] = {99.0f, 99.0f};
            VRNMediaTimelineReadMonitor(t, p, live, 1, true);
            ASSERT_EQ(live[0], expected) << capacity << " at " << p;
        }
        EXPECT_EQ(read(t, 1, end - capacity, capacity),
                  std::vector<float>(samples.end() - capacity, samples.end()))
            << capacity;
    }
}

// A slot names its position by the lap (position / capacity) beside the sample. Laps
// up to 2^32 - 2 are stored; a position past them is never stored and never matches
// what an earlier lap left in its slot, at any capacity.
TEST(MediaTimelineSources, SlotLapsAtTheirLimits) {
    // 2^32 - 2, the last lap a slot stores.
    constexpr uint64_t kLastLap = 0xFFFFFFFE;
    struct Case {
        const char *name;
        uint32_t capacity;
        uint64_t earlier; // a position of an earlier lap in the same slots
        uint64_t position;
        bool stored;
    };
    const Case cases[] = {
        {"capacity 1, second lap", 1, 0, 1, true},
        {"capacity 1, last storable lap", 1, kLastLap - 1, kLastLap, true},
        {"capacity 1, lap of empty slots", 1, kLastLap, kLastLap + 1, false},
        {"capacity 1, lap 2^32 + 5 is not lap 5", 1, 5, (uint64_t{1} << 32) + 5, false},
        {"capacity 3, last storable lap", 3, 3 * kLastLap - 1, 3 * kLastLap + 2, true},
        {"capacity 3, first lap past it", 3, 3 * kLastLap, 3 * kLastLap + 3, false},
        {"capacity 8, last storable lap", 8, 8 * kLastLap - 8, 8 * kLastLap, true},
        {"capacity 8, first lap past it", 8, 8 * kLastLap, 8 * kLastLap + 8, false},
        {"capacity 1025, just below 2^42", 1025, (uint64_t{1} << 42) - 1033,
         (uint64_t{1} << 42) - 8, true},
        {"application capacity, 2^52", 1536000, (uint64_t{1} << 52) - 1536000, uint64_t{1} << 52,
         true},
    };
    for (const auto &c : cases) {
        auto timeline = makeTimeline(c.capacity);
        auto *t = timeline.get();
        // As many samples as fit one lap (at most 8): the four-wide path and the tail.
        const auto count = static_cast<uint32_t>(
            std::min<uint64_t>({8, c.capacity, c.capacity - c.position % c.capacity}));
        std::vector<float> earlier(count), samples(count);
        for (uint32_t i = 0; i < count; ++i) {
            earlier[i] = 0.25f + static_cast<float>(i);
            samples[i] = -0.5f - static_cast<float>(i);
        }
        const std::vector<float> zeros(count, 0.0f);
        write(t, 0, c.earlier, earlier);
        ASSERT_EQ(read(t, 0, c.earlier, count), earlier) << c.name;
        EXPECT_EQ(read(t, 0, c.position, count), zeros) << c.name << ": another lap's samples";

        // When the position's lap cannot be stored, the write still empties the earlier lap's
        // slots and still advances the last write.
        write(t, 0, c.position, samples);
        EXPECT_EQ(read(t, 0, c.position, count), c.stored ? samples : zeros) << c.name;
        EXPECT_EQ(read(t, 0, c.earlier, count), zeros) << c.name << ": replaced or emptied";
        EXPECT_EQ(VRNMediaTimelineLastWrite(t, 0), c.position + count) << c.name;
        // Output position + 48000 plays it under the default delay.
        const float rendered = renderOne(t, c.position + 48000);
        EXPECT_EQ(rendered, c.stored ? samples[0] : 0.0f) << c.name;
    }
}

TEST(MediaTimelineSources, RemoteLevelAndLastWriteCombineRecentParticipants) {
    struct Case {
        const char *name;
        uint64_t source2End;
        uint64_t source7End;
        float level2;
        float level7;
        float combined;
    };
    // Source 2's level combines with participant 7's when their write ends lie less than 12,000
    // frames apart: 0.5 is sqrt(0.3² + 0.4²), and two levels of 0.9 give 1.27, capped at 1. At
    // 12,000 frames or more apart, the level of the later write stands: 0.4 when source 2 is
    // older, 0.3 when 7 is.
    const Case cases[] = {
        {"source 2 is 0.3 s older", 10000, 24400, 0.3f, 0.4f, 0.4f},
        {"within 0.25 s", 20000, 24400, 0.3f, 0.4f, 0.5f},
        {"just inside the window", 12401, 24400, 0.3f, 0.4f, 0.5f},
        {"exactly 0.25 s older", 12400, 24400, 0.3f, 0.4f, 0.4f},
        {"participant older", 40000, 24400, 0.3f, 0.4f, 0.3f},
        {"capped at 1", 24400, 24400, 0.9f, 0.9f, 1.0f},
    };
    for (const auto &c : cases) {
        auto timeline = makeTimeline(kCapacity);
        auto *t = timeline.get();
        ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 7), 1);
        // Source 2 writes ±level2, an RMS of level2, ending at source2End; source 7 writes one
        // frame ending at source7End.
        write(t, 2, c.source2End - 2, {c.level2, -c.level2});
        write(t, 7, c.source7End - 1, {c.level7});
        EXPECT_NEAR(VRNMediaTimelineSourceLevel(t, 2), c.combined, 1e-6) << c.name;
        // While 7 is active, the last write reported for source 2 is the later of the two ends.
        EXPECT_EQ(VRNMediaTimelineLastWrite(t, 2), std::max(c.source2End, c.source7End)) << c.name;
        EXPECT_FLOAT_EQ(VRNMediaTimelineSourceLevel(t, 7), c.level7) << c.name;

        // Once 7 is retired, source 2 reports only its own end and level.
        VRNMediaTimelineRetireSource(t, 7);
        EXPECT_EQ(VRNMediaTimelineLastWrite(t, 2), c.source2End) << c.name;
        EXPECT_FLOAT_EQ(VRNMediaTimelineSourceLevel(t, 2), c.level2) << c.name;
    }
}

TEST(MediaTimelineSources, ClearEmptiesButKeepsDelayAndCounters) {
    auto timeline = makeTimeline(96000);
    auto *t = timeline.get();
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 9), 1);
    for (uint32_t source : {0u, 1u, 2u, 9u}) {
        write(t, source, 1000, {0.5f, 0.5f});
    }
    // One two-frame render at output 49000 plays sources 1000 and 1001 on four sources, giving 8
    // matches.
    VRNMediaTimelineRenderOutput(t, 49000, std::vector<float>(2 * 2).data(), 2);
    VRNMediaTimelineDump(t, 60000, 61000, 2);
    VRNMediaTimelineDumpSource(t, 9, 60000, 61000, 1);
    VRNMediaTimelineSetMixGain(t, 0.5f);
    VRNMediaTimelineSetPeakCompression(t, true);
    VRNMediaTimelineSetDelay(t, 24000, 500);
    VRNMediaTimelineScheduleDelay(t, 90000, 48000);
    VRNMediaTimelineSetCountdown(t, 7000, 100);
    VRNMediaTimelineMuteLocal(t, true);
    ASSERT_EQ(VRNMediaTimelineMatches(t), 8u);
    ASSERT_GT(VRNMediaTimelineLevel(t), 0.0f);

    VRNMediaTimelineClear(t);

    for (uint32_t source : {0u, 1u, 2u, 9u}) {
        EXPECT_EQ(read(t, source, 1000, 2), (std::vector<float>{0, 0})) << source;
        EXPECT_EQ(VRNMediaTimelineLastWrite(t, source), 0u) << source;
        EXPECT_EQ(VRNMediaTimelineSourceLevel(t, source), 0.0f) << source;
    }
    // Participants are unregistered, back to the mask 7 and count 3 of a new timeline.
    EXPECT_EQ(timeline->activeMask.load(), 7u);
    EXPECT_EQ(timeline->sourceCount.load(), 3u);
    EXPECT_NE(timeline->rings[9].load(), nullptr) << "kept for reuse";
    // Global and per-source marks are erased, along with LastRender and Level.
    EXPECT_EQ(timeline->dumpMarks[60000 % 96000].load(), 0u);
    EXPECT_EQ(timeline->sourceDumps[9].load()[60000 % 96000].load(), 0u);
    EXPECT_EQ(VRNMediaTimelineLastRender(t), 0u);
    EXPECT_EQ(VRNMediaTimelineLevel(t), 0.0f);
    // The render count, the matches and every setting survive the clear.
    EXPECT_EQ(VRNMediaTimelineRenderCount(t), 1u);
    EXPECT_EQ(VRNMediaTimelineMatches(t), 8u);
    EXPECT_EQ(timeline->delay.load(), 24000u);
    EXPECT_EQ(timeline->delayStart.load(), 500u);
    // The scheduled change holds the new delay below bit 21 and the boundary shifted left by 21.
    // The countdown holds its length below bit 22 and its start shifted left by 22.
    EXPECT_EQ(timeline->scheduledDelay.load(), 48000u | uint64_t{90000} << 21);
    EXPECT_EQ(timeline->countdown.load(), 100u | uint64_t{7000} << 22);
    EXPECT_TRUE(timeline->muteLocal.load());
    EXPECT_EQ(timeline->mixGain.load(), 0.5f);
    EXPECT_TRUE(timeline->peakCompression.load());
}

} // namespace
