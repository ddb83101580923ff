// An output device's clock drifts from the host clock. The program output and the preview
// monitor follow it by resampling the delayed read: no skipped or repeated frame, and the
// delay stays where it was set.
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Audio/PipeWireConnection.h"
#include "Platform/Clock/HostClock.h"
#include "Services/DriftResampler.h"
#include "Services/NativeProgramAudio.h"
#include "Services/PreviewAudioMonitor.h"
#include "StartOutcome.h"
#include "ToneChecks.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace ToneChecks;

constexpr uint32_t bufferFrames = 480;
constexpr double delay = 1;

// A program with a steady tone from the host line (source 2), played one delay later by an
// output device whose clock runs at framesPerSecond against the fake host clock.
class DriftingOutput {
public:
    using Signal = float (*)(double position);

    explicit DriftingOutput(double framesPerSecond, Signal signal = &tone)
        : m_framesPerSecond(framesPerSecond), m_signal(signal) {
        system->setDevices({{QStringLiteral("com.varnow.host.virtual-device.v1"),
                             QStringLiteral("Varnow Audio Mix"), 1, 1}});
        audio.setDelay(delay, 0);
    }

    bool start() {
        if (QCoro::waitFor(startTask(audio, std::nullopt, false)).error)
            return false;
        // Frame 0, the first primed one, plays at the anchor; 1,920 frames are primed.
        m_clockStart = system->outputStartHostTime();
        m_frame = 4 * bufferFrames;
        if (!system->setOutputClock(m_clockStart, m_framesPerSecond))
            return false;
        // A new program starts empty: the tone comes now, after the primed buffers' silence,
        // which the first tenth of a second still plays.
        writeToneUntil(clock.clock.now());
        play(0.1);
        heard.clear();
        expected.clear();
        return true;
    }

    // The device's clock jumps: from now on its frames play seconds later.
    void shiftClock(double seconds) {
        m_clockStart += seconds;
        system->setOutputClock(m_clockStart, m_framesPerSecond);
    }

    // The device plays frames without us (its own dropout); they are neither heard nor
    // expected here.
    void loseFrames(uint32_t frames) {
        ASSERT_TRUE(system->loseOutput(frames));
        m_clockStart += frames / m_framesPerSecond;
    }

    // Plays seconds of device time; what it heard and where each frame ought to come from.
    void play(double seconds) {
        std::vector<float> out(bufferFrames * 2);
        for (double played = 0; played < seconds; played += bufferFrames / m_framesPerSecond) {
            clock.clock.advance(bufferFrames / m_framesPerSecond);
            writeToneUntil(clock.clock.now());
            ASSERT_TRUE(system->playOutput(out.data(), bufferFrames));
            for (uint32_t i = 0; i < bufferFrames; ++i) {
                heard.push_back(out[2 * i]);
                const double hostTime = m_clockStart + (m_frame + i) / m_framesPerSecond;
                expected.push_back((hostTime - delay) * rate);
            }
            m_frame += bufferFrames;
        }
    }

    ScopedFakeHostClock clock{1000.0};
    std::shared_ptr<InMemoryAudioSystem> system = std::make_shared<InMemoryAudioSystem>();
    NativeProgramAudio audio{system};
    std::vector<float> heard;
    std::vector<double> expected; // capture position each heard frame should play

    // The host line's tone, written as the page would: up to hostTime.
    void writeToneUntil(double hostTime) {
        const auto end = static_cast<int64_t>(std::llround(hostTime * rate));
        if (m_written == 0)
            m_written = end - static_cast<int64_t>(2 * rate);
        std::vector<float> block;
        while (m_written < end) {
            const auto count = static_cast<size_t>(std::min<int64_t>(4800, end - m_written));
            block.resize(count);
            for (size_t i = 0; i < count; ++i)
                block[i] = m_signal(static_cast<double>(m_written + static_cast<int64_t>(i)));
            audio.write(2,
                        QByteArrayView(reinterpret_cast<const char *>(block.data()),
                                       static_cast<qsizetype>(count * sizeof(float))),
                        static_cast<double>(m_written) / rate);
            m_written += static_cast<int64_t>(count);
        }
    }

private:
    double m_framesPerSecond;
    Signal m_signal;
    double m_clockStart = 0;
    int64_t m_frame = 0;
    int64_t m_written = 0;
};

