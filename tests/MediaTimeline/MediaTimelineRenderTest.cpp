// The delayed program render: delay, delay start, scheduled changes, the countdown,
// the limiter, the published statistics and the monitor read.
#include "TimelineTestSupport.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace timeline_test;

namespace {

// Ring capacity in frames for most tests here, large enough for the 96,000 and 192,000-frame
// delays used below with room to spare.
constexpr uint32_t kCapacity = 200000;

// A distinct, exactly representable sample for every source position.
float ramp(uint64_t position) {
    // position % 4096 + 1 runs from 1 to 4096, so every sample lies in (0, 0.5] and is never 0,
    // and dividing by 8192 keeps it exact. Position 4095 gives 0.5, and 4096 wraps back to 1/8192.
    // A silent frame can therefore never be mistaken for a stored one.
    return static_cast<float>(position % 4096 + 1) / 8192.0f;
}

// Stores ramp(position) at each position, so a test can name the source position it expects from
// the output alone.
void writeRamp(VRNMediaTimeline *timeline, uint32_t source, uint64_t start, uint32_t count) {
    std::vector<float> samples(count);
    for (uint32_t i = 0; i < count; ++i) {
        samples[i] = ramp(start + i);
    }
    write(timeline, source, start, samples);
}

// The countdown sample m frames after the countdown start, from its definition.
float countdownAt(uint64_t m) {
    // f is the phase within a 48,000-frame cycle, offset so that m = 0 lands at f = 36000. The
    // first 12,000 frames are silent, and each beep begins at m = 12000, 60000, 108000 and so on.
    const uint64_t f = (m + 36000) % 48000;
    // Each beep lasts 4,800 frames (m 12000 to 16799 in the first cycle), and the rest of the
    // cycle is silence.
    if (f >= 4800) {
        return 0.0f;
    }
    // The amplitude rises linearly over the first 240 frames of a beep, falls over the last 240,
    // and is capped at the full peak between. m = 12012 gives f = 12 and 12/240 of the peak, m =
    // 16700 gives f = 4700 and 100/240, and m = 16559 gives 241/240, capped to the full peak.
    const float amplitude =
        std::min(static_cast<float>(std::min<uint64_t>(4800 - f, f)) / 240.0f, 1.0f) * 0.12589253f;
    // The sine index is f % 48, so the waveform repeats every 48 frames; m = 16559 gives f = 4559
    // and index 47.
    return std::sin(static_cast<float>(f % 48) * 0.1308997f) * amplitude;
}

// The default delay is 48,000 frames, so output s + 48000 plays source position s. LastRender
// reports the source position of the block's first frame, Matches the stored samples found, and
// Level 0.25 for the one frame of 0.25.
TEST(MediaTimelineRender, PlaysOneDelayLaterAndPublishes) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t s = 150000;
    writeOne(t, 0, s, 0.25f);

    EXPECT_EQ(renderOne(t, s + 48000), 0.25f);
    EXPECT_EQ(VRNMediaTimelineMatches(t), 1u);
    EXPECT_EQ(VRNMediaTimelineLastRender(t), s);
    EXPECT_EQ(VRNMediaTimelineRenderCount(t), 1u);
    EXPECT_FLOAT_EQ(VRNMediaTimelineLevel(t), 0.25f);

    // Output s + 49000 reads source s + 1000 onward, where nothing was written, giving silence, no
    // matches and a level of 0.
    EXPECT_EQ(render(t, s + 49000, 480), std::vector<float>(480, 0.0f));
    EXPECT_EQ(VRNMediaTimelineMatches(t), 0u);
    EXPECT_EQ(VRNMediaTimelineLevel(t), 0.0f);
    EXPECT_EQ(VRNMediaTimelineRenderCount(t), 2u);
    EXPECT_EQ(VRNMediaTimelineLastRender(t), s + 1000);

    // Before one delay has passed the block starts at source position 0.
    render(t, 100, 4);
    // Output 100 less the 48,000-frame delay would fall below 0, and LastRender reports 0 instead.
    EXPECT_EQ(VRNMediaTimelineLastRender(t), 0u);

    // An empty buffer still counts as a render and clears the statistics.
    writeOne(t, 0, s, 0.25f);
    renderOne(t, s + 48000);
    // Four renders came before, so the expected count of 5 means only one of these two zero-frame
    // calls is counted.
    VRNMediaTimelineRenderOutput(t, s + 48000, nullptr, 0);
    VRNMediaTimelineRenderOutput(t, s + 48000, std::vector<float>(2).data(), 0);
    EXPECT_EQ(VRNMediaTimelineRenderCount(t), 5u);
    EXPECT_EQ(VRNMediaTimelineMatches(t), 0u);
    EXPECT_EQ(VRNMediaTimelineLevel(t), 0.0f);
}

