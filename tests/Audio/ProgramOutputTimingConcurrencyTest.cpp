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

// Renders buffers on an output thread, each stamped by clock (or not: nullptr), while
// a tap and the main thread write sources and read the timeline's state.
template <typename Clock>
void renderWhileWriting(VRNMediaTimeline *timeline, ProgramOutputTiming &timing, Clock clock) {
    std::atomic<bool> done{false};
    std::thread output([&] {
        std::vector<float> out(frames * 2);
        for (int i = 0; i < buffers; ++i) {
            OutputTimestamp stamp;
            timing.fill(out.data(), frames, clock(i, timing.nextOutputFrame(), stamp));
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
}

// A timeline with a 0.1 s delay and a prepared output whose clock is trusted.
class ProgramOutputTimingConcurrency : public ::testing::Test {
protected:
    ProgramOutputTimingConcurrency() {
        VRNMediaTimelineSetDelay(timeline, 4800, 0);
        timing.prepare(start);
        timing.setClockAvailable(true);
    }
    ~ProgramOutputTimingConcurrency() override { VRNMediaTimelineDestroy(timeline); }

    VRNMediaTimeline *timeline = VRNMediaTimelineCreate(96000);
    ProgramOutputTiming timing{timeline};
};

TEST_F(ProgramOutputTimingConcurrency, RendersWhileSourcesAreWrittenAndStateIsRead) {

    // Every other buffer comes with the output's clock, which agrees with the anchor.
    renderWhileWriting(timeline, timing, [](int i, int64_t next, OutputTimestamp &stamp) {
        stamp = {next, start + next / 48000.0};
        return i % 2 ? &stamp : nullptr;
    });

    EXPECT_EQ(timing.nextOutputFrame(), int64_t{buffers} * frames);
    // The read runs the interpolator's lookahead ahead of the frames it plays.
    EXPECT_EQ(VRNMediaTimelineLastRender(timeline),
              uint64_t(start * 48000) + (buffers - 1) * frames + DriftResampler::halfTaps - 4800);
}

TEST_F(ProgramOutputTimingConcurrency, FollowsADriftingClockWhileSourcesAreWritten) {

    // The output's clock runs 0.2 % slow: the read interpolates between frames.
    renderWhileWriting(timeline, timing, [](int, int64_t next, OutputTimestamp &stamp) {
        stamp = {next, start + next / (48000 * 0.998)};
        return &stamp;
    });

    const double heard = start + double(buffers - 1) * frames / (48000 * 0.998);
    EXPECT_NEAR(double(VRNMediaTimelineLastRender(timeline)), heard * 48000 - 4800, 480);
}

} // namespace
