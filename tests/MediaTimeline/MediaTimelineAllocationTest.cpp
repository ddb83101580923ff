// The real-time calls must never allocate: every allocation in this program is
// counted while a call under test runs on the counting thread.
#include "CountingAllocator.h"
#include "TimelineTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace timeline_test;
using namespace counting_allocator;

TEST(MediaTimelineAllocation, CounterSeesAllocations) {
    // Direct calls: a new-expression may be elided by the compiler.
    EXPECT_EQ(allocationsDuring([] { ::operator delete(::operator new(4)); }), 1u);
}

TEST(MediaTimelineAllocation, RealTimeCallsNeverAllocate) {
    auto timeline = makeTimeline(96000);
    auto *t = timeline.get();
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 4), 1);
    std::vector<float> samples(480, 0.25f);
    std::vector<float> out(2 * 480);
    const uint64_t boundary = 200000;
    VRNMediaTimelineSetCountdown(t, 100000, 48000);
    VRNMediaTimelineScheduleDelay(t, boundary, 96000);
    VRNMediaTimelineSetMixGain(t, 2.0f);

    const uint64_t during = allocationsDuring([&] {
        for (uint32_t source : {0u, 1u, 2u, 4u}) {
            VRNMediaTimelineWrite(t, source, 150000, samples.data(), 480);
            VRNMediaTimelineReadSource(t, source, 150000, out.data(), 480);
        }
        for (uint64_t output = 90000; output < boundary + 1000; output += 4000) {
            VRNMediaTimelineRenderOutput(t, output, out.data(), 480);
            VRNMediaTimelineReadMonitor(t, output, out.data(), 480, false);
            VRNMediaTimelineReadMonitor(t, output, out.data(), 480, true);
        }
        VRNMediaTimelineRenderOutput(t, boundary - 100, out.data(), 480);
        VRNMediaTimelineDump(t, 180000, 200000, VRNMediaTimelineModeTone);
        VRNMediaTimelineDumpSource(t, 4, 180000, 200000, VRNMediaTimelineModeSilence);
        VRNMediaTimelineRenderOutput(t, 200000, out.data(), 480);
    });
    EXPECT_EQ(during, 0u);
}

// Out of memory: creation yields no timeline, registration no source, nothing else changes.
TEST(MediaTimelineAllocation, AllocationFailuresLeaveNothingHalfMade) {
    for (int allowed = 0; allowed < 8; ++allowed) {
        allocationsLeft = allowed; // the record, global marks, then a ring and marks per source
        VRNMediaTimeline *timeline = VRNMediaTimelineCreate(480);
        allocationsLeft = -1;
        EXPECT_EQ(timeline, nullptr) << allowed;
        VRNMediaTimelineDestroy(timeline);
    }
    allocationsLeft = 8;
    auto timeline = Timeline(VRNMediaTimelineCreate(480));
    allocationsLeft = -1;
    ASSERT_TRUE(timeline);

    auto *t = timeline.get();
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 6), 1);
    for (int allowed = 0; allowed < 2; ++allowed) {
        allocationsLeft = allowed;
        EXPECT_EQ(VRNMediaTimelineRegisterSource(t, 8), 0) << allowed;
        allocationsLeft = -1;
        EXPECT_EQ(t->activeMask.load(), 7u | 1u << 6) << allowed;
        EXPECT_EQ(t->sourceCount.load(), 7u) << allowed;
    }
    write(t, 8, 0, {0.5f});
    EXPECT_EQ(VRNMediaTimelineLastWrite(t, 8), 0u);
    EXPECT_EQ(VRNMediaTimelineRegisterSource(t, 8), 1);
    write(t, 8, 0, {0.5f});
    EXPECT_EQ(read(t, 8, 0, 1), (std::vector<float>{0.5f}));
}

} // namespace