// Sources 0 to 2 exist from creation and 12 is registered here, so the output is the plain sum
// 0.125 + 0.25 + 0.0625 + 0.5 = 0.9375 with four matches.
TEST(MediaTimelineRender, SumsActiveSourcesAndSkipsRetiredOnes) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    ASSERT_EQ(VRNMediaTimelineRegisterSource(t, 12), 1);
    const uint64_t s = 60000;
    write(t, 0, s, {0.125f});
    write(t, 1, s, {0.25f});
    write(t, 2, s, {0.0625f});
    write(t, 12, s, {0.5f});
    EXPECT_EQ(renderOne(t, s + 48000), 0.9375f);
    EXPECT_EQ(VRNMediaTimelineMatches(t), 4u);
    VRNMediaTimelineRetireSource(t, 12);
    // Once 12 is retired its 0.5 drops out, leaving 0.4375 from three sources.
    EXPECT_EQ(renderOne(t, s + 48000), 0.4375f);
    EXPECT_EQ(VRNMediaTimelineMatches(t), 3u);
}

TEST(MediaTimelineRender, SilentBeforeDelayStart) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t q = 100000;
    writeRamp(t, 0, q - 240, 480);
    // With delay start q, source positions before q render as silence even where samples are
    // stored.
    VRNMediaTimelineSetDelay(t, 48000, q);
    // The block covers source positions q - 240 to q + 239. Its first 240 frames fall before the
    // delay start and are silent, and only the last 240 count as matches.
    const auto out = render(t, q - 240 + 48000, 480);
    for (uint32_t i = 0; i < 480; ++i) {
        EXPECT_EQ(out[i], i < 240 ? 0.0f : ramp(q - 240 + i)) << i;
    }
    EXPECT_EQ(VRNMediaTimelineMatches(t), 240u);
}

TEST(MediaTimelineRender, CountdownBeepsThenProgramReturns) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t c = 250000;
    writeRamp(t, 0, c - 48001, 48001); // program under the first second of the countdown
    // Ten frames either side of source c + 96000, which output c + 144000 plays once the countdown
    // is over.
    writeRamp(t, 0, c + 144000 - 48000 - 10, 20);
    // For 144,000 output frames from c, the countdown replaces the program.
    VRNMediaTimelineSetCountdown(t, c, 144000);

    const float full = 0.12589253f;
    struct Case {
        uint64_t offset;
        float expected;
    };
    // Offsets from c, traced through countdownAt. 12000 is the beep's first frame, at amplitude 0,
    // and 12240 ends the fade-in on sin(0) = 0. 16800 is just past the beep's 4,800 frames, and
    // 60252 is the same frame of the second beep as 12252.
    const Case cases[] = {
        {0, 0.0f},
        {11999, 0.0f},
        {12000, 0.0f}, // ramp starts at amplitude 0
        {12001, std::sin(1 * 0.1308997f) * ((1.0f / 240.0f) * full)},
        {12012, std::sin(12 * 0.1308997f) * ((12.0f / 240.0f) * full)},
        {12240, std::sin(0.0f) * full},
        {12252, std::sin(12 * 0.1308997f) * full},
        {16559, std::sin(47 * 0.1308997f) * full},
        {16700, countdownAt(16700)},
        {16800, 0.0f},
        {59999, 0.0f},
        {60000, 0.0f},
        {60252, std::sin(12 * 0.1308997f) * full},
        {143999, 0.0f},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(renderOne(t, c + k.offset), k.expected) << k.offset;
    }
    // The whole countdown matches its definition frame by frame.
    for (uint64_t m = 0; m < 144000; m += 480) {
        const auto out = render(t, c + m, 480);
        for (uint32_t i = 0; i < 480; ++i) {
            ASSERT_EQ(out[i], countdownAt(m + i)) << m + i;
        }
    }
    // The first frame after the countdown plays the program one delay back again, as does the
    // frame before the countdown starts.
    EXPECT_EQ(renderOne(t, c + 144000), ramp(c + 144000 - 48000));
    EXPECT_EQ(renderOne(t, c - 1), ramp(c - 1 - 48000));

    // A length of 0 turns the countdown off, so output inside its former span plays the program.
    VRNMediaTimelineSetCountdown(t, c, 0);
    EXPECT_EQ(renderOne(t, c + 100), ramp(c + 100 - 48000));
}

// The delay grows from 48,000 to 96,000 frames at output b. The 48,000 frames from b to b + 47999
// would replay source positions already aired, so they carry the countdown measured from b
// instead.
TEST(MediaTimelineRender, ScheduledGrowthFillsWithCountdown) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t b = 300000;
    writeRamp(t, 0, b - 96000, 96000);
    VRNMediaTimelineSetDelay(t, 48000, 0);
    VRNMediaTimelineScheduleDelay(t, b, 96000);

    // Output b - 1 is the last frame under the old delay and plays source b - 48001.
    EXPECT_EQ(renderOne(t, b - 1), ramp(b - 48001));
    EXPECT_EQ(VRNMediaTimelineLastRender(t), b - 48001);
    // At b the new delay applies and LastRender is b - 96000, yet the frame is countdown, which
    // stays silent until offset 12000.
    EXPECT_EQ(renderOne(t, b), 0.0f);
    EXPECT_EQ(VRNMediaTimelineLastRender(t), b - 96000);
    // Offset 11999 gives f = 47999 in countdownAt, the last silent frame before the first beep.
    EXPECT_EQ(renderOne(t, b + 11999), 0.0f);
    EXPECT_EQ(renderOne(t, b + 12240), countdownAt(12240));
    EXPECT_NE(countdownAt(12252), 0.0f);
    EXPECT_EQ(renderOne(t, b + 12252), countdownAt(12252));
    // Offset 47999 gives f = 35999, the countdown's last frame and silent. The next frame plays b
    // - 48000, the position right after the b - 48001 that output b - 1 played.
    EXPECT_EQ(renderOne(t, b + 47999), 0.0f);
    EXPECT_EQ(renderOne(t, b + 48000), ramp(b - 48000)) << "resumes exactly where it paused";
    EXPECT_EQ(renderOne(t, b + 48001), ramp(b - 47999));

    // A SetDelay cancels the change: past the boundary the given delay plays on.
    VRNMediaTimelineSetDelay(t, 48000, 0);
    EXPECT_EQ(renderOne(t, b + 100), ramp(b + 100 - 48000));
}

