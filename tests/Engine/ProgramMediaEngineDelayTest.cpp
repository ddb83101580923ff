/*
 * Checks how ProgramMediaEngine reads and writes its stored settings, and how a change of the
 * program delay reaches playback. Each test runs on EngineFixture. There, createEngine rebuilds
 * the engine from the current defaults, startBufferOnly starts program audio at T, and advanceTo
 * moves the fake clock and fires timers that are due. The timeline is driven directly at 48 kHz
 * sample positions through VRNMediaTimelineWrite and VRNMediaTimelineRenderOutput. While nothing
 * is on air, a change applies at once. While audio runs, it keeps the old delay until the request
 * time plus the old delay, and completes at the request time plus the new delay.
 */
#include "EngineFixture.h"

#include <cmath>
#include <functional>
#include <limits>

namespace {

// One settings case. store fills the fresh defaults before the engine is built, and read takes the
// engine's value back as a double, so flags compare as 0 or 1.
struct StoredSettingCase {
    const char *what;
    std::function<void(UserDefaults &)> store;
    std::function<double(const ProgramMediaEngine &)> read;
    double expected;
};

// The readers used in the table. Each returns a double so that gains, seconds and flags share one
// expected column.
double gain(const ProgramMediaEngine &e) {
    return e.audioOnlyOutputGain();
}
double duration(const ProgramMediaEngine &e) {
    return e.dumpDuration();
}
double delay(const ProgramMediaEngine &e) {
    return e.selectedDelaySeconds();
}
double enabled(const ProgramMediaEngine &e) {
    return e.dumpDelayEnabled();
}
double beeps(const ProgramMediaEngine &e) {
    return e.beep();
}

} // namespace

using ProgramMediaEngineSettingsTest = EngineFixture;

TEST_F(ProgramMediaEngineSettingsTest, ReadsStoredSettingsWithinTheirRanges) {
    // Each helper returns a setter that captures its key and value by copy, so the setter still
    // works after the helper returns.
    const auto number = [](const char *key, double v) {
        return [=](UserDefaults &d) { d.setNumber(key, v); };
    };
    const auto text = [](const char *key) {
        return [=](UserDefaults &d) { d.setString(key, "loud"); };
    };
    const auto flag = [](const char *key, bool v) {
        return [=](UserDefaults &d) { d.setBoolean(key, v); };
    };
    const auto nothing = [](UserDefaults &) {};
    // Numbers out of range clamp to the range ends: gain is 0 to 18 dB and duration is 1 to 30 s.
    // Text stored where a number belongs reads as the low end for gain and duration, but as the
    // default for delay and the enabled flag. A delay that is not an option, such as 4, falls back
    // to 5, and a number stored for beep keeps the default of on.
    const std::vector<StoredSettingCase> cases = {
        {"gain missing", nothing, gain, 6},
        {"gain inside", number("program.audioOnlyGain", 7.5), gain, 7.5},
        {"gain below", number("program.audioOnlyGain", -3), gain, 0},
        {"gain above", number("program.audioOnlyGain", 25), gain, 18},
        {"gain of text", text("program.audioOnlyGain"), gain, 0},
        {"duration missing", nothing, duration, 3},
        {"duration above", number("program.dumpDuration", 45), duration, 30},
        {"duration zero", number("program.dumpDuration", 0), duration, 1},
        {"duration of text", text("program.dumpDuration"), duration, 1},
        {"delay missing", nothing, delay, 5},
        {"delay option", number("program.delaySeconds", 10), delay, 10},
        {"delay whole number", [](UserDefaults &d) { d.setInteger("program.delaySeconds", 15); },
         delay, 15},
        {"delay not an option", number("program.delaySeconds", 4), delay, 5},
        {"delay of text", text("program.delaySeconds"), delay, 5},
        {"enabled missing", nothing, enabled, 1},
        {"enabled off", flag("program.dumpDelayEnabled", false), enabled, 0},
        {"enabled of text", text("program.dumpDelayEnabled"), enabled, 1},
        {"beep off", flag("program.beep", false), beeps, 0},
        {"beep of number", number("program.beep", 0), beeps, 1},
    };
    // A fresh in-memory store and engine for each case keeps one case's writes out of the next.
    for (const auto &c : cases) {
        defaults = UserDefaults::inMemory();
        c.store(*defaults);
        createEngine();
        EXPECT_EQ(c.read(*engine), c.expected) << c.what;
    }
}