TEST(OutputDrift, AMinuteOnADriftingDeviceHasNoDiscontinuityAndKeepsTheDelay) {
    struct Case {
        const char *name;
        double framesPerSecond;
    };
    const Case cases[] = {
        {"0.2 % slow", rate * 0.998},
        {"0.2 % fast", rate * 1.002},
        {"0.5 % slow", rate * 0.995},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DriftingOutput output(c.framesPerSecond);
        ASSERT_TRUE(output.start());
        output.play(60);
        EXPECT_EQ(discontinuities(output.heard), 0);
        const std::vector<double> errors = delayErrors(output.heard, output.expected);
        ASSERT_GE(errors.size(), 59 * blocksPerSecond);
        EXPECT_LT(largest(errors), rate * 0.001);
        // Locked: the delay is exact to a fraction of a frame.
        EXPECT_LT(largest(errors, errors.size() / 2), 0.5);
        QCoro::waitFor(output.audio.stop());
    }
}

TEST(OutputDrift, AClockThatAgreesPlaysTheTimelineBitForBit) {
    DriftingOutput output(rate);
    ASSERT_TRUE(output.start());
    output.play(5);
    int differing = 0;
    for (size_t i = 0; i < output.heard.size(); ++i) {
        if (output.heard[i] != tone(std::round(output.expected[i])))
            ++differing;
    }
    EXPECT_EQ(differing, 0);
    QCoro::waitFor(output.audio.stop());
}

TEST(OutputDrift, AFullScaleMixNeverLeavesAboveFullScale) {
    // Content at full scale and clipped (corners no interpolation passes without ringing).
    struct Case {
        const char *name;
        DriftingOutput::Signal signal;
    };
    const Case cases[] = {
        {"1 kHz square",
         [](double position) { return std::fmod(position, 48.0) < 24 ? 1.0f : -1.0f; }},
        {"clipped tone",
         [](double position) {
             const double x = 3 * std::sin(2 * std::numbers::pi * 997 * position / rate);
             return static_cast<float>(std::clamp(x, -1.0, 1.0));
         }},
    };
    for (const Case &c : cases) {
        for (const double framesPerSecond : {rate * 0.998, rate * 1.002}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(framesPerSecond));
            DriftingOutput output(framesPerSecond, c.signal);
            ASSERT_TRUE(output.start());
            output.play(3);
            float loudest = 0;
            for (const float sample : output.heard)
                loudest = std::max(loudest, std::fabs(sample));
            EXPECT_LE(loudest, 1.0f);
            // Still the full-scale mix, not a quieter one.
            EXPECT_GT(loudest, 0.99f);
            QCoro::waitFor(output.audio.stop());
        }
    }
}