// The delay shrinks from 96,000 to 48,000 frames at b. Source positions b - 96000 to b - 48001 are
// never played, and output b jumps straight to b - 48000.
TEST(MediaTimelineRender, ScheduledShrinkSkipsAudio) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t b = 300000;
    writeRamp(t, 0, b - 96001, 96001);
    VRNMediaTimelineSetDelay(t, 96000, 0);
    VRNMediaTimelineScheduleDelay(t, b, 48000);
    EXPECT_EQ(renderOne(t, b - 1), ramp(b - 96001));
    EXPECT_EQ(renderOne(t, b), ramp(b - 48000));
    EXPECT_EQ(renderOne(t, b + 5000), ramp(b - 43000)) << "the new delay stays in force";
}

TEST(MediaTimelineRender, BufferSplitAtTheBoundary) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t b = 300000;
    writeRamp(t, 0, b - 196100, 196100);
    VRNMediaTimelineSetDelay(t, 96000, 0);
    VRNMediaTimelineScheduleDelay(t, b, 48000);
    const uint64_t countBefore = VRNMediaTimelineRenderCount(t);

    // The block from b - 100 to b + 379 straddles the boundary. Its first 100 frames play under
    // the 96,000-frame delay and the other 380 under 48,000, so it is rendered as two pieces.
    const auto out = render(t, b - 100, 480);
    for (uint32_t i = 0; i < 480; ++i) {
        const uint64_t source = i < 100 ? b - 100 + i - 96000 : b + (i - 100) - 48000;
        ASSERT_EQ(out[i], ramp(source)) << i;
    }
    // Each piece counts as a render, and the published LastRender and Matches belong to the second
    // piece alone. That piece starts at source b - 48000 and finds 380 samples, although the first
    // piece's 100 source positions were written too.
    EXPECT_EQ(VRNMediaTimelineRenderCount(t), countBefore + 2);
    EXPECT_EQ(VRNMediaTimelineLastRender(t), b - 48000);
    EXPECT_EQ(VRNMediaTimelineMatches(t), 380u);

    // A buffer that ends exactly at the boundary is not split.
    render(t, b - 480, 480);
    // One render and a LastRender of b - 96480, since every frame of this block still lies under
    // the old delay.
    EXPECT_EQ(VRNMediaTimelineRenderCount(t), countBefore + 3);
    EXPECT_EQ(VRNMediaTimelineLastRender(t), b - 480 - 96000);
}