// Setters do not clamp the way stored values are clamped on reading: a duration of 45 is written
// and held as 45, although a stored 45 is read back as 30.
TEST_F(ProgramMediaEngineSettingsTest, WritesSettingsAsTheyAreGiven) {
    engine->setDumpDuration(45); // the views' values are stored unchanged
    EXPECT_EQ(defaults->number("program.dumpDuration"), 45.0);
    EXPECT_EQ(engine->dumpDuration(), 45.0);

    defaults->remove("program.beep");
    engine->setBeep(true); // unchanged, still written
    EXPECT_EQ(defaults->boolean("program.beep"), true);

    engine->setSelectedDelaySeconds(10); // a plain write is not persisted
    EXPECT_FALSE(defaults->contains("program.delaySeconds"));

    engine->setDumpDelayEnabled(false);
    EXPECT_EQ(defaults->boolean("program.dumpDelayEnabled"), false);
    // The key is removed while the engine still holds false, so the next call is no change and
    // writes nothing.
    defaults->remove("program.dumpDelayEnabled");
    engine->setDumpDelayEnabled(false); // written only when it changes
    EXPECT_FALSE(defaults->contains("program.dumpDelayEnabled"));
}

TEST_F(ProgramMediaEngineSettingsTest, KeepsTheMixGainInRangeWhateverIsStored) {
    // Callers at 0.05 through an audio-only host call: the output shows the gain applied.
    const uint64_t position = uint64_t(T * 48000);
    const std::vector<float> samples(480, 0.05f);
    // Callers, on source 2, get 480 samples of 0.05 at the sample position of T.
    VRNMediaTimelineWrite(timeline(), 2, position, samples.data(), 480);
    const auto rendered = [&] {
        std::vector<float> out(960);
        // The output rendered 48000 samples (1 s) after the write carries that sample, so out[0]
        // shows the gain the mix applied.
        VRNMediaTimelineRenderOutput(timeline(), position + 48000, out.data(), 480);
        return out[0];
    };
    engine->setHostCallActive(true);
    // 18 dB is the top of the range: 0.05 × 10^(18/20) ≈ 0.397. Both 40 dB and infinity clamp to
    // it, while -10 dB and NaN leave the callers at 0.05, which is unity.
    const float at18dB = 0.05f * std::pow(10.0f, 18.0f / 20.0f);
    const struct {
        double decibels;
        float expected;
    } cases[] = {
        {6, 0.05f * std::pow(10.0f, 6.0f / 20.0f)},        {40, at18dB},
        {std::numeric_limits<double>::infinity(), at18dB}, {-10, 0.05f},
        {std::numeric_limits<double>::quiet_NaN(), 0.05f},
    };
    for (const auto &c : cases) {
        // Setting 6 first makes every case a real change. The rendered value then shows the case's
        // own gain and not one left over from the previous case.
        engine->setAudioOnlyOutputGain(6); // a different gain before each case
        engine->setAudioOnlyOutputGain(c.decibels);
        EXPECT_NEAR(rendered(), c.expected, 1e-5) << c.decibels;
    }
    engine->setVideoCallOpen(true); // a video call mixes at unity
    engine->setAudioOnlyOutputGain(12);
    EXPECT_NEAR(rendered(), 0.05f, 1e-6);
}

using ProgramMediaEngineDelayTest = EngineFixture;

TEST_F(ProgramMediaEngineDelayTest, AppliesAtOnceWhileNothingIsOnAir) {
    // Audio stopped and no frame within the last second (exactly one second counts as none).
    for (const double lastFrame : {-std::numeric_limits<double>::infinity(), T - 1.0}) {
        defaults = UserDefaults::inMemory();
        createEngine();
        engine->setLastVideoFrameAt(lastFrame);
        // With nothing on air, the change takes effect at T. playbackDelay then answers 10 for any
        // output time, even one 100 s before the change.
        engine->changeDelay(10);
        EXPECT_FALSE(engine->delayChangePending());
        EXPECT_EQ(engine->delayChangedAt(), T);
        EXPECT_EQ(engine->playbackDelay(T + 100), 10);
        EXPECT_EQ(engine->playbackDelay(T - 100), 10);
    }
    // The timeline got the new delay and its start: audio captured now plays 10 s later,
    // audio captured before the change never.
    const std::vector<float> samples(480, 0.25f);
    // now is the sample position of T. The block written 480 samples before it was captured before
    // the change.
    const uint64_t now = uint64_t(T * 48000);
    VRNMediaTimelineWrite(timeline(), 2, now - 480, samples.data(), 480);
    VRNMediaTimelineWrite(timeline(), 2, now, samples.data(), 480);
    std::vector<float> out(960);
    // Output at now + 10 × 48000 plays the block captured at now, which is exactly 10 s behind.
    VRNMediaTimelineRenderOutput(timeline(), now + 10 * 48000, out.data(), 480);
    EXPECT_NEAR(out[0], 0.25f, 1e-6);
    // The earlier block's output time renders silence, because the new delay counts only from the
    // change.
    VRNMediaTimelineRenderOutput(timeline(), now - 480 + 10 * 48000, out.data(), 480);
    EXPECT_EQ(out[0], 0.0f);
}