TEST(OutputDrift, OnlyAJumpOfTheClockBeyond10msMovesTheReadAtOnce) {
    struct Case {
        const char *name;
        double shiftSeconds;
        bool jumps;
    };
    const Case cases[] = {
        {"25 ms later", 0.025, true},
        {"11 ms earlier", -0.011, true},
        {"4 ms later", 0.004, false},
        {"2 ms earlier", -0.002, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DriftingOutput output(rate * 0.998);
        ASSERT_TRUE(output.start());
        output.play(5);
        const size_t shiftedFrom = output.heard.size();
        output.shiftClock(c.shiftSeconds);
        output.play(10);
        EXPECT_EQ(discontinuities(output.heard) > 0, c.jumps);
        // A glide moves the heard tone smoothly: its phase is followed against the clock as
        // it was, then the shift is added. A jump moves it with the clock.
        std::vector<double> reference = output.expected;
        const double shiftFrames = c.jumps ? 0 : c.shiftSeconds * rate;
        for (size_t i = shiftedFrom; i < reference.size(); ++i)
            reference[i] -= shiftFrames;
        std::vector<double> errors = delayErrors(output.heard, reference);
        for (double &error : errors)
            error += shiftFrames;
        // A jump is taken at once; a small step is made up within seconds.
        const size_t settled = (c.jumps ? 5 : 9) * blocksPerSecond + 1;
        EXPECT_LT(largest(errors, settled), rate * 0.001);
        QCoro::waitFor(output.audio.stop());
    }
}

// A device that loses a cycle or a few (a dropout of its own, shorter than a stall) plays our
// next frames that much later: the read moves past the lost frames at once, so the tone goes
// on where the delay puts it, rather than catching up over seconds at a bent pitch.
TEST(OutputDrift, FramesTheDeviceLostAreSkippedAtOnce) {
    struct Case {
        const char *name;
        uint32_t lostFrames;
    };
    const Case cases[] = {
        {"one cycle of 256", 256},
        {"three cycles of 256", 768},
        {"one buffer of 480", 480},
        {"a stall of 48 ms", 2304},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DriftingOutput output(rate * 0.998);
        ASSERT_TRUE(output.start());
        output.play(5);
        const size_t lostAt = output.heard.size();
        output.loseFrames(c.lostFrames);
        output.play(5);
        const std::vector<double> errors = delayErrors(output.heard, output.expected);
        // From the first whole block after the dropout, the delay is where it was.
        EXPECT_LT(largest(errors, lostAt / blockFrames + 1), 2.0);
        QCoro::waitFor(output.audio.stop());
    }
}

// The device's frame count runs ahead of ours after its dropout, and also in a call that
// merely came late (its buffer still queued behind the previous one): only a lead that holds
// on the next call counts as lost frames.
TEST(OutputDrift, OnlyALeadThatHoldsCountsAsDeviceDropout) {
    struct Case {
        const char *name;
        std::vector<double> leads; // device frames less ours, call by call
        int64_t lost;
        std::vector<double> late; // how far each call's report ran ahead of its buffer
    };
    const Case cases[] = {
        {"steady, creeping by rounding", {0, 0.4, 0.8, 1.2, 1.6}, 0, {0, 0, 0, 0, 0}},
        {"a lost cycle", {0, 0, 256, 256, 256}, 256, {0, 0, 256, 0, 0}},
        {"a late call caught up", {0, 0, 256, 0, 0}, 0, {0, 0, 256, 0, 0}},
        {"calls late in pairs", {0, 256, 0, 256, 0, 256, 0}, 0, {0, 256, 0, 256, 0, 256, 0}},
        {"two lost cycles in a row", {0, 256, 512, 512}, 512, {0, 256, 256, 0}},
        {"a lost cycle, then a late call", {0, 256, 256, 512, 256}, 256, {0, 256, 0, 256, 0}},
        {"a stall", {0, 2304, 2304, 2304}, 2304, {0, 2304, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackDropouts dropouts;
        std::vector<double> late;
        for (double lead : c.leads)
            late.push_back(dropouts.update(lead + 1000));
        EXPECT_EQ(dropouts.lostFrames(), c.lost);
        EXPECT_EQ(late, c.late);
    }
}

// A time report's rate turns its ticks into device frames: a rate no audio clock runs at is
// refused before any frame is counted (4294967295/1 once made the loss count -2^63), and
// ticks that go back count no loss, neither when they go back nor when they come on again.
TEST(OutputDrift, TimeReportsWithAbsurdRatesOrTicksGoingBackCountNoLoss) {
    struct Report {
        uint64_t ticks;
        spa_fraction rate;
    };
    struct Case {
        const char *name;
        std::vector<Report> reports; // one a call of 480 frames
        std::size_t stamped;
        int64_t lost;
    };
    const spa_fraction khz48{1, 48000}, ns{1, 1000000000};
    const Case cases[] = {
        {"a 48 kHz clock", {{0, khz48}, {480, khz48}, {960, khz48}, {1440, khz48}}, 4, 0},
        {"a cycle lost at 48 kHz",
         {{0, khz48}, {480, khz48}, {1440, khz48}, {1920, khz48}, {2400, khz48}},
         5,
         480},
        {"nanosecond ticks", {{0, ns}, {10000000, ns}, {20000000, ns}}, 3, 0},
        {"4294967295/1",
         {{1, {4294967295u, 1}}, {2, {4294967295u, 1}}, {3, {4294967295u, 1}}},
         0,
         0},
        {"1/1", {{1, {1, 1}}, {2, {1, 1}}, {3, {1, 1}}}, 0, 0},
        {"1/4294967295", {{1, {1, 4294967295u}}, {2, {1, 4294967295u}}}, 0, 0},
        {"absurd between good ones",
         {{0, khz48}, {480, khz48}, {5, {4294967295u, 1}}, {1440, khz48}, {1920, khz48}},
         4,
         0},
        {"ticks going back once",
         {{0, khz48},
          {480, khz48},
          {960, khz48},
          {0, khz48},
          {1920, khz48},
          {2400, khz48},
          {2880, khz48}},
         7,
         0},
        {"a clock started afresh",
         {{96000, khz48}, {96480, khz48}, {0, khz48}, {480, khz48}, {960, khz48}},
         5,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackPosition playback;
        std::size_t stamped = 0;
        int64_t now = 1000000000;
        for (const Report &report : c.reports) {
            pw_time time{};
            time.now = now;
            time.rate = report.rate;
            time.ticks = report.ticks;
            time.delay = 480;
            if (const std::optional<OutputTimestamp> stamp =
                    pipeWirePlaybackTimestamp(time, playback)) {
                ++stamped;
                EXPECT_EQ(stamp->sampleTime, playback.producedFrames);
                EXPECT_GE(stamp->lostFrames, 0);
                EXPECT_TRUE(std::isfinite(stamp->hostTime));
                // Now, plus the report's delay of 480 ticks; never beyond a second.
                EXPECT_NEAR(stamp->hostTime, HostClock::fromNanoseconds(now), 1.0);
            }
            playback.producedFrames += 480;
            now += 10000000;
        }
        EXPECT_EQ(stamped, c.stamped);
        EXPECT_EQ(playback.dropouts.lostFrames(), c.lost);
    }
}

TEST(OutputDrift, ThePreviewMonitorFollowsItsOutputsClockToo) {
    DriftingOutput program(rate);
    PreviewAudioMonitor monitor;
    monitor.select(PreviewAudioMonitor::Mode::output, &program.audio);
    ASSERT_EQ(monitor.mode(), PreviewAudioMonitor::Mode::output);

    // The default output runs 0.2 % fast; its frame 0 plays now.
    const double framesPerSecond = rate * 1.002;
    const double clockStart = program.clock.clock.now();
    std::vector<float> heard;
    std::vector<double> expected;
    std::vector<float> out(bufferFrames * 2);
    for (int64_t frame = 0; frame < static_cast<int64_t>(30 * framesPerSecond);
         frame += bufferFrames) {
        program.clock.clock.advance(bufferFrames / framesPerSecond);
        program.writeToneUntil(program.clock.clock.now());
        const OutputTimestamp stamp{frame, clockStart + frame / framesPerSecond};
        ASSERT_TRUE(program.system->renderPlayback(out.data(), bufferFrames, &stamp));
        for (uint32_t i = 0; i < bufferFrames; ++i) {
            heard.push_back(out[2 * i]);
            expected.push_back((stamp.hostTime + i / framesPerSecond - delay) * rate);
        }
    }
    EXPECT_EQ(discontinuities(heard), 0);
    EXPECT_LT(largest(delayErrors(heard, expected)), rate * 0.001);
}

// The monitor's device loses frames of its own too: its read moves past them at once.
TEST(OutputDrift, ThePreviewMonitorSkipsFramesItsOutputLost) {
    DriftingOutput program(rate);
    PreviewAudioMonitor monitor;
    monitor.select(PreviewAudioMonitor::Mode::output, &program.audio);
    ASSERT_EQ(monitor.mode(), PreviewAudioMonitor::Mode::output);

    const double clockStart = program.clock.clock.now();
    const int64_t lostAt = 5 * 48000 / bufferFrames * bufferFrames;
    const int64_t lost = 256; // under the jump that re-anchors
    std::vector<float> heard;
    std::vector<double> expected;
    std::vector<float> out(bufferFrames * 2);
    for (int64_t frame = 0; frame < 10 * 48000; frame += bufferFrames) {
        const int64_t lostSoFar = frame >= lostAt ? lost : 0;
        program.clock.clock.advance((bufferFrames + (frame == lostAt ? lost : 0)) / rate);
        program.writeToneUntil(program.clock.clock.now());
        const OutputTimestamp stamp{frame, clockStart + double(frame + lostSoFar) / rate,
                                    lostSoFar};
        ASSERT_TRUE(program.system->renderPlayback(out.data(), bufferFrames, &stamp));
        for (uint32_t i = 0; i < bufferFrames; ++i) {
            heard.push_back(out[2 * i]);
            expected.push_back((stamp.hostTime + i / rate - delay) * rate);
        }
    }
    const std::vector<double> errors = delayErrors(heard, expected);
    EXPECT_LT(largest(errors, size_t(lostAt) / blockFrames + 1), 2.0);
}

TEST(DriftResampler, ReadsBetweenFramesAsTheSignalWouldBeThere) {
    struct Case {
        double hz;
        double tolerance; // largest error against the true signal, relative to its amplitude
    };
    const Case cases[] = {{440, 1e-4}, {4000, 1e-4}, {10000, 1e-3}, {16000, 3e-3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hz);
        const auto signal = [&](double position) {
            return std::sin(2 * std::numbers::pi * c.hz * position / rate);
        };
        DriftResampler resampler;
        resampler.reset(1000);
        std::vector<float> out(DriftResampler::maxFrames * 2);
        double worst = 0;
        const double step = 1.003;
        for (int buffer = 0; buffer < 20; ++buffer) {
            for (uint32_t needed = resampler.inputNeeded(DriftResampler::maxFrames, step);
                 needed > 0;) {
                const uint32_t frames = std::min(needed, DriftResampler::maxFrames);
                float *space = resampler.inputSpace(frames);
                ASSERT_NE(space, nullptr);
                for (uint32_t i = 0; i < frames; ++i)
                    space[2 * i] = space[2 * i + 1] =
                        static_cast<float>(signal(double(resampler.inputEnd() + i)));
                resampler.commitInput(frames);
                needed -= frames;
            }
            const double first = resampler.position();
            resampler.read(out.data(), DriftResampler::maxFrames, step);
            // The first buffer starts from silence before position 1,000.
            for (uint32_t i = buffer == 0 ? 32 : 0; i < DriftResampler::maxFrames; ++i) {
                worst = std::max(worst, std::fabs(out[2 * i] - signal(first + i * step)));
                EXPECT_EQ(out[2 * i], out[2 * i + 1]);
            }
        }
        EXPECT_LT(worst, c.tolerance);
    }
}

} // namespace