// Blocks that only partly lie in a countdown, before the delay start or across a
// scheduled growth still follow the definitions frame by frame. The mix gain of 0.5
// shows that the program is gained and the countdown is not.
TEST(MediaTimelineRender, BlocksAcrossCountdownAndDelayStartEdges) {
    const uint64_t c = 250000; // countdown start, or the boundary of the growth
    struct Case {
        const char *name;
        uint32_t countdownLength;
        uint64_t delayStart;
        bool growth; // 48,000 to 96,000 frames at c instead of the countdown
        uint64_t output;
        uint32_t frames;
    };
    const Case cases[] = {
        {"enters the countdown", 144000, 0, false, c - 100, 480},
        {"leaves the countdown", 144000, 0, false, c + 144000 - 300, 480},
        {"countdown inside one buffer", 200, 0, false, c - 100, 480},
        {"one frame of countdown at the end", 144000, 0, false, c - 479, 480},
        {"one frame of countdown at the start", 144000, 0, false, c + 143999, 480},
        {"delay start, program, then countdown", 144000, c - 48050, false, c - 200, 480},
        {"delay start inside a plain stretch", 0, c - 47900, false, c - 200, 480},
        {"growth enters its countdown", 0, 0, true, c - 100, 480},
        {"growth resumes the program", 0, 0, true, c + 48000 - 300, 480},
        {"growth beep inside a buffer", 0, 0, true, c + 12000 - 37, 480},
    };
    for (const auto &k : cases) {
        auto timeline = makeTimeline(kCapacity);
        auto *t = timeline.get();
        // Ramp over source c - 97000 to c + 98999, which covers every source position any case
        // reads; the latest is c + 96179, for the block leaving the countdown.
        writeRamp(t, 0, c - 96000 - 1000, 146000 + 96000 - 48000 + 2000);
        // Gain 0.5 keeps every ramp value (at most 0.5) far below the limiter's knee, so program
        // frames are exactly half the ramp.
        VRNMediaTimelineSetMixGain(t, 0.5f);
        VRNMediaTimelineSetDelay(t, 48000, k.delayStart);
        VRNMediaTimelineSetCountdown(t, c, k.countdownLength);
        // Growth cases pass a countdown length of 0 and reuse c as the boundary of the 48,000 to
        // 96,000-frame change.
        if (k.growth) {
            VRNMediaTimelineScheduleDelay(t, c, 96000);
        }
        const auto out = render(t, k.output, k.frames);
        for (uint32_t i = 0; i < k.frames; ++i) {
            const uint64_t o = k.output + i;
            float expected;
            if (k.growth) {
                // Under growth, frames before c use the old delay, the 48,000 frames the change
                // opens carry the countdown, and later frames use the new delay. The countdown is
                // compared unscaled, which shows the gain does not touch it.
                expected = o < c           ? ramp(o - 48000) * 0.5f
                           : o < c + 48000 ? countdownAt(o - c)
                                           : ramp(o - 96000) * 0.5f;
            } else if (o >= c && o - c < k.countdownLength) {
                expected = countdownAt(o - c);
            } else {
                // With a delay start of c - 48050 and the block starting at c - 200, the first 150
                // frames are silent, 50 frames of program follow, and the countdown starts at c.
                expected = o - 48000 < k.delayStart ? 0.0f : ramp(o - 48000) * 0.5f;
            }
            ASSERT_EQ(out[i], expected) << k.name << ", frame " << i;
        }
    }
}

TEST(MediaTimelineRender, LimiterTable) {
    struct Case {
        float gain;
        bool compression;
        float sum;
        float expected;
        float tolerance;
    };
    // Traced through Reference::limit: gain 2 on 0.5 gives y = 1.0, 0.15 over the 0.85 knee, so
    // 0.85 + 0.15 * 0.15 / 0.3 = 0.925. Compression on 0.9 gives 0.85 + 0.15 * 0.05 / 0.2 =
    // 0.8875. At gain 1 without compression there is no knee and 1.5 clips hard to 1.0. Gain 0.5
    // on 1.5 gives 0.75, below the knee.
    const Case cases[] = {
        {2.0f, false, 0.5f, 0.925f, 1e-6f}, {2.0f, false, -0.5f, -0.925f, 1e-6f},
        {1.0f, true, 0.9f, 0.8875f, 1e-6f}, {1.0f, false, 1.5f, 1.0f, 0.0f},
        {1.0f, false, -3.0f, -1.0f, 0.0f},  {1.0f, true, 10.0f, 0.99758f, 1e-5f},
        {1.0f, false, 0.9f, 0.9f, 0.0f},    {1.0f, true, 0.85f, 0.85f, 0.0f},
        {0.5f, true, 1.5f, 0.75f, 0.0f},    {0.5f, false, 4.0f, 1.0f, 0.0f},
        {2.0f, false, 0.25f, 0.5f, 0.0f},   {4.0f, false, 1e30f, 1.0f, 0.0f},
    };
    for (const auto &c : cases) {
        auto timeline = makeTimeline(kCapacity);
        auto *t = timeline.get();
        VRNMediaTimelineSetMixGain(t, c.gain);
        VRNMediaTimelineSetPeakCompression(t, c.compression);
        // One sample on source 2 at position 1000 is the whole sum, and output 49000 plays it one
        // default delay later.
        write(t, 2, 1000, {c.sum});
        const float out = renderOne(t, 49000);
        EXPECT_NEAR(out, c.expected, c.tolerance)
            << "gain " << c.gain << " compression " << c.compression << " sum " << c.sum;
    }
}

TEST(MediaTimelineRender, NonFiniteGainIsRefused) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    VRNMediaTimelineSetMixGain(t, 0.5f);
    // Neither NaN nor infinity replaces the gain of 0.5 set before, so the 0.5 sample renders as
    // 0.25.
    VRNMediaTimelineSetMixGain(t, std::nanf(""));
    VRNMediaTimelineSetMixGain(t, INFINITY);
    write(t, 0, 1000, {0.5f});
    EXPECT_EQ(renderOne(t, 49000), 0.25f);
}

