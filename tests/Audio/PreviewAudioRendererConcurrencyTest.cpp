// The preview monitor renders on its own real-time thread beside the program output's,
// both reading the rings the capture threads write. Also runs under ThreadSanitizer.
#include "Services/PreviewAudioRenderer.h"
#include "Services/ProgramOutputTiming.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t frames = 480;
constexpr int buffers = 1500;
constexpr double start = 100.0;

TEST(PreviewAudioRendererConcurrency, MonitorsRenderBesideTheProgramOutput) {
    VRNMediaTimeline *timeline = VRNMediaTimelineCreate(96000);
    ASSERT_NE(timeline, nullptr);
    VRNMediaTimelineSetDelay(timeline, 4800, 0);
    ProgramOutputTiming timing(timeline);
    timing.prepare(start);

    std::atomic<int> running{3};
    std::thread output([&] {
        std::vector<float> out(frames * 2);
        for (int i = 0; i < buffers; ++i)
            timing.fill(out.data(), frames, nullptr);
        --running;
    });
    const auto monitor = [&](bool live) {
        PreviewAudioRenderer renderer(timeline, live);
        std::vector<float> out(frames * 2);
        for (int i = 0; i < buffers; ++i) {
            const OutputTimestamp stamp{int64_t{i} * frames, start + i * 0.01};
            renderer.render(out.data(), frames, &stamp);
            for (float sample : out)
                ASSERT_TRUE(std::isfinite(sample));
        }
        --running;
    };
    std::thread buffered(monitor, false);
    std::thread live(monitor, true);

    std::vector<float> samples(frames, 0.25f);
    for (uint64_t position = uint64_t(start * 48000) - 4800; running > 0; position += frames) {
        VRNMediaTimelineWrite(timeline, 0, position, samples.data(), frames);
        VRNMediaTimelineWrite(timeline, 2, position, samples.data(), frames);
    }
    output.join();
    buffered.join();
    live.join();
    // Only the program output publishes render statistics (its first read also reads the
    // interpolator's lookahead).
    EXPECT_EQ(VRNMediaTimelineRenderCount(timeline), uint64_t{buffers} + 1);
    VRNMediaTimelineDestroy(timeline);
}

} // namespace
