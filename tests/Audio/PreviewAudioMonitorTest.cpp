/*
 * Tests the preview monitor, which plays either the delayed program or the live sources into a
 * playback device of an in-memory audio system. The fixture sets a one-second delay and writes one
 * second of page audio. Each test selects a mode, drives the system's playback render at chosen
 * host times, and judges the result by its peak level. Mode changes, start failures, dumps,
 * oversized or unstamped requests, allocation during render and loss of the program audio are each
 * checked against that one buffer.
 */
#include "Services/PreviewAudioMonitor.h"

#include "CountingAllocator.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Services/NativeProgramAudio.h"

#include <QSignalSpy>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace {

constexpr double written = 1000.0; // host time of the page audio
constexpr double delay = 1.0;

// Largest absolute sample, so 0.0 means every sample was written as exact silence.
double peak(const std::vector<float> &samples) {
    double peak = 0;
    for (float sample : samples)
        peak = std::max(peak, std::fabs(static_cast<double>(sample)));
    return peak;
}

class PreviewAudioMonitorTest : public ::testing::Test {
protected:
    PreviewAudioMonitorTest() {
        // A second of page audio on source 2, then the fake clock moves on a delay.
        audio->setDelay(delay, 0);
        // 48000 floats at 0.25 are 192000 bytes: one second at 48 kHz, spanning host times 1000 to
        // 1001.
        std::vector<float> page(48000, 0.25f);
        audio->write(2, QByteArrayView(reinterpret_cast<const char *>(page.data()), 192000),
                     written);
    }

    // One chunk of the monitor's output at host time t (its first frame).
    std::vector<float> renderAt(double t, uint32_t frames = 480) {
        // Prefilled with 1.0 so any sample the render leaves untouched shows as a nonzero peak
        // instead of passing for silence.
        std::vector<float> out(frames * 2, 1.0f);
        const OutputTimestamp stamp{0, t};
        EXPECT_TRUE(system->renderPlayback(out.data(), frames, &stamp));
        return out;
    }

    // The stamps passed to the render decide what plays; this clock only matters when a stamp is
    // missing.
    ScopedFakeHostClock clock{written + 0.5};
    std::shared_ptr<InMemoryAudioSystem> system = std::make_shared<InMemoryAudioSystem>();
    std::unique_ptr<NativeProgramAudio> audio = std::make_unique<NativeProgramAudio>(system);
    PreviewAudioMonitor monitor;
};

TEST_F(PreviewAudioMonitorTest, EachSelectReplacesTheEngineAndOffKeepsTheError) {
    using Mode = PreviewAudioMonitor::Mode;
    QSignalSpy modes(&monitor, &PreviewAudioMonitor::modeChanged);
    monitor.select(Mode::output, audio.get());
    EXPECT_EQ(monitor.mode(), Mode::output);
    EXPECT_TRUE(system->playbackRunning());
    EXPECT_EQ(system->playbackDeviceId(), QString()); // the default output

    monitor.select(Mode::input, audio.get());
    EXPECT_EQ(monitor.mode(), Mode::input);
    // Each select starts a new playback rather than reusing the running one.
    EXPECT_EQ(system->playbacksStarted(), 2);
    EXPECT_TRUE(system->playbackRunning());
    EXPECT_EQ(modes.count(), 3); // output, off, input

    InMemoryAudioSystem::Failures failures;
    failures.playbackStartError = QStringLiteral("The output is busy.");
    system->setFailures(failures);
    // A failed start leaves the monitor off, with the error text kept.
    monitor.select(Mode::output, audio.get());
    EXPECT_EQ(monitor.mode(), Mode::off);
    EXPECT_EQ(monitor.error(), "The output is busy.");
    EXPECT_FALSE(system->playbackRunning());

    system->setFailures({});
    // Turning off does not clear the error; only the next successful start does.
    monitor.select(Mode::off, audio.get());
    EXPECT_EQ(monitor.error(), "The output is busy.");
    monitor.select(Mode::output, audio.get());
    EXPECT_EQ(monitor.mode(), Mode::output);
    EXPECT_EQ(monitor.error(), QString());

    monitor.stop();
    EXPECT_EQ(monitor.mode(), Mode::off);
    EXPECT_FALSE(system->playbackRunning());
}