TEST(MediaTimelineRender, MonitorReads) {
    auto timeline = makeTimeline(kCapacity);
    auto *t = timeline.get();
    const uint64_t p = 150000;
    // Sources 0 and 2 hold ramp samples one delay back for the delayed read. At p itself they hold
    // ramp and a constant 0.125 for the live read.
    writeRamp(t, 0, p - 48000, 960);
    writeRamp(t, 2, p - 48000, 960);
    writeRamp(t, 0, p, 480);
    write(t, 2, p, std::vector<float>(480, 0.125f));
    // A global tone mark over p onward and a mark on source 0 would change the program, so they
    // test that the live read ignores marks.
    VRNMediaTimelineDump(t, p, p + 480, 2);
    VRNMediaTimelineDumpSource(t, 0, p, p + 10, 1);
    // The delay start p + 1000 would silence everything the live read covers if it applied.
    VRNMediaTimelineSetDelay(t, 48000, p + 1000);

    // Live: the sum at the position itself, ignoring marks and the delay start.
    std::vector<float> live(960, 99.0f);
    // The monitor buffer is interleaved stereo, two equal floats per frame, hence 960 floats for
    // 480 frames; the 99.0 fill shows that every float is written.
    VRNMediaTimelineReadMonitor(t, p, live.data(), 480, true);
    for (uint32_t i = 0; i < 480; ++i) {
        ASSERT_EQ(live[2 * i], ramp(p + i) + 0.125f) << i;
        ASSERT_EQ(live[2 * i + 1], live[2 * i]) << i;
    }

    // Delayed: exactly the program, with nothing published.
    VRNMediaTimelineSetDelay(t, 48000, 0);
    VRNMediaTimelineDump(t, p - 47000, p - 46900, 2);
    const uint64_t output = p + 1000 - 240;
    std::vector<float> monitor(960, 99.0f);
    VRNMediaTimelineReadMonitor(t, output, monitor.data(), 480, false);
    // The monitor read publishes nothing: the count, LastRender, Matches and Level all stay at
    // their initial zeros.
    EXPECT_EQ(VRNMediaTimelineRenderCount(t), 0u);
    EXPECT_EQ(VRNMediaTimelineLastRender(t), 0u);
    EXPECT_EQ(VRNMediaTimelineMatches(t), 0u);
    EXPECT_EQ(VRNMediaTimelineLevel(t), 0.0f);
    std::vector<float> program(960, 0.0f);
    // A real render of the same output fills the same stereo layout and must equal the monitor
    // read float for float; only the render raises the count.
    VRNMediaTimelineRenderOutput(t, output, program.data(), 480);
    EXPECT_EQ(monitor, program);
    EXPECT_EQ(VRNMediaTimelineRenderCount(t), 1u);

    // Refused reads leave the buffer alone.
    std::vector<float> untouched(2 * (kCapacity + 1), 7.0f);
    // A frame count of capacity + 1 is refused by both the live and the delayed read, leaving
    // every float at 7.
    VRNMediaTimelineReadMonitor(t, p, untouched.data(), kCapacity + 1, true);
    VRNMediaTimelineReadMonitor(t, p, untouched.data(), kCapacity + 1, false);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float x) { return x == 7; }));
    // A null buffer is passed only to show that the call returns; nothing is checked after it.
    VRNMediaTimelineReadMonitor(t, p, nullptr, 480, true);
}

} // namespace

namespace {

// One mark in a test case: source -1 goes through Dump and any other value through DumpSource.
// Reference::mix reads mode 2 as the tone and any other nonzero mode as silence for that source.
struct Mark {
    int source; // -1: global
    uint64_t start;
    uint64_t end;
    uint32_t mode;
};

// A run of count ramp samples written to source from start; the test loop scales each by a factor
// taken from the source index.
struct Written {
    uint32_t source;
    uint64_t start;
    uint32_t count;
};

// The definitions, one frame at a time, read straight from the record: the global mark,
// then each active source in order (remote ones replaced under a global mark), then the
// gain and the limiter.
struct Reference {
    // Reads the timeline's rings, marks, mask and count directly, so the expected output comes
    // from stored state rather than from the render under test.
    const VRNMediaTimeline &t;
    float gain;
    bool compression;

    // The mix times the gain is bent above a 0.85 knee toward 1 when the gain is above 1 or
    // compression is on. Otherwise it is clamped to [-1, 1], and NaN becomes 0.
    float limit(float mix) const {
        const float y = mix * gain;
        const float magnitude = std::fabs(y);
        // The knee maps magnitude 0.85 + over to 0.85 + 0.15 * over / (over + 0.15), which stays
        // below 1 for any finite over. An infinite y skips the knee and is clamped to ±1 instead.
        if ((gain > 1.0f || compression) && magnitude > 0.85f && std::isfinite(y)) {
            const float over = magnitude - 0.85f;
            const float room = 1.0f - 0.85f;
            return std::copysign(0.85f + room * over / (over + room), y);
        }
        return std::isnan(y) ? 0.0f : std::clamp(y, -1.0f, 1.0f);
    }

    float mix(uint64_t p, bool marks, uint64_t &matches) const {
        using namespace vrn::timeline;
        // A slot at index = p % capacity holds one position, named by its lap p / capacity. A load
        // succeeds only when the stored lap equals lap, so older or newer laps read as missing.
        const uint32_t index = static_cast<uint32_t>(p % t.capacity);
        const uint64_t lap = p / t.capacity;
        const float tone = toneAt(p);
        // A global mode of 2 adds the tone once for the frame.
        const uint32_t global = marks ? markMode(t.dumpMarks[index].load(), p) : 0;
        float sum = global == 2 ? tone : 0.0f;
        for (uint32_t s = 0; s < t.sourceCount.load(); ++s) {
            // Inactive sources are skipped, and under any global mark so are sources 2 and up.
            // Sources 0 and 1 still play, each under its own mark.
            if ((t.activeMask.load() >> s & 1) == 0 || (global != 0 && s >= 2)) {
                continue;
            }
            const uint32_t mode = marks ? markMode(t.sourceDumps[s].load()[index].load(), p) : 0;
            float sample;
            if (mode == 2) {
                sum += tone;
            } else if (mode == 0 && t.rings[s].load()[index].load(lap, sample)) {
                sum += sample;
                ++matches;
            }
        }
        return sum;
    }
};

} // namespace