TEST_F(ProgramMediaEngineDelayTest, ARecentVideoFrameSchedulesTheChange) {
    // A video frame 0.5 s before T counts as on air, so the change is scheduled as it would be
    // while running: 5 s until T + 5, the request plus the old delay, and 10 s after that.
    engine->setLastVideoFrameAt(T - 0.5);
    engine->changeDelay(10);
    EXPECT_TRUE(engine->delayChangePending());
    EXPECT_EQ(engine->delayChangedAt(), 0);
    EXPECT_EQ(engine->playbackDelay(T + 4.99), 5);
    EXPECT_EQ(engine->playbackDelay(T + 5), 10);
}

TEST_F(ProgramMediaEngineDelayTest, GrowthWhileRunningCountsDownToTheNewDelay) {
    // Program audio runs from T with the default 5 s delay.
    startBufferOnly();
    engine->changeDelay(10);
    EXPECT_TRUE(engine->delayChangePending());
    EXPECT_EQ(engine->playbackDelay(T + 4.99), 5);
    EXPECT_EQ(engine->playbackDelay(T + 5), 10);

    // The countdown runs from the boundary at T + 5 to completion at T + 10, in whole seconds
    // left, rounded up. It shows 5 at T + 5.5, 4 at T + 6 and 1 at T + 9.5, and nothing before the
    // boundary or from T + 10 on.
    const struct {
        double at;
        std::optional<int> left;
    } countdown[] = {{T + 4.99, std::nullopt}, {T + 5, 5}, {T + 5.5, 5}, {T + 6, 4}, {T + 9.5, 1},
                     {T + 10, std::nullopt}};
    for (const auto &c : countdown)
        EXPECT_EQ(engine->resumeCountdown(c.at), c.left) << c.at - T;
    // A growth neither cuts the buffer nor skips video frames.
    EXPECT_FALSE(engine->pendingBufferCut(T + 2));
    EXPECT_FALSE(engine->skipsVideoFrame(T, T + 6));

    // The change completes exactly at the request plus the new delay: it is still pending at T +
    // 9.99 and done at T + 10. A growth never sounds the alert.
    advanceTo(T + 9.99);
    EXPECT_TRUE(engine->delayChangePending());
    advanceTo(T + 10);
    EXPECT_FALSE(engine->delayChangePending());
    advanceTo(T + 30);
    EXPECT_TRUE(alert->playedAt().isEmpty());
    // The finished transition still answers for earlier output times.
    EXPECT_EQ(engine->playbackDelay(T + 4), 5);
    EXPECT_EQ(engine->playbackDelay(T + 30), 10);
}