TEST_F(PreviewAudioMonitorTest, LabelsAreTheModesNames) {
    using Mode = PreviewAudioMonitor::Mode;
    EXPECT_EQ(PreviewAudioMonitor::rawValue(Mode::off), "Off");
    EXPECT_EQ(PreviewAudioMonitor::rawValue(Mode::input), "Live input");
    EXPECT_EQ(PreviewAudioMonitor::rawValue(Mode::output), "Buffered output");
}

TEST_F(PreviewAudioMonitorTest, OutputPlaysTheDelayedProgramAndInputTheSourcesATenthBack) {
    using Mode = PreviewAudioMonitor::Mode;
    // The program dumps the middle of the page audio; the live input still has it.
    const auto first = static_cast<uint64_t>((written + 0.4) * 48000); // capture positions
    // 9600 frames at 48 kHz is 0.2 s, so the dump covers host times 1000.4 to 1000.6.
    VRNMediaTimelineDump(audio->timeline(), first, first + 9600, VRNMediaTimelineModeSilence);
    struct Case {
        Mode mode;
        double at;
        bool audible;
    };
    // Output reads t minus the one-second delay and input reads t minus 0.1. For example, output
    // at 1001.45 reads 1000.45, inside the dump, while input at 1000.55 reads the same 1000.45
    // from the undumped source.
    const Case cases[] = {
        {Mode::output, written + delay + 0.1, true},
        {Mode::output, written + 0.1, false},          // not yet out of the delay
        {Mode::output, written + delay + 0.45, false}, // dumped
        {Mode::input, written + 0.2, true},
        {Mode::input, written + 0.05, false},      // a tenth back is before the audio
        {Mode::input, written + 0.1 + 0.45, true}, // the dump is not heard live
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(PreviewAudioMonitor::rawValue(c.mode).toStdString() + " at " +
                     std::to_string(c.at - written));
        monitor.select(c.mode, audio.get());
        const double level = peak(renderAt(c.at));
        if (c.audible)
            EXPECT_GT(level, 0.1);
        else
            EXPECT_EQ(level, 0.0);
    }
    // The monitor never publishes render statistics: only the program output does.
    EXPECT_EQ(VRNMediaTimelineRenderCount(audio->timeline()), 0u);
}

TEST_F(PreviewAudioMonitorTest, OversizedRequestsPlaySilenceAndMissingStampsUseNow) {
    monitor.select(PreviewAudioMonitor::Mode::output, audio.get());
    // A 9000-frame request renders silence, while 8192 frames at the same time still plays.
    EXPECT_EQ(peak(renderAt(written + delay + 0.2, 9000)), 0.0);
    EXPECT_GT(peak(renderAt(written + delay + 0.2, 8192)), 0.1);

    clock.clock.set(written + delay + 0.3);
    std::vector<float> out(960, 1.0f);
    // With no stamp the render takes the fake clock's now: 1001.3 minus the delay reads 1000.3,
    // inside the audio.
    system->renderPlayback(out.data(), 480, nullptr);
    EXPECT_GT(peak(out), 0.1);
    clock.clock.set(written + delay + 1.5);
    // out still holds the audible chunk, so a zero peak proves this render wrote silence; 1002.5
    // minus the delay is 1001.5, past the audio.
    system->renderPlayback(out.data(), 480, nullptr);
    EXPECT_EQ(peak(out), 0.0);
}

TEST_F(PreviewAudioMonitorTest, RenderAllocatesNothing) {
    monitor.select(PreviewAudioMonitor::Mode::input, audio.get());
    std::vector<float> out(960);
    const OutputTimestamp stamp{0, written + 0.3};
    const uint64_t allocations = counting_allocator::allocationsDuring([&] {
        for (int i = 0; i < 100; ++i)
            system->renderPlayback(out.data(), 480, i % 2 ? &stamp : nullptr);
    });
    EXPECT_EQ(allocations, 0u);
}

TEST_F(PreviewAudioMonitorTest, StopsWhenTheProgramAudioGoesAway) {
    monitor.select(PreviewAudioMonitor::Mode::output, audio.get());
    // Destroying the program audio alone must turn the monitor off and stop its playback.
    audio.reset();
    EXPECT_EQ(monitor.mode(), PreviewAudioMonitor::Mode::off);
    EXPECT_FALSE(system->playbackRunning());
}

} // namespace