// The render and the monitor read work on runs of frames (vector loads, marks checked a
// group at a time, a limiter that skips sums below its knee); every frame must still be
// exactly what the definitions give, around marks, ring wraps, missing positions, laps
// and the limiter's thresholds.
TEST(MediaTimelineRender, RunsMatchTheFrameByFrameDefinition) {
    constexpr uint64_t k30 = uint64_t{1} << 30;
    constexpr uint64_t kLimit = (uint64_t{1} << 32) - 1; // the first lap never stored
    struct Case {
        const char *name;
        uint32_t capacity;
        uint32_t sources; // registered: 3 to 12
        uint64_t start;   // source position of the first frame
        uint32_t frames;
        std::vector<Written> writes;
        std::vector<Mark> marks;
        float gain = 1.0f;
        bool compression = false;
        std::vector<uint32_t> retired = {};
    };
    const uint64_t s = 300000;
    // Builds the same case at a given start, with marks on the block's first frame, frame 32,
    // frame 476 and its last frame, all on sources.
    const auto wordAlignment = [](uint64_t start) {
        return Case{"marks on words read alone, eight at a time and in pairs",
                    200000,
                    4,
                    start,
                    480,
                    {{0, start, 480}, {1, start, 480}, {2, start, 480}, {3, start, 480}},
                    {{0, start, start + 1, 2},
                     {2, start + 32, start + 33, 1},
                     {1, start + 476, start + 477, 1},
                     {3, start + 479, start + 480, 2}}};
    };
    // The capacity-1000 cases put the ring's wrap (position 6000 at slot 0) inside the block. In
    // "missing positions and older laps", source 0 has lap 6 in every slot read but lap 7 only in
    // the first 100, so the rest read as missing. In "lap that is never stored", the first 100
    // frames are in lap 2^32 - 2 and the rest in lap 2^32 - 1.
    const Case cases[] = {
        {"plain", 200000, 3, s, 480, {{0, s, 480}, {1, s, 480}, {2, s, 480}}, {}},
        {"marks inside and across groups",
         200000,
         6,
         s,
         480,
         {{0, s, 480}, {1, s, 480}, {2, s, 480}, {4, s, 480}, {5, s, 480}},
         {{-1, s + 37, s + 70, 2},
          {-1, s + 300, s + 301, 1},
          {0, s + 60, s + 99, 2},
          {1, s + 31, s + 33, 1},
          {2, s + 200, s + 264, 2},
          {5, s + 479, s + 480, 1}}},
        {"one frame of tone at each end",
         200000,
         3,
         s,
         480,
         {{2, s, 480}},
         {{-1, s, s + 1, 2}, {2, s + 479, s + 480, 2}}},
        {"ring wraps inside the block",
         1000,
         4,
         5 * 1000 + 900,
         480,
         {{0, 5900, 480}, {2, 5900, 480}, {3, 5900, 480}},
         {{-1, 5995, 6010, 2}, {3, 5990, 6003, 1}}},
        {"missing positions and older laps",
         1000,
         4,
         7 * 1000 + 100,
         480,
         {{0, 6 * 1000 + 100, 480}, {0, 7100, 100}, {2, 7300, 37}, {3, 7 * 1000 + 577, 3}},
         {}},
        {"stale and future marks do not apply",
         1000,
         3,
         7 * 1000 + 100,
         480,
         {{0, 7100, 480}, {2, 7100, 480}},
         {{-1, 6150, 6200, 2}, {0, 8300, 8340, 1}, {2, 6400, 6410, 1}}},
        {"positions whose marks cross 2^32 when shifted",
         65536,
         3,
         2 * k30 - 200,
         480,
         {{0, 2 * k30 - 200, 480}, {2, 2 * k30 - 200, 480}},
         // Each decoy sits in the slot of a position 2^30 later and looks like it in its
         // low half.
         {{-1, k30 + 50, k30 + 60, 2},
          {0, k30 - 10, k30 + 10, 1},
          {2, 2 * k30 + 3, 2 * k30 + 5, 2}}},
        {"lap that is never stored",
         1024,
         3,
         1024 * kLimit - 100,
         480,
         {{0, 1024 * kLimit - 100, 480}, {2, 1024 * kLimit - 100, 480}},
         {}},
        {"soft knee on some frames of a vector",
         200000,
         3,
         s,
         64,
         {{0, s, 64}, {2, s, 64}},
         {},
         2.0f},
        {"hard clip on some frames",
         200000,
         4,
         s,
         64,
         {{0, s, 64}, {2, s, 64}, {3, s, 64}},
         {},
         1.0f,
         false},
        {"compression without boost",
         200000,
         4,
         s,
         64,
         {{0, s, 64}, {2, s, 64}, {3, s, 64}},
         {},
         1.0f,
         true},
        {"odd lengths and more than one chunk",
         200000,
         5,
         s + 3,
         1001,
         {{0, s, 1010}, {2, s, 1010}, {4, s + 500, 300}},
         {{-1, s + 470, s + 490, 2}, {4, s + 600, s + 601, 2}}},
        {"retired participants in the middle",
         200000,
         8,
         s,
         480,
         {{0, s, 480}, {3, s, 480}, {4, s, 480}, {6, s, 480}, {7, s, 480}},
         {{4, s + 10, s + 20, 2}},
         1.0f,
         false,
         {4, 6}},
        {"seven frames", 200000, 3, s + 5, 7, {{0, s, 20}, {2, s, 20}}, {{-1, s + 8, s + 9, 2}}},
        // Where a call starts halfway into a 16-byte pair, its first word is read alone,
        // then eight at a time, then pairs, then its last word alone: marks on each (and
        // none global, which would send the whole group frame by frame).
        wordAlignment(s + 1),
        wordAlignment(s + 2),
    };
    // The vector width is a global switch. Each case runs once with the AVX2 setting found at
    // start (eight frames at a time when on) and once with it off, and the setting found is stored
    // back after the loop. Where AVX2 is off, both runs take the four-wide path.
    const bool avx2 = vrn::timeline::useAvx2.load();
    for (const bool wide : {avx2, false}) {
        vrn::timeline::useAvx2.store(wide);
        SCOPED_TRACE(wide ? "eight at a time" : "four at a time");
        for (const auto &c : cases) {
            auto timeline = makeTimeline(c.capacity);
            auto *t = timeline.get();
            // Sources 0 to 2 exist from creation, and this registers 3 up to sources - 1. Any
            // source left unwritten or retired must contribute nothing.
            for (uint32_t source = 3; source < c.sources; ++source) {
                ASSERT_EQ(VRNMediaTimelineRegisterSource(t, source), 1);
            }
            for (const auto &w : c.writes) {
                // Source 0 writes ramp × 1, source 2 ramp × 3 and source 3 ramp × 4. With ramp up
                // to 0.5, the sums reach 2.0 or more, past both the 0.85 knee and the clip at 1.
                std::vector<float> samples(w.count);
                for (uint32_t i = 0; i < w.count; ++i) {
                    // Loud enough on some sources to reach the knee and the clip.
                    samples[i] = ramp(w.start + i) * static_cast<float>(1 + w.source % 4);
                }
                write(t, w.source, w.start, samples);
            }
            for (const auto &m : c.marks) {
                if (m.source < 0) {
                    VRNMediaTimelineDump(t, m.start, m.end, m.mode);
                } else {
                    VRNMediaTimelineDumpSource(t, static_cast<uint32_t>(m.source), m.start, m.end,
                                               m.mode);
                }
            }
            for (const uint32_t source : c.retired) {
                VRNMediaTimelineRetireSource(t, source);
            }
            VRNMediaTimelineSetMixGain(t, c.gain);
            VRNMediaTimelineSetPeakCompression(t, c.compression);
            // Delay 100 with delay start 0: output c.start + 100 plays source c.start, and the
            // live read at c.start covers the same positions without marks.
            const uint64_t delay = 100;
            VRNMediaTimelineSetDelay(t, static_cast<uint32_t>(delay), 0);

            const Reference reference{*t, c.gain, c.compression};
            std::vector<float> program(c.frames);
            std::vector<float> live(c.frames);
            uint64_t matches = 0;
            uint64_t liveMatches = 0;
            for (uint32_t i = 0; i < c.frames; ++i) {
                // The expected frames are computed before any read or render, the program with
                // marks and the live sum without.
                program[i] = reference.limit(reference.mix(c.start + i, true, matches));
                live[i] = reference.limit(reference.mix(c.start + i, false, liveMatches));
            }

            std::vector<float> monitor(2 * static_cast<size_t>(c.frames), 99.0f);
            VRNMediaTimelineReadMonitor(t, c.start + delay, monitor.data(), c.frames, false);
            std::vector<float> liveRead(2 * static_cast<size_t>(c.frames), 99.0f);
            VRNMediaTimelineReadMonitor(t, c.start, liveRead.data(), c.frames, true);
            const auto out = render(t, c.start + delay, c.frames);
            for (uint32_t i = 0; i < c.frames; ++i) {
                ASSERT_EQ(out[i], program[i]) << c.name << ", frame " << i;
                ASSERT_EQ(monitor[2 * i], program[i]) << c.name << ", monitor frame " << i;
                ASSERT_EQ(monitor[2 * i + 1], program[i]) << c.name << ", monitor frame " << i;
                ASSERT_EQ(liveRead[2 * i], live[i]) << c.name << ", live frame " << i;
                ASSERT_EQ(liveRead[2 * i + 1], live[i]) << c.name << ", live frame " << i;
            }
            // The monitor reads publish nothing, so Matches and Level come from the render alone.
            EXPECT_EQ(VRNMediaTimelineMatches(t), matches) << c.name;
            // The expected level is the RMS of the block's output frames, sqrt(sum of squares /
            // frames), summed in double.
            double squares = 0.0;
            for (const float x : program) {
                squares += static_cast<double>(x * x);
            }
            EXPECT_FLOAT_EQ(VRNMediaTimelineLevel(t),
                            static_cast<float>(std::sqrt(squares / c.frames)))
                << c.name;
        }
    }
    vrn::timeline::useAvx2.store(avx2);
}