TEST_F(ProgramMediaEngineDelayTest, ShrinkWhileRunningCutsTheBufferAndSoundsTheAlert) {
    defaults->setNumber("program.delaySeconds", 10);
    createEngine();
    startBufferOnly();
    engine->changeDelay(5);
    // A shrink from 10 to 5 keeps 10 s until the boundary at T + 10, then plays 5 s behind, and it
    // has no countdown.
    EXPECT_EQ(engine->playbackDelay(T + 9.99), 10);
    EXPECT_EQ(engine->playbackDelay(T + 10), 5);
    EXPECT_FALSE(engine->resumeCountdown(T + 10));

    // The cut is the capture range that will never air. It runs from T up to the clock, is capped
    // at T + 5 (T plus the old delay minus the new one), and is absent before the request and from
    // completion at T + 10.
    const struct {
        double at;
        std::optional<CaptureTimeRange> cut;
    } cuts[] = {{T - 0.1, std::nullopt},
                {T + 2, CaptureTimeRange{T, T + 2}},
                {T + 7, CaptureTimeRange{T, T + 5}},
                {T + 10, std::nullopt}};
    for (const auto &c : cuts)
        EXPECT_EQ(engine->pendingBufferCut(c.at), c.cut) << c.at - T;

    // A frame is skipped only when its first time lies inside the cut, before T + 5, and its
    // second time is at or after the boundary at T + 10.
    EXPECT_TRUE(engine->skipsVideoFrame(T + 4.9, T + 10));
    EXPECT_FALSE(engine->skipsVideoFrame(T + 5, T + 10));
    EXPECT_FALSE(engine->skipsVideoFrame(T + 4.9, T + 9.99));

    // The alert sounds once, at the request plus the old delay minus the new one minus 0.15 s: 10
    // − 5 − 0.15 gives T + 4.85. It is not sounded again when the change completes.
    advanceTo(T + 4.84);
    EXPECT_TRUE(alert->playedAt().isEmpty());
    advanceTo(T + 4.86);
    ASSERT_EQ(alert->playedAt().size(), 1);
    EXPECT_NEAR(alert->playedAt()[0], T + 4.85, 1e-9);
    EXPECT_TRUE(engine->delayChangePending());
    advanceTo(T + 10);
    EXPECT_FALSE(engine->delayChangePending());
    EXPECT_EQ(alert->playedAt().size(), 1);
}

// What the output carries after a change requested at T while audio runs: a callers'
// marker captured at one time, heard (or not) at another.
TEST_F(ProgramMediaEngineDelayTest, ScheduledChangesReachTheTimeline) {
    // Each case writes a 0.5 marker at its capture time and renders output at its playing time.
    // For a growth from 5 to 10, a marker captured at T + 1 is silent when heard 5 s later at T +
    // 6, inside the countdown, but airs when heard 10 s later at T + 11.
    const struct {
        const char *what;
        double from, to, captured, playing;
        bool aired;
    } cases[] = {
        {"growth, old delay before the boundary", 5, 10, T - 0.5, T + 4.5, true},
        {"growth, countdown from the boundary", 5, 10, T + 1, T + 6, false},
        {"growth, new delay after the countdown", 5, 10, T + 1, T + 11, true},
        {"shrink, old delay before the boundary", 10, 5, T - 0.5, T + 9.5, true},
        {"shrink, speech cut out", 10, 5, T + 4, T + 14, false},
        {"shrink, new delay from the boundary", 10, 5, T + 6, T + 11, true},
    };
    // Each case stops any audio still running and rebuilds the engine from its own starting delay,
    // so its change is requested at T.
    for (const auto &c : cases) {
        if (engine->audioRunning())
            stop();
        defaults->setNumber("program.delaySeconds", c.from);
        createEngine();
        startBufferOnly();
        engine->changeDelay(c.to);
        ASSERT_TRUE(engine->delayChangePending()) << c.what;
        const std::vector<float> marker(480, 0.5f);
        VRNMediaTimelineWrite(timeline(), 2, uint64_t(c.captured * 48000), marker.data(), 480);
        std::vector<float> out(960);
        VRNMediaTimelineRenderOutput(timeline(), uint64_t(c.playing * 48000), out.data(), 480);
        // out[100] lies inside the 480-sample marker, so it reads 0.5 only when that capture time
        // airs at that output time.
        EXPECT_EQ(std::abs(out[100] - 0.5f) < 1e-6f, c.aired) << c.what << ": " << out[100];
    }
}

TEST_F(ProgramMediaEngineDelayTest, AStartWhileAChangeIsPendingPutsItBackOnAir) {
    startBufferOnly();
    engine->changeDelay(10); // boundary T + 5, countdown until T + 10
    advanceTo(T + 1);
    // Stopping at T + 1 does not end the pending change, and the start at T + 2 puts it back on
    // the timeline.
    stop();
    advanceTo(T + 2);
    startBufferOnly();
    EXPECT_TRUE(engine->delayChangePending());
    const std::vector<float> marker(480, 0.5f);
    VRNMediaTimelineWrite(timeline(), 2, uint64_t((T + 2.5) * 48000), marker.data(), 480);
    std::vector<float> out(960);
    // Output at T + 7.5 falls in the countdown from T + 5 to T + 10, so the marker captured 5 s
    // earlier stays silent. At T + 12.5, the 10 s delay airs it.
    VRNMediaTimelineRenderOutput(timeline(), uint64_t((T + 7.5) * 48000), out.data(), 480);
    EXPECT_LT(std::abs(out[100]), 0.2f) << "the countdown, not the 5 s delay";
    VRNMediaTimelineRenderOutput(timeline(), uint64_t((T + 12.5) * 48000), out.data(), 480);
    EXPECT_NEAR(out[100], 0.5f, 1e-6);
}

