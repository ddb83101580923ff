// A microphone runs on its own clock, a little off the host clock its buffers are stamped
// with. Its samples are followed onto the timeline by resampling: the program hears the
// host's voice without a hole or a jump and where its stamps put it, and only samples the
// microphone really lost leave a gap, as long as what was lost.
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Services/NativeProgramAudio.h"
#include "StartOutcome.h"
#include "ToneChecks.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace ToneChecks;

constexpr uint32_t bufferFrames = 480;
constexpr double delay = 1;

// The program with only the host's microphone, played one delay later by an output that
// keeps host time. The microphone takes framesPerSecond samples a host-clock second and
// stamps each 10 ms buffer with when its first sample was heard, give or take jitterFrames,
// as a device's time report does.
class DriftingMicrophone {
public:
    explicit DriftingMicrophone(double framesPerSecond, double jitterFrames = 5)
        : m_framesPerSecond(framesPerSecond), m_jitterFrames(jitterFrames) {
        system->setDevices(
            {{QStringLiteral("com.varnow.host.virtual-device.v1"),
              QStringLiteral("Varnow Audio Mix"), 1, 1},
             {QStringLiteral("alsa_input.usb"), QStringLiteral("USB Microphone"), 1, 0}});
        audio.setDelay(delay, 0);
    }

    bool start() {
        if (QCoro::waitFor(startTask(audio, QStringLiteral("USB Microphone"), false)).error)
            return false;
        m_outputStart = system->outputStartHostTime();
        m_outputFrame = 4 * bufferFrames; // frame 0, the first primed one, plays at the start
        m_microphoneStart = clock.clock.now();
        if (!system->setOutputClock(m_outputStart, rate))
            return false;
        // The first second plays what was before the microphone started.
        play(delay + 0.2);
        heard.clear();
        expected.clear();
        return true;
    }

    // Plays seconds of host time, the microphone delivering what it heard meanwhile.
    void play(double seconds) {
        std::vector<float> out(bufferFrames * 2);
        for (double played = 0; played < seconds; played += bufferFrames / rate) {
            clock.clock.advance(bufferFrames / rate);
            deliverUntil(clock.clock.now());
            ASSERT_TRUE(system->playOutput(out.data(), bufferFrames));
            for (uint32_t i = 0; i < bufferFrames; ++i) {
                heard.push_back(out[2 * i]);
                const double hostTime = m_outputStart + double(m_outputFrame + i) / rate;
                expected.push_back((hostTime - delay) * rate);
            }
            m_outputFrame += bufferFrames;
        }
    }

    // The microphone loses frames (a stall): they are never delivered.
    void lose(int64_t frames) { m_microphoneFrame += frames; }

    ScopedFakeHostClock clock{1000.0};
    std::shared_ptr<InMemoryAudioSystem> system = std::make_shared<InMemoryAudioSystem>();
    NativeProgramAudio audio{system};
    std::vector<float> heard;
    std::vector<double> expected; // capture position each heard frame should play

private:
    double heardAt(int64_t frame) const {
        return m_microphoneStart + static_cast<double>(frame) / m_framesPerSecond;
    }

    void deliverUntil(double hostTime) {
        std::vector<float> buffer(bufferFrames);
        while (heardAt(m_microphoneFrame + bufferFrames) <= hostTime) {
            for (uint32_t i = 0; i < bufferFrames; ++i)
                buffer[i] = tone(heardAt(m_microphoneFrame + i) * rate);
            // A fixed pseudo-random jitter on the stamp.
            m_jitter = m_jitter * 1103515245u + 12345u;
            const double jitter =
                (static_cast<double>((m_jitter >> 16) % 1001) - 500) / 500 * m_jitterFrames;
            ASSERT_TRUE(system->deliverMicrophone(buffer.data(), bufferFrames,
                                                  heardAt(m_microphoneFrame) + jitter / rate));
            m_microphoneFrame += bufferFrames;
        }
    }

    double m_framesPerSecond;
    double m_jitterFrames;
    double m_outputStart = 0;
    int64_t m_outputFrame = 0;
    double m_microphoneStart = 0;
    int64_t m_microphoneFrame = 0;
    uint32_t m_jitter = 1;
};