// How far a write may reach now: the ring holds capacity frames, of which the render has
// still to play from now less the delay in force (the longer one while a change is
// scheduled, up to its boundary; the render's own block while it reads just behind that).
// A write ending at the limit replaces only audio already read; one frame further replaces
// the oldest sample not yet aired.
TEST(MediaTimelineRender, WriteLimitKeepsEveryFrameNotYetAired) {
    constexpr uint64_t now = 1000000;
    constexpr uint32_t longest = 192000; // within the capacity, 8,000 frames left ahead
    constexpr uint32_t shortest = 48000;
    struct Case {
        const char *name;
        std::function<void(VRNMediaTimeline *)> setUp;
        uint64_t now;
        uint64_t readFrom; // the oldest source position still to play
    };
    // Renders one stereo frame at output, only to move the render's recorded position.
    const auto renderAt = [](VRNMediaTimeline *t, uint64_t output) {
        std::vector<float> stereo(2);
        VRNMediaTimelineRenderOutput(t, output, stereo.data(), 1);
    };
    // With the longest delay, readFrom is now - 192000 = 808000 and the limit 1008000. Both fall
    // in slot 8000, so a write at the limit lands on the slot of the oldest unaired frame, with a
    // later lap.
    const Case cases[] = {
        {"the longest delay", [](auto *t) { VRNMediaTimelineSetDelay(t, longest, 0); }, now,
         now - longest},
        {"a short delay", [](auto *t) { VRNMediaTimelineSetDelay(t, shortest, 0); }, now,
         now - shortest},
        {"a growth scheduled",
         [](auto *t) {
             VRNMediaTimelineSetDelay(t, shortest, 0);
             VRNMediaTimelineScheduleDelay(t, now + 48000, longest);
         },
         now, now - longest},
        {"a growth past its boundary, the render in its countdown",
         [&](auto *t) {
             VRNMediaTimelineSetDelay(t, shortest, 0);
             // The boundary now - 1000 is past, yet output now lies within the 144,000 frames the
             // growth fills with countdown, and readFrom stays now - longest.
             VRNMediaTimelineScheduleDelay(t, now - 1000, longest);
             renderAt(t, now);
         },
         now, now - longest},
        {"a shrink before its boundary",
         [](auto *t) {
             VRNMediaTimelineSetDelay(t, longest, 0);
             VRNMediaTimelineScheduleDelay(t, now + 1, shortest);
         },
         now, now - longest},
        {"a shrink past its boundary",
         [](auto *t) {
             VRNMediaTimelineSetDelay(t, longest, 0);
             // With the boundary at now itself, the shrink is in force and only the short delay
             // counts.
             VRNMediaTimelineScheduleDelay(t, now, shortest);
         },
         now, now - shortest},
        {"the render reading 100 frames behind",
         [&](auto *t) {
             VRNMediaTimelineSetDelay(t, longest, 0);
             // A render at now - 100 plays source now - 100 - longest, 100 frames older than now -
             // longest, and readFrom moves back with it. A render at now - 48000, in the next
             // case, does not.
             renderAt(t, now - 100);
         },
         now, now - longest - 100},
        {"the render stopped a second ago",
         [&](auto *t) {
             VRNMediaTimelineSetDelay(t, longest, 0);
             renderAt(t, now - 48000);
         },
         now, now - longest},
        {"now within the first delay", [](auto *t) { VRNMediaTimelineSetDelay(t, shortest, 0); },
         1000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto timeline = makeTimeline(kCapacity);
        auto *t = timeline.get();
        c.setUp(t);
        const uint64_t limit = VRNMediaTimelineWriteLimit(t, c.now);
        EXPECT_EQ(limit, c.readFrom + kCapacity);
        // Every unaired position is filled with 0.5. limit - 1 shares a slot with readFrom - 1,
        // and limit shares readFrom's slot, so only the second single write empties readFrom.
        write(t, 1, c.readFrom, std::vector<float>(c.now - c.readFrom, 0.5f));
        writeOne(t, 1, limit - 1, 0.25f);
        EXPECT_EQ(read(t, 1, c.readFrom, 1)[0], 0.5f) << "up to the limit, nothing unaired goes";
        writeOne(t, 1, limit, 0.25f);
        EXPECT_EQ(read(t, 1, c.readFrom, 1)[0], 0.0f) << "past it, the oldest unaired goes";
    }
    // A null timeline gives a limit of 0.
    EXPECT_EQ(VRNMediaTimelineWriteLimit(nullptr, now), 0u);
}