TEST_F(ProgramMediaEngineDelayTest, SwitchingTheDumpDelayOffAndOnSchedulesBothWays) {
    startBufferOnly();
    // Switching the dump delay off acts as a shrink from 5 s to 1 s, with its boundary at T + 5.
    engine->setDumpDelayEnabled(false);
    EXPECT_TRUE(engine->delayChangePending());
    EXPECT_EQ(engine->playbackDelay(T + 4.9), 5);
    EXPECT_EQ(engine->playbackDelay(T + 5), 1);
    advanceTo(T + 5);
    ASSERT_EQ(alert->playedAt().size(), 1); // 5 → 1 airs speech again from T + 4
    // The alert time follows the same rule as any shrink: T + 5 − 1 − 0.15 gives T + 3.85.
    EXPECT_NEAR(alert->playedAt()[0], T + 3.85, 1e-9);

    engine->setDumpDelayEnabled(true); // 1 → 5 from one second on
    EXPECT_EQ(engine->playbackDelay(T + 5.9), 1);
    EXPECT_EQ(engine->playbackDelay(T + 6), 5);
    // The growth from 1 to 5 is requested at T + 5, so its boundary is T + 6 and it completes at T
    // + 10, which leaves 4 s of countdown at T + 6.
    EXPECT_EQ(engine->resumeCountdown(T + 6), 4);
}

TEST_F(ProgramMediaEngineDelayTest, IgnoresDelaysThatAreNoOptionAndConsoleChoicesWhilePending) {
    startBufferOnly();
    // 7 is no delay option, so both the console choice and the change are ignored and nothing is
    // stored.
    engine->selectConsoleDelay(7);
    engine->changeDelay(7);
    EXPECT_EQ(engine->selectedDelaySeconds(), 5);
    EXPECT_FALSE(engine->delayChangePending());
    EXPECT_FALSE(defaults->contains("program.delaySeconds"));

    engine->changeDelay(10);
    // While the change to 10 is pending, the console choices of 15 and 1 are ignored, including
    // the 1 that would switch the dump delay off.
    engine->selectConsoleDelay(15);
    engine->selectConsoleDelay(1);
    EXPECT_EQ(engine->selectedDelaySeconds(), 10);
    EXPECT_TRUE(engine->dumpDelayEnabled());
}

TEST_F(ProgramMediaEngineDelayTest, ANewChangeReplacesAPendingOne) {
    startBufferOnly();
    engine->changeDelay(10);
    advanceTo(T + 1);
    engine->changeDelay(15); // the delay in effect is still 5
    // The new request is stored at once. Its boundary counts from T + 1 with the 5 s still in
    // effect, so 15 s starts at T + 6 and the change completes at T + 16.
    EXPECT_EQ(defaults->number("program.delaySeconds"), 15.0);
    EXPECT_EQ(engine->playbackDelay(T + 5.99), 5);
    EXPECT_EQ(engine->playbackDelay(T + 6), 15);
    advanceTo(T + 10.5); // the replaced change's end no longer counts
    EXPECT_TRUE(engine->delayChangePending());
    advanceTo(T + 16);
    EXPECT_FALSE(engine->delayChangePending());
}

TEST_F(ProgramMediaEngineDelayTest, AChangeWhileStoppedEndsAPendingOneAtOnce) {
    defaults->setNumber("program.delaySeconds", 10);
    createEngine();
    startBufferOnly();
    engine->changeDelay(5); // pending until T + 10, alert at T + 4.85
    advanceTo(T + 1);
    stop();
    // A change made while stopped applies at once, at the clock's T + 1. It drops the pending 10 →
    // 5 transition together with its completion timer and its alert.
    engine->changeDelay(15);
    EXPECT_FALSE(engine->delayChangePending());
    EXPECT_EQ(engine->delayChangedAt(), T + 1);
    EXPECT_EQ(engine->playbackDelay(T + 2), 15) << "the old transition is gone";
    EXPECT_EQ(timers.pending(), 0) << "its completion is cancelled";
    advanceTo(T + 20);
    EXPECT_TRUE(alert->playedAt().isEmpty());
}

