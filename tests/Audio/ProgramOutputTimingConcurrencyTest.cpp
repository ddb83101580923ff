// The program output renders on its real-time thread while the microphone tap and the
// main thread write the timeline and read its state. Also runs under ThreadSanitizer.
#include "Services/ProgramOutputTiming.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t frames = 480;
constexpr int buffers = 2000;
constexpr double start = 100.0; // host-clock seconds of the first output frame

TEST(ProgramOutputTimingConcurrency, RendersWhileSourcesAreWrittenAndStateIsRead) {
    VRNMediaTimeline *timeline = VRNMediaTimelineCreate(96000);
    ASSERT_NE(timeline, nullptr);
    VRNMediaTimelineSetDelay(timeline, 4800, 0);
    ProgramOutputTiming timing(timeline);
    timing.prepare(start);
    timing.setClockAvailable(true);

    std::atomic<bool> done{false};
    std::thread output([&] {
        std::vector<float> out(frames * 2);
        for (int i = 0; i < buffers; ++i) {
            // Every other buffer comes with the output's clock, which agrees with the anchor.
            const OutputTimestamp clock{timing.nextOutputFrame(),
                                        start + timing.nextOutputFrame() / 48000.0};
            timing.fill(out.data(), frames, i % 2 ? &clock : nullptr);
            for (float sample : out)
                ASSERT_TRUE(std::isfinite(sample));
        }
        done = true;
    });
    std::thread tap([&] {
        std::vector<float> samples(frames, 0.25f);
        for (uint64_t position = uint64_t(start * 48000) - 4800; !done; position += frames)
            VRNMediaTimelineWrite(timeline, 0, position, samples.data(), frames);
    });

    std::vector<float> page(frames, 0.125f);
    uint64_t lastRender = 0;
    for (uint64_t position = uint64_t(start * 48000) - 4800; !done; position += frames) {
        VRNMediaTimelineWrite(timeline, 2, position, page.data(), frames);
        const uint64_t render = VRNMediaTimelineLastRender(timeline);
        EXPECT_GE(render, lastRender);
        lastRender = render;
        EXPECT_GE(timing.anchorHostTime(), start);
    }
    output.join();
    tap.join();

    EXPECT_EQ(timing.nextOutputFrame(), int64_t{buffers} * frames);
    EXPECT_EQ(VRNMediaTimelineLastRender(timeline),
              uint64_t(start * 48000) + (buffers - 1) * frames - 4800);
    VRNMediaTimelineDestroy(timeline);
}

} // namespace