// The longest run of silent frames: where it starts and how long it is.
std::pair<size_t, size_t> longestSilence(const std::vector<float> &samples) {
    std::pair<size_t, size_t> longest{0, 0};
    for (size_t i = 0; i < samples.size();) {
        size_t end = i;
        while (end < samples.size() && samples[end] == 0.0f)
            ++end;
        if (end - i > longest.second)
            longest = {i, end - i};
        i = end + 1;
    }
    return longest;
}

TEST(MicrophoneDrift, AMinuteOfADriftingMicrophoneHasNoDiscontinuityAndKeepsItsPlace) {
    struct Case {
        const char *name;
        double framesPerSecond;
        double jitterFrames;
    };
    const Case cases[] = {
        {"0.2 % slow", rate * 0.998, 5},
        {"0.2 % fast", rate * 1.002, 5},
        {"in step", rate, 5},
        {"0.2 % fast, stamps jittering by 1 ms", rate * 1.002, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DriftingMicrophone microphone(c.framesPerSecond, c.jitterFrames);
        ASSERT_TRUE(microphone.start());
        microphone.play(60);
        EXPECT_EQ(discontinuities(microphone.heard), 0);
        EXPECT_LT(longestSilence(microphone.heard).second, 2u);
        const std::vector<double> errors = delayErrors(microphone.heard, microphone.expected);
        ASSERT_GE(errors.size(), 59 * blocksPerSecond);
        EXPECT_LT(largest(errors), rate * 0.001);
        QCoro::waitFor(microphone.audio.stop());
    }
}

TEST(MicrophoneDrift, AStallLeavesAGapAsLongAsWhatWasLost) {
    struct Case {
        const char *name;
        int64_t lostFrames; // of the microphone's
    };
    const Case cases[] = {
        {"a 30 ms stall", 1440},
        {"an 80 ms stall", 3840},
        {"a 250 ms stall", 12000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exact stamps: the gap is as exact as they are.
        const double framesPerSecond = rate * 0.998;
        DriftingMicrophone microphone(framesPerSecond, 0);
        ASSERT_TRUE(microphone.start());
        microphone.play(5);
        microphone.lose(c.lostFrames);
        microphone.play(5);
        const auto [gapAt, gap] = longestSilence(microphone.heard);
        EXPECT_NEAR(double(gap), double(c.lostFrames) * rate / framesPerSecond, 2.0);
        // Around the gap the tone is where it belongs: nothing moved to fill it.
        std::vector<double> errors = delayErrors(microphone.heard, microphone.expected);
        const size_t gapFirst = gapAt / blockFrames;
        const size_t gapLast = (gapAt + gap) / blockFrames;
        double worst = 0;
        for (size_t block = 0; block < errors.size(); ++block) {
            if (block < gapFirst || block > gapLast)
                worst = std::max(worst, std::fabs(errors[block]));
        }
        EXPECT_LT(worst, rate * 0.001);
        QCoro::waitFor(microphone.audio.stop());
    }
}

// The audio graph's quantum changes while the microphone runs. A graph cycle's report moves
// against the samples then (the cycle taking the new quantum still starts on the old one's
// schedule, or the delay it reports is counted in quanta), but not one sample is lost or
// repeated: the graph's position advances by exactly what each buffer held. A lost cycle
// still leaves a gap exactly as long.
TEST(MicrophoneDrift, QuantumChangesDropOrRepeatNoSample) {
    enum class Report { timerOneCycleBehind, delayInQuanta };
    struct Case {
        const char *name;
        Report report;
    };
    const Case cases[] = {
        {"the driver's timer one cycle behind the quantum", Report::timerOneCycleBehind},
        {"a delay of one quantum", Report::delayInQuanta},
    };
    std::vector<uint32_t> quanta;
    for (const uint32_t quantum : {256u, 2048u, 256u, 2048u, 512u, 2048u, 256u})
        quanta.insert(quanta.end(), 30, quantum);
    const size_t lostCycle = 170; // the microphone misses one cycle of 2,048 frames
    // Sample n of the microphone: distinct and never silent over the whole run.
    const auto sample = [](int64_t n) { return static_cast<float>(n % 60000 + 1) / 60001.0f; };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Placed writes are bounded by the room ahead of the code's now: the cycles keep
        // that clock, each delivered when its report says.
        ScopedFakeHostClock clock;
        auto system = std::make_shared<InMemoryAudioSystem>();
        system->setDevices(
            {{QStringLiteral("alsa_input.usb"), QStringLiteral("USB Microphone"), 1, 0}});
        NativeProgramAudio audio(system);
        audio.setProgramOutputEnabled(false);
        ASSERT_FALSE(QCoro::waitFor(audio.start(QStringLiteral("USB Microphone"), false)));

        const auto startFrame = static_cast<int64_t>(std::llround(clock.clock.now() * rate));
        uint64_t position = 0;
        int64_t cycleStart = startFrame; // in host-clock frames
        uint32_t previous = quanta.front();
        std::vector<float> buffer;
        for (size_t k = 0; k < quanta.size(); ++k) {
            const uint32_t quantum = quanta[k];
            buffer.resize(quantum);
            for (uint32_t i = 0; i < quantum; ++i)
                buffer[i] = sample(static_cast<int64_t>(position + i));
            CaptureCycle cycle;
            cycle.position = position;
            cycle.positionRate = rate;
            cycle.hostTime = static_cast<double>(cycleStart) / rate;
            if (c.report == Report::delayInQuanta)
                cycle.delay = quantum / rate;
            clock.clock.set(cycle.hostTime);
            if (k != lostCycle) {
                ASSERT_TRUE(system->deliverMicrophoneCycle(buffer.data(), quantum, cycle));
            }
            position += quantum;
            cycleStart += c.report == Report::timerOneCycleBehind ? previous : quantum;
            previous = quantum;
        }

        // Read back from where the first buffer's stamp put it.
        const uint64_t first = static_cast<uint64_t>(startFrame) - quanta.front() -
                               (c.report == Report::delayInQuanta ? quanta.front() : 0);
        std::vector<float> placed(position);
        VRNMediaTimelineReadSource(audio.timeline(), 0, first, placed.data(),
                                   static_cast<uint32_t>(placed.size()));
        uint64_t lostAt = 0;
        for (const uint32_t quantum : std::vector(quanta.begin(), quanta.begin() + lostCycle))
            lostAt += quantum;
        const uint64_t lostEnd = lostAt + quanta[lostCycle];
        int64_t wrong = 0;
        int64_t firstWrong = -1;
        // The interpolator holds the last few samples back for a next buffer.
        for (uint64_t n = 0; n + 64 < placed.size(); ++n) {
            const float expected = n >= lostAt && n < lostEnd ? 0.0f : sample(int64_t(n));
            if (placed[n] != expected) {
                ++wrong;
                if (firstWrong < 0)
                    firstWrong = int64_t(n);
            }
        }
        EXPECT_EQ(wrong, 0) << "first at " << firstWrong;
        QCoro::waitFor(audio.stop());
    }
}

// Between quantum changes the stamps are the cycle reports' own, so a microphone's drift
// from the host clock stays in them for the follower, also where a resampling adapter
// hands over a frame more or less from cycle to cycle.
TEST(MicrophoneDrift, StampsKeepTheReportsDriftBetweenQuantumChanges) {
    for (const double sampleRate : {8000.0, 16000.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(sampleRate);
        CaptureStamps stamps;
        CaptureCycle cycle;
        cycle.positionRate = rate;
        cycle.position = 0;
        cycle.hostTime = 1000;
        double delivered = 0; // the adapter's frames so far, unrounded
        uint32_t total = 0;
        double stamp = 0;
        double reported = 0;
        for (int k = 0; k < 2000; ++k) {
            delivered += 256 * sampleRate / rate;
            const auto frames = static_cast<uint32_t>(delivered) - total;
            total += frames;
            stamp = stamps.stamp(cycle, frames, sampleRate);
            reported = cycle.hostTime - frames / sampleRate;
            *cycle.position += 256;
            cycle.hostTime += 256 / rate * 1.002; // the device's clock, 0.2 % slow
        }
        // 10 s at 0.2 %: 20 ms of drift, all of it still in the stamps.
        EXPECT_NEAR(stamp, reported, 0.5 / sampleRate);
    }
}

} // namespace