TEST_F(ProgramMediaEngineDelayTest, AChangeToTheDelayInEffectKeepsThePendingChange) {
    startBufferOnly();
    engine->changeDelay(10);
    advanceTo(T + 1);
    // Asking for 5, the delay still in effect, changes only the selection. The transition to 10
    // goes on and still ends at T + 10.
    engine->changeDelay(5);
    EXPECT_EQ(engine->selectedDelaySeconds(), 5);
    EXPECT_TRUE(engine->delayChangePending());
    EXPECT_EQ(engine->playbackDelay(T + 5), 10);
    advanceTo(T + 10);
    EXPECT_FALSE(engine->delayChangePending());
}

TEST_F(ProgramMediaEngineDelayTest, ConsoleChoiceSwitchesTheDumpDelay) {
    defaults->setBoolean("program.dumpDelayEnabled", false);
    createEngine();
    // With the dump delay off, the delay is 1 s. A console choice of 10 switches the dump delay on
    // and stores 10. A choice of 1 switches it off again but keeps 10 as the selected delay.
    EXPECT_EQ(engine->playbackDelay(T), 1);
    engine->selectConsoleDelay(10);
    EXPECT_TRUE(engine->dumpDelayEnabled());
    EXPECT_EQ(defaults->number("program.delaySeconds"), 10.0);
    EXPECT_EQ(engine->playbackDelay(T), 10);
    engine->selectConsoleDelay(1);
    EXPECT_FALSE(engine->dumpDelayEnabled());
    EXPECT_EQ(engine->playbackDelay(T), 1);
    EXPECT_EQ(engine->selectedDelaySeconds(), 10);
}

TEST_F(ProgramMediaEngineDelayTest, VideoCountdownIsAtLeastOne) {
    // The countdown from start is in whole seconds rounded up, with a floor of 1. At T + 4.5 only
    // 0.5 s is left, which gives 1, and a NaN or far-past start also gives 1.
    const struct {
        double start, now;
        int expected;
    } cases[] = {{T, T, 5},
                 {T, T + 4.5, 1},
                 {T, T + 10, 1},
                 {std::numeric_limits<double>::quiet_NaN(), T, 1},
                 {-1e300, T, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(engine->videoCountdown(c.start, c.now), c.expected) << c.now - c.start;
}

TEST_F(ProgramMediaEngineDelayTest, WaveformSpanFollowsTheChange) {
    startBufferOnly();
    engine->changeDelay(10); // request at T, boundary T + 5
    // During the growth, the gap starts at the request time T. It is 2.5 s wide at T + 0.25 and 5
    // s, the difference between the delays, by T + 3. The waveform duration is 10 minus the gap,
    // so 7.5 at T + 0.25 and 10 once the gap is gone.
    EXPECT_EQ(engine->waveformGap(T + 0.25), (WaveformGap{T, 2.5}));
    EXPECT_EQ(engine->waveformGap(T + 3), (WaveformGap{T, 5}));
    EXPECT_FALSE(engine->waveformGap(T + 10));
    EXPECT_DOUBLE_EQ(engine->waveformDuration(T + 0.25), 7.5);
    EXPECT_DOUBLE_EQ(engine->waveformDuration(T + 10), 10);

    advanceTo(T + 10);
    engine->changeDelay(5); // 10 → 5, boundary T + 20
    EXPECT_FALSE(engine->waveformGap(T + 12));
    // A shrink keeps the 10 s span until its boundary at T + 20, then narrows by the same numbers:
    // 7.5 at T + 20.25 and 5 from T + 21.
    EXPECT_DOUBLE_EQ(engine->waveformDuration(T + 19), 10);
    EXPECT_DOUBLE_EQ(engine->waveformDuration(T + 20.25), 7.5);
    EXPECT_DOUBLE_EQ(engine->waveformDuration(T + 21), 5);
}

TEST_F(ProgramMediaEngineDelayTest, StoppingCancelsTheAlertButNotTheChange) {
    defaults->setNumber("program.delaySeconds", 10);
    createEngine();
    startBufferOnly();
    engine->changeDelay(5);
    advanceTo(T + 1);
    // Stopping at T + 1 cancels the alert due at T + 4.85, yet the change still completes at T +
    // 10.
    stop();
    advanceTo(T + 9.99);
    EXPECT_TRUE(engine->delayChangePending());
    advanceTo(T + 20);
    EXPECT_FALSE(engine->delayChangePending());
    EXPECT_TRUE(alert->playedAt().isEmpty());
}
