#include "Services/NativeProgramAudio.h"

#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Services/CameraError.h"
#include "Services/DriftResampler.h"
#include "StartOutcome.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

// The failure tables name only the failing step.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const QString virtualUnavailable =
    QStringLiteral("Varnow Audio Mix is unavailable. Install or enable the audio device.");

AudioDevice virtualDevice() {
    return {QStringLiteral("com.varnow.host.virtual-device.v1"), QStringLiteral("Varnow Audio Mix"),
            1, 1};
}
AudioDevice microphone(const char *id, const char *name) {
    return {QString::fromLatin1(id), QString::fromUtf8(name), 1, 0};
}
AudioDevice speaker(const char *id, const char *name) {
    return {QString::fromLatin1(id), QString::fromUtf8(name), 0, 1};
}

// A ramp that tells each written sample apart.
std::vector<float> ramp(uint32_t count, float first) {
    std::vector<float> samples(count);
    for (uint32_t i = 0; i < count; ++i)
        samples[i] = first + static_cast<float>(i) * 1e-5f;
    return samples;
}

QByteArrayView bytes(const std::vector<float> &samples) {
    return QByteArrayView(reinterpret_cast<const char *>(samples.data()),
                          static_cast<qsizetype>(samples.size() * sizeof(float)));
}

class NativeProgramAudioTest : public ::testing::Test {
protected:
    NativeProgramAudioTest() {
        system->setDevices({speaker("alsa_output.speakers", "Speakers"),
                            microphone("alsa_input.usb", "USB Microphone"),
                            microphone("alsa_input.builtin", "MacBook Microphone (Built-in)"),
                            virtualDevice()},
                           QStringLiteral("alsa_input.builtin"));
    }
    ~NativeProgramAudioTest() override { stop(); }

    StartOutcome start(std::optional<QString> microphone, bool allowBufferOnly = false) {
        return QCoro::waitFor(startTask(audio, std::move(microphone), allowBufferOnly));
    }
    void stop() { QCoro::waitFor(audio.stop()); }

    std::vector<float> read(uint32_t source, double start, uint32_t count) {
        std::vector<float> out(count, -1.0f);
        VRNMediaTimelineReadSource(audio.timeline(), source, std::llround(start * 48000),
                                   out.data(), count);
        return out;
    }
    // A page stream whose sample i is i + 1, so that nothing placed reads 0.
    static std::vector<float> countingStream(size_t frames) {
        std::vector<float> stream(frames);
        for (size_t i = 0; i < stream.size(); ++i)
            stream[i] = static_cast<float>(i + 1);
        return stream;
    }
    // Frames left silent between the first and the last placed.
    static int64_t silentBetweenPlaced(const std::vector<float> &heard) {
        const auto placed = [](float value) { return value != 0; };
        const auto first = std::find_if(heard.begin(), heard.end(), placed);
        const auto end = std::find_if(heard.rbegin(), heard.rend(), placed).base();
        return first < end ? std::count(first, end, 0.0f) : 0;
    }
    static bool silent(const std::vector<float> &samples) {
        return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
    }

    ScopedFakeHostClock clock{1000.0};
    std::shared_ptr<InMemoryAudioSystem> system = std::make_shared<InMemoryAudioSystem>();
    NativeProgramAudio audio{system};
};

TEST_F(NativeProgramAudioTest, PageWriteAcceptsOnlyWholeFloatsOfOneSecondAtMostNearNow) {
    struct Case {
        const char *name;
        qsizetype byteCount;
        double secondsFromNow;
        bool stored;
    };
    const Case cases[] = {
        {"6 bytes", 6, 0, false},
        {"0 bytes", 0, 0, false},
        {"48,004 floats", 48004 * 4, 0, false},
        {"48,000 floats", 48000 * 4, 0, true},
        {"one float", 4, 0, true},
        {"3.0 s before now", 400, -3.0, false},
        {"2.9 s before now", 400, -2.9, true},
        {"3.0 s after now", 400, 3.0, false},
        {"2.9 s after now", 400, 2.9, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VRNMediaTimelineClear(audio.timeline());
        const double time = clock.clock.now() + c.secondsFromNow;
        std::vector<float> samples(static_cast<size_t>(c.byteCount / 4) + 1, 0.25f);
        audio.write(2, QByteArrayView(reinterpret_cast<const char *>(samples.data()), c.byteCount),
                    time);
        const bool stored = read(2, time, 1)[0] == 0.25f;
        EXPECT_EQ(stored, c.stored);
    }
}

TEST_F(NativeProgramAudioTest, PageWriteIgnoresTimesThatAreNotUsable) {
    const std::vector<float> samples(100, 0.5f);
    const double infinity = std::numeric_limits<double>::infinity();
    for (double time : {-1.0, std::nan(""), infinity, -infinity}) {
        audio.write(2, bytes(samples), time);
    }
    EXPECT_EQ(VRNMediaTimelineLastWrite(audio.timeline(), 2), 0u);
}

TEST_F(NativeProgramAudioTest, PageWriteAtUnalignedBytesStoresTheSamples) {
    const std::vector<float> samples = ramp(10, 0.1f);
    QByteArray shifted(1, '\0');
    shifted.append(reinterpret_cast<const char *>(samples.data()), 40);
    audio.write(1, QByteArrayView(shifted).sliced(1), clock.clock.now());
    EXPECT_EQ(read(1, clock.clock.now(), 10), samples);
}

TEST_F(NativeProgramAudioTest, RecognitionReadLimits) {
    const double now = clock.clock.now();
    struct Case {
        const char *name;
        double start;
        double duration;
        qsizetype size;
    };
    const Case cases[] = {
        {"start -1 s", -1, 1, 0},
        {"start not a number", std::nan(""), 1, 0},
        {"start infinite", INFINITY, 1, 0},
        {"duration 0.00001 s", now, 0.00001, 0},
        {"duration 33 s", now, 33, 0},
        {"duration not a number", now, std::nan(""), 0},
        {"duration 32 s", now, 32, 1536000},
        {"unwritten 0.1 s", now, 0.1, 4800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVector<float> samples = audio.recognitionSamples(2, c.start, c.duration);
        EXPECT_EQ(samples.size(), c.size);
        EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0; }));
    }
}

TEST_F(NativeProgramAudioTest, RecognitionReadReturnsTheUndelayedPageAudio) {
    const std::vector<float> samples = ramp(480, 0.2f);
    const double time = clock.clock.now() - 0.5;
    audio.setDelay(5, 0);
    audio.write(2, bytes(samples), time);
    const QVector<float> read = audio.recognitionSamples(2, time, 0.01);
    EXPECT_EQ(std::vector<float>(read.begin(), read.end()), samples);
}

TEST_F(NativeProgramAudioTest, MicrophoneChoiceByKey) {
    system->setDevices({microphone("alsa_input.a", "Default - Studio Mic"),
                        microphone("alsa_input.b", "MacBook Microphone (Built-in)"),
                        microphone("alsa_input.c", "Headset"), speaker("out", "Headset Speaker"),
                        virtualDevice()},
                       QStringLiteral("alsa_input.c"));
    struct Case {
        QString requested;
        QString device;
        QString error;
    };
    const Case cases[] = {
        {"studio mic", "alsa_input.a", {}},
        {"Default - STUDIO MIC (Built-in)", "alsa_input.a", {}},
        {"MacBook Microphone", "alsa_input.b", {}},
        {"HEADSET", "alsa_input.c", {}},
        {"", "alsa_input.c", {}},
        {"Headset Speaker", {}, "The selected program microphone is unavailable: Headset Speaker"},
        {"Varnow Audio Mix",
         {},
         "The selected program microphone is unavailable: Varnow Audio Mix"},
        {"Nobody", {}, "The selected program microphone is unavailable: Nobody"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested.toStdString());
        const StartOutcome outcome = start(c.requested);
        if (c.error.isEmpty()) {
            EXPECT_FALSE(outcome.error);
            EXPECT_EQ(system->microphoneDeviceId(), c.device);
        } else {
            EXPECT_EQ(outcome.error, c.error);
            EXPECT_FALSE(system->microphoneRunning());
            EXPECT_FALSE(system->outputRunning());
        }
        stop();
    }
}

TEST_F(NativeProgramAudioTest, VirtualDeviceIsNeverTheMicrophone) {
    AudioDevice lookalike = microphone("other.node", "varnow audio mix (copy)");
    system->setDevices({virtualDevice(), lookalike, microphone("alsa_input.real", "Real Mic")},
                       virtualDevice().uniqueId);
    EXPECT_FALSE(start(QString()).error);
    EXPECT_EQ(system->microphoneDeviceId(), QStringLiteral("alsa_input.real"));
    stop();

    system->setDevices({virtualDevice(), lookalike, speaker("out", "Speakers")},
                       virtualDevice().uniqueId);
    EXPECT_EQ(start(QString()).error,
              QStringLiteral("No microphone is available for program output."));
}

TEST_F(NativeProgramAudioTest, FailuresOfEachStartStepThrowTheirTextAndLeaveEverythingStopped) {
    using F = InMemoryAudioSystem::Failures;
    struct Case {
        F failures;
        CaptureFormat format;
        QString text;
    };
    const CaptureFormat usable{48000, 2};
    const Case cases[] = {
        {{.deviceList = AudioDeviceList::Status::sizeUnavailable},
         usable,
         "Could not enumerate microphone devices."},
        {{.deviceList = AudioDeviceList::Status::listUnavailable},
         usable,
         "Microphone discovery failed."},
        {{.createCapture = true}, usable, "The microphone audio unit is unavailable."},
        {{.selectMicrophone = true}, usable, "Could not select the program microphone."},
        {{}, {0, 1}, "The program microphone format is unsupported."},
        {{}, {1, 1}, "The program microphone format is unsupported."},
        {{}, {7999.5, 1}, "The program microphone format is unsupported."},
        {{}, {384000.5, 1}, "The program microphone format is unsupported."},
        {{}, {4294967296.0, 1}, "The program microphone format is unsupported."},
        {{},
         {std::numeric_limits<double>::quiet_NaN(), 1},
         "The program microphone format is unsupported."},
        {{},
         {std::numeric_limits<double>::infinity(), 1},
         "The program microphone format is unsupported."},
        {{}, {-48000, 1}, "The program microphone format is unsupported."},
        {{.microphoneStartError = QStringLiteral("Device busy")}, usable, "Device busy"},
        {{.microphoneNotRunningAfterStart = true}, usable, "The program microphone did not start."},
        {{.createOutput = true}, usable, "Could not create program audio output."},
        {{.createClock = true}, usable, "Could not create the program audio clock."},
        {{.allocateBuffers = true}, usable, "Could not allocate program audio buffers."},
        {{.startOutput = true}, usable, "Could not start program audio output."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        system->setFailures(c.failures);
        system->setCaptureFormat(c.format);
        const std::vector<float> samples(48, 0.5f);
        audio.write(2, bytes(samples), clock.clock.now());
        // With a microphone asked for, buffer-only running is not an option.
        const StartOutcome outcome = start(QString(), true);
        EXPECT_EQ(outcome.error, c.text);
        EXPECT_FALSE(system->microphoneRunning());
        EXPECT_FALSE(system->outputRunning());
        EXPECT_EQ(audio.state(), NativeProgramAudio::State::stopped);
        EXPECT_TRUE(silent(read(2, clock.clock.now(), 48)));
    }
}

TEST_F(NativeProgramAudioTest, DeviceRatesFrom8kTo384kAreAccepted) {
    for (const double deviceRate : {8000.0, 44100.0, 384000.0}) {
        SCOPED_TRACE(deviceRate);
        system->setCaptureFormat({deviceRate, 1});
        EXPECT_FALSE(start(QStringLiteral("USB Microphone")).error);
        EXPECT_TRUE(system->microphoneRunning());
        stop();
    }
}

TEST_F(NativeProgramAudioTest, MissingVirtualDeviceGivesBufferOnlyRunningOnlyWhenAllowed) {
    system->setDevices({microphone("alsa_input.usb", "USB Microphone")});

    EXPECT_EQ(start(std::nullopt, false).error, virtualUnavailable);
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::stopped);

    const StartOutcome outcome = start(std::nullopt, true);
    EXPECT_EQ(outcome.warning, virtualUnavailable);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::bufferOnly);
    EXPECT_FALSE(system->outputRunning());
    EXPECT_FALSE(system->microphoneRunning());
}

TEST_F(NativeProgramAudioTest, WithoutProgramOutputTheMicrophoneRunsAndNothingPlays) {
    audio.setProgramOutputEnabled(false);
    const StartOutcome outcome = start(QString(), false);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.warning);
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::running);
    EXPECT_TRUE(system->microphoneRunning());
    EXPECT_FALSE(system->outputRunning());
    EXPECT_EQ(system->outputsStarted(), 0);
    // Also with no virtual audio device at all.
    stop();
    system->setDevices({microphone("alsa_input.usb", "USB Microphone")});
    EXPECT_FALSE(start(QString(), false).error);
    EXPECT_EQ(system->outputsStarted(), 0);
}

TEST_F(NativeProgramAudioTest, RestartInBufferOnlyModeKeepsTheProgram) {
    system->setDevices({});
    ASSERT_TRUE(start(std::nullopt, true).warning);
    const std::vector<float> samples = ramp(480, 0.3f);
    const double time = clock.clock.now();
    audio.write(2, bytes(samples), time);
    ASSERT_EQ(VRNMediaTimelineRegisterSource(audio.timeline(), 7), 1);

    ASSERT_TRUE(start(std::nullopt, true).warning);
    EXPECT_EQ(read(2, time, 480), samples);
    EXPECT_EQ(VRNMediaTimelineRegisterSource(audio.timeline(), 7), 1); // still registered: empties
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::bufferOnly);

    // The device appears: the output starts and the program carries on.
    system->setDevices({virtualDevice()});
    EXPECT_EQ(start(std::nullopt, true).warning, std::nullopt);
    EXPECT_TRUE(system->outputRunning());
    EXPECT_EQ(read(2, time, 480), samples);
}

TEST_F(NativeProgramAudioTest, StartWhileRunningKeepsTheTimelineAndStopThenStartEmptiesIt) {
    ASSERT_FALSE(start(std::nullopt).error);
    const std::vector<float> samples = ramp(480, 0.3f);
    const double time = clock.clock.now();
    audio.write(2, bytes(samples), time);
    VRNMediaTimelineDump(audio.timeline(), 0, 48000ull * 2000, VRNMediaTimelineModeSilence);

    ASSERT_FALSE(start(std::nullopt).error);
    EXPECT_EQ(read(2, time, 480), samples);
    EXPECT_EQ(system->outputsStarted(), 1);

    stop();
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::stopped);
    EXPECT_FALSE(system->outputRunning());
    EXPECT_TRUE(silent(read(2, time, 480)));

    // Audio written while stopped belongs to no run either.
    audio.write(2, bytes(samples), time);
    ASSERT_FALSE(start(std::nullopt).error);
    EXPECT_TRUE(silent(read(2, time, 480)));
    // No dump mark survived: written audio plays.
    audio.setDelay(1, 0);
    audio.write(2, bytes(samples), time);
    std::vector<float> out(960);
    VRNMediaTimelineRenderOutput(audio.timeline(), std::llround((time + 1) * 48000), out.data(),
                                 480);
    EXPECT_FALSE(silent(out));
}

TEST_F(NativeProgramAudioTest, MicrophoneIsKeptReplacedOrStoppedWhileTheOutputRuns) {
    ASSERT_FALSE(start(QStringLiteral("USB Microphone")).error);
    EXPECT_EQ(system->microphonesStarted(), 1);
    EXPECT_EQ(system->outputDeviceId(), virtualDevice().uniqueId);

    ASSERT_FALSE(start(QStringLiteral("USB Microphone")).error);
    EXPECT_EQ(system->microphonesStarted(), 1);

    ASSERT_FALSE(start(QStringLiteral("MacBook Microphone")).error);
    EXPECT_EQ(system->microphonesStarted(), 2);
    EXPECT_EQ(system->microphoneDeviceId(), QStringLiteral("alsa_input.builtin"));

    ASSERT_FALSE(start(std::nullopt).error);
    EXPECT_FALSE(system->microphoneRunning());
    EXPECT_TRUE(system->outputRunning());
    EXPECT_EQ(system->outputsStarted(), 1);

    // A microphone failure while the output runs stops the output too.
    EXPECT_TRUE(start(QStringLiteral("Nobody")).error);
    EXPECT_FALSE(system->outputRunning());
    EXPECT_EQ(audio.state(), NativeProgramAudio::State::stopped);
}

// The tap's buffers go back to back; the interpolator that follows the microphone's clock
// holds the last 16 samples of each until the next one comes.
TEST_F(NativeProgramAudioTest, TapWritesBuffersInStepBitForBitAndDropsThoseWithoutTime) {
    ASSERT_FALSE(start(QStringLiteral("USB Microphone")).error);
    const double t0 = clock.clock.now();
    const auto first = ramp(480, 0.1f);
    ASSERT_TRUE(system->deliverMicrophone(first.data(), 480, t0));
    EXPECT_EQ(read(0, t0, 464), std::vector<float>(first.begin(), first.begin() + 464));

    const auto second = ramp(480, 0.2f);
    system->deliverMicrophone(second.data(), 480, t0 + 0.01);
    EXPECT_EQ(read(0, t0, 480), first);
    EXPECT_EQ(read(0, t0 + 0.01, 464), std::vector<float>(second.begin(), second.begin() + 464));

    // No host time: dropped; the next buffer's stamp leaves their 20 ms as a gap.
    const auto lost = ramp(480, 0.3f);
    system->deliverMicrophone(lost.data(), 480, std::nullopt);
    system->deliverMicrophone(lost.data(), 480, std::nullopt);
    const auto fourth = ramp(480, 0.4f);
    system->deliverMicrophone(fourth.data(), 480, t0 + 0.04);
    EXPECT_EQ(read(0, t0 + 0.01, 480), second);
    EXPECT_TRUE(silent(read(0, t0 + 0.02, 960)));
    EXPECT_EQ(read(0, t0 + 0.04, 464), std::vector<float>(fourth.begin(), fourth.begin() + 464));
}

// A buffer whose stamp disagrees with the samples before it by up to 10 ms is time-report
// jitter or drift: it follows on without a gap. Beyond, samples were lost (a gap as long
// as the loss, the buffer at its stamp) or the stream started over behind what is placed
// (what overlaps is dropped, never written twice).
TEST_F(NativeProgramAudioTest, TapMovesToTheStampOnlyBeyond10msEitherWay) {
    constexpr int64_t first = 48000ll * 1000;
    constexpr int64_t expected = first + 480; // right after the first buffer
    struct Case {
        int64_t framesAway;
        bool moved;
    };
    const Case cases[] = {{480, false}, {481, true}, {2400, true}, {-480, false}, {-481, true}};
    const auto firstBuffer = ramp(480, 0.1f);
    const auto secondBuffer = ramp(480, 0.2f);
    const auto at = [](int64_t frame) { return static_cast<double>(frame) / 48000; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.framesAway);
        stop();
        ASSERT_FALSE(start(QStringLiteral("USB Microphone")).error);
        system->deliverMicrophone(firstBuffer.data(), 480, at(first));
        const int64_t stamp = expected + c.framesAway;
        system->deliverMicrophone(secondBuffer.data(), 480, at(stamp));
        const std::vector<float> placed = read(0, at(first), 960 + 2400);
        // The first buffer stays whole where it was.
        EXPECT_EQ(std::vector<float>(placed.begin(), placed.begin() + 464),
                  std::vector<float>(firstBuffer.begin(), firstBuffer.begin() + 464));
        if (!c.moved) {
            // Back to back: no frame left empty (the pitch bent by at most 1.5 %).
            EXPECT_EQ(std::count(placed.begin(), placed.begin() + 900, 0.0f), 0);
        } else if (c.framesAway > 0) {
            // The gap is silent; the buffer starts at its stamp.
            EXPECT_TRUE(silent(std::vector<float>(placed.begin() + 480, placed.begin() + 480 +
                                                                           c.framesAway)));
            EXPECT_EQ(read(0, at(stamp), 464),
                      std::vector<float>(secondBuffer.begin(), secondBuffer.begin() + 464));
        } else {
            // Wholly behind what was placed: nothing of it is written.
            EXPECT_EQ(std::count(placed.begin(), placed.begin() + 480, secondBuffer[0]), 0);
            EXPECT_TRUE(silent(std::vector<float>(placed.begin() + 480, placed.end())));
        }
    }
}

TEST_F(NativeProgramAudioTest, PageStreamBlocksGoBackToBackWithoutDoublingAudio) {
    // Blocks of 4,096 samples cut from one numbered stream (sample i is i + 1), each stamped
    // at its natural frame plus an error; probes give what a frame holds afterwards (0:
    // nothing), silent how many frames between the first and last placed stay empty.
    // Whatever happens, no sample may appear twice or out of its order. Stamps that jitter
    // are followed by resampling, so there only the stream's start is exact.
    constexpr uint32_t block = 4096;
    struct Sent {
        uint32_t first;     // the block's first sample
        int64_t stampError; // frames from the sample's natural place
    };
    struct Case {
        const char *name;
        std::vector<Sent> sent;
        std::vector<std::pair<int64_t, float>> probes;
        int64_t silent = 0;
        // The blocks come as their samples are made, a stamp ahead of that notwithstanding
        // (otherwise as their stamps say).
        bool cameAsMade = false;
    };
    const auto each = [](uint32_t blocks, std::vector<int64_t> errors) {
        std::vector<Sent> sent;
        for (uint32_t i = 0; i < blocks; ++i)
            sent.push_back({i * block, errors[i % errors.size()]});
        return sent;
    };
    const Case cases[] = {
        {"stamps jitter by up to 5 ms",
         each(10, {0, 240, -240, 120, -200, 240, -240, 0, 180, -60}),
         {{0, 1}, {block, block + 1}}},
        {"a 200 ms jump ahead starts at its stamp",
         {{0, 0}, {block, 0}, {2 * block, 9600}, {3 * block, 9600}},
         {{2 * block - 1, 2 * block},
          {2 * block, 0},
          {2 * block + 9599, 0},
          {2 * block + 9600, 2 * block + 1},
          {4 * block + 9599, 4 * block}},
         9600},
        // The first two blocks after the jump lie wholly within what is placed; the third
        // confirms the jump and starts the stream again at its stamp.
        {"a 200 ms jump back drops what overlaps and goes on at the stamps",
         {{0, 0}, {block, 0}, {2 * block, -9600}, {3 * block, -9600}, {4 * block, -9600}},
         {{2 * block - 1, 2 * block},
          {2 * block, 4 * block + 9600 - 2 * block + 1},
          {5 * block - 9601, 5 * block},
          {5 * block - 9600, 0}}},
        {"a block stamped 60 ms early loses only its overlap",
         {{0, 0}, {block, -2880}, {2 * block, -2880}},
         {{block - 1, block}, {block, block + 2880 + 1}, {2 * block - 2880, 2 * block + 1}}},
        {"a block sent twice is written once",
         {{0, 0}, {block, 0}, {block, 0}, {2 * block, 0}},
         {{block, block + 1}, {2 * block, 2 * block + 1}, {3 * block - 1, 3 * block}}},
        {"a late block after its successor is dropped",
         {{0, 0}, {2 * block, 0}, {block, 0}, {3 * block, 0}},
         {{block - 1, block},
          {block, 0},
          {2 * block - 1, 0},
          {2 * block, 2 * block + 1},
          {3 * block, 3 * block + 1}},
         block},
        // Further off, a block out of line waits for the next to tell where the stream went.
        {"one block stamped a second ahead is placed in line",
         {{0, 0}, {block, 0}, {2 * block, 48000}, {3 * block, 0}, {4 * block, 0}},
         {{2 * block, 2 * block + 1}, {3 * block, 3 * block + 1}, {5 * block - 1, 5 * block}},
         0,
         true},
    };
    const int64_t origin = 48000ll * 1000;
    const std::vector<float> stream = countingStream(12 * block);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VRNMediaTimelineClear(audio.timeline());
        PageStreamFollower placement;
        // Each block comes once made (never before one sent earlier).
        double came = 0;
        for (const Sent &sent : c.sent) {
            const std::vector<float> samples(stream.begin() + sent.first,
                                             stream.begin() + sent.first + block);
            const double stamp = double(origin + sent.first + sent.stampError) / 48000;
            const double made = c.cameAsMade ? double(origin + sent.first) / 48000 : stamp;
            came = std::max(came, made + double(block) / 48000 + 0.001);
            clock.clock.set(came);
            audio.write(2, bytes(samples), stamp, placement);
        }
        const std::vector<float> heard = read(2, double(origin) / 48000, 12 * block);
        for (const auto &[frame, value] : c.probes)
            EXPECT_EQ(heard[size_t(frame)], value) << "frame " << frame;
        float last = 0;
        EXPECT_EQ(silentBetweenPlaced(heard), c.silent);
        for (size_t i = 0; i < heard.size(); ++i) {
            if (heard[i] == 0)
                continue;
            ASSERT_GT(heard[i], last) << "frame " << i << " repeats or reorders audio";
            last = heard[i];
        }
    }
}

// A numbered page stream whose stamps step 400 ms ahead of its whole samples (a busy page's
// audio held back): the program delay decides how far the stream may lie off its stamps.
// A 1 s delay leaves a glide (300 ms), so 100 ms is left as silence; a 5 s delay leaves
// room for the whole step, so nothing is; a delay about to shorten to 1 s counts as 1 s.
TEST_F(NativeProgramAudioTest, APageStreamHeldBackUsesTheRoomTheDelayLeaves) {
    constexpr uint32_t block = 4096;
    struct Case {
        const char *name;
        double delay;
        std::optional<double> scheduled; // a shorter delay from a second on
        int64_t silent;                  // frames, about
    };
    const Case cases[] = {
        {"1 s delay", 1, std::nullopt, 4800},
        {"5 s delay", 5, std::nullopt, 0},
        {"5 s delay shortening to 1 s", 5, 1, 4800},
    };
    const int64_t origin = 48000ll * 999;
    const std::vector<float> stream = countingStream(16 * block);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VRNMediaTimelineClear(audio.timeline());
        audio.setDelay(c.delay, 0);
        if (c.scheduled)
            audio.scheduleDelay(*c.scheduled, 1001);
        PageStreamFollower placement;
        for (uint32_t i = 0; i < 16; ++i) {
            const int64_t first = int64_t(i) * block;
            const std::vector<float> samples(stream.begin() + first,
                                             stream.begin() + first + block);
            const int64_t step = i >= 4 ? 19200 : 0;
            // Held back, the blocks come the step late.
            clock.clock.set(double(origin + first + step + block) / 48000 + 0.001);
            audio.write(2, bytes(samples), double(origin + first + step) / 48000, placement, first);
        }
        const std::vector<float> heard = read(2, double(origin) / 48000, 20 * block);
        EXPECT_NEAR(double(silentBetweenPlaced(heard)), double(c.silent), 8);
    }
}

namespace {

// The page-audio lines logged while it lives.
class PageAudioLog {
public:
    PageAudioLog() {
        QLoggingCategory::setFilterRules(QStringLiteral("com.varnow.host.PageAudio.info=true"));
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &context, const QString &text) {
                if (s_lines && QLatin1String(context.category) == "com.varnow.host.PageAudio")
                    s_lines->append(text);
            });
    }
    ~PageAudioLog() {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    // The lines that match, and the milliseconds each says.
    std::vector<double> said(const QString &pattern) const {
        const QRegularExpression expression(pattern);
        std::vector<double> found;
        for (const QString &line : m_lines) {
            if (const auto match = expression.match(line); match.hasMatch())
                found.push_back(match.captured(1).toDouble());
        }
        return found;
    }

private:
    inline static QStringList *s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

// A page held up for a while sends the blocks it owes all at once, every sample in them,
// and then goes on as it makes them. What can still air (from one delay before now, 3 s at
// the most) is placed where its samples belong; what came after its turn on air is left as
// silence and said once, in one line, as held up, never as samples the page lost; the
// stream goes on in line, its later blocks placed at their stamps.
TEST_F(NativeProgramAudioTest, APageHeldUpPlacesWhatCanStillAirAndSaysTheRestOnce) {
    constexpr uint32_t block = 4096;
    constexpr double blockSeconds = block / 48000.0;
    struct Case {
        double delay;
        double held;    // seconds the page held its blocks back
        double dropped; // seconds left as silence (from the first block held)
    };
    // Each held block comes `held` after its end; the first one's samples begin a block
    // earlier. Up to the delay (3 s at the most) back from now they can still air.
    const auto dropped = [&](double delay, double held) {
        return std::max(0.0, held + blockSeconds - std::min(delay, 3.0));
    };
    std::vector<Case> cases;
    for (const double delay : {5.0, 1.0})
        for (const double held : {0.4, 2.0, 3.5, 6.0})
            cases.push_back({delay, held, dropped(delay, held)});
    const std::vector<float> stream = countingStream(200 * block);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "delay " << c.delay << " s, held " << c.held << " s");
        const PageAudioLog log;
        const double start = 1000;
        clock.clock.set(start);
        VRNMediaTimelineClear(audio.timeline());
        audio.setDelay(c.delay, 0);
        PageStreamFollower placement;
        const auto stampOf = [&](uint32_t k) { return start + k * blockSeconds; };
        const auto send = [&](uint32_t k) {
            const std::vector<float> samples(stream.begin() + int64_t(k) * block,
                                             stream.begin() + int64_t(k + 1) * block);
            audio.write(2, bytes(samples), stampOf(k), placement, int64_t(k) * block);
        };
        // Blocks come as made (a block after its end), but from block 4 on the page is held:
        // what it owes comes at once, `held` after block 4's end, then it goes on.
        const double resumed = stampOf(5) + c.held;
        uint32_t k = 0;
        for (; k < 4; ++k) {
            clock.clock.set(stampOf(k + 1) + 0.01);
            send(k);
        }
        clock.clock.set(resumed);
        for (; stampOf(k + 1) <= resumed; ++k)
            send(k);
        const uint32_t last = k + 20;
        for (; k < last; ++k) {
            clock.clock.set(stampOf(k + 1) + 0.01);
            send(k);
        }
        const std::vector<float> heard = read(2, start, last * block);
        // Placed where its samples belong, but for the silence.
        const auto silence = double(std::count(heard.begin(), heard.end(), 0.0f));
        EXPECT_NEAR(silence / 48000, c.dropped, 0.002);
        size_t wrong = 0;
        for (size_t i = 0; i < heard.size(); ++i)
            wrong += heard[i] != 0 && heard[i] != stream[i];
        EXPECT_EQ(wrong, 0u) << "samples placed off where they belong";
        EXPECT_EQ(heard.back(), stream[last * block - 1]) << "the stream was not placed again";
        // Said once, as held up.
        EXPECT_TRUE(log.said("the page lost ([0-9.]+) ms").empty());
        const std::vector<double> held = log.said("held up ([0-9.]+) ms");
        if (c.dropped == 0) {
            EXPECT_TRUE(held.empty());
        } else {
            EXPECT_EQ(held.size(), 1u);
            EXPECT_NEAR(held.empty() ? 0 : held[0] / 1000, c.dropped, 0.002);
            // With how late the first block held came after its stamp: a block and the hold.
            const std::vector<double> came = log.said("came up to ([0-9.]+) s after its stamps");
            ASSERT_EQ(came.size(), 1u);
            EXPECT_NEAR(came[0], c.held + blockSeconds, 0.002);
        }
    }
}

// A stamp comes late, never early. A page whose stamps run ahead of when its blocks come (a
// busy page's stamps moved on by hold-ups while every sample still came) is placed no later
// than its blocks came, and airs: followed to its stamps it would land ahead of where page
// audio may, and nothing of it would be heard.
TEST_F(NativeProgramAudioTest, APageStampedAheadOfWhenItsBlocksComeIsPlacedByWhenTheyCame) {
    constexpr uint32_t block = 4096;
    constexpr double blockSeconds = block / 48000.0;
    constexpr uint32_t blocks = 120;
    const std::vector<float> stream = countingStream(blocks * block);
    for (const double ahead : {0.5, 2.5, 5.0}) {
        SCOPED_TRACE(testing::Message() << "stamped " << ahead << " s ahead");
        const double start = 1000;
        clock.clock.set(start);
        VRNMediaTimelineClear(audio.timeline());
        audio.setDelay(5, 0);
        PageStreamFollower placement;
        double came = start;
        for (uint32_t k = 0; k < blocks; ++k) {
            came = start + (k + 1) * blockSeconds + 0.01;
            clock.clock.set(came);
            const std::vector<float> samples(stream.begin() + int64_t(k) * block,
                                             stream.begin() + int64_t(k + 1) * block);
            audio.write(2, bytes(samples), start + k * blockSeconds + ahead, placement,
                        int64_t(k) * block);
        }
        const auto until = uint32_t(std::ceil((came - start + 6) * 48000));
        const std::vector<float> heard = read(2, start, until);
        const auto byThen = heard.begin() + int64_t(std::ceil((came - start) * 48000));
        // All but the first block or two, heard by the time the last came, none after.
        EXPECT_GE(std::count_if(heard.begin(), byThen, [](float x) { return x > 0; }),
                  int64_t(blocks - 2) * block);
        EXPECT_EQ(std::count_if(byThen, heard.end(), [](float x) { return x > 0; }), 0)
            << "placed later than it came";
    }
}

// A page whose process is stopped makes nothing meanwhile: the blocks it had on their way
// come the whole stop late, and what it makes afterwards is stamped as it is made. Those
// blocks are placed where they belong while they can still air, and otherwise said as held
// up; nothing is said as lost, and the stream is placed again from the first fresh block.
TEST_F(NativeProgramAudioTest, APageStoppedWithBlocksOnTheirWayIsPlacedAgainAfterwards) {
    constexpr uint32_t block = 4096;
    constexpr double blockSeconds = block / 48000.0;
    const std::vector<float> stream = countingStream(200 * block);
    for (const double delay : {5.0, 1.0}) {
        for (const double stop : {0.4, 2.0, 3.5, 6.0}) {
            SCOPED_TRACE(testing::Message() << "delay " << delay << " s, stopped " << stop << " s");
            const PageAudioLog log;
            const double start = 1000;
            clock.clock.set(start);
            VRNMediaTimelineClear(audio.timeline());
            audio.setDelay(delay, 0);
            PageStreamFollower placement;
            // Blocks 4 and 5 were on their way; from block 6 on the stamps step by the stop.
            const auto stampOf = [&](uint32_t k) {
                return start + k * blockSeconds + (k >= 6 ? stop : 0);
            };
            const auto send = [&](uint32_t k) {
                const std::vector<float> samples(stream.begin() + int64_t(k) * block,
                                                 stream.begin() + int64_t(k + 1) * block);
                audio.write(2, bytes(samples), stampOf(k), placement, int64_t(k) * block);
            };
            for (uint32_t k = 0; k < 4; ++k) {
                clock.clock.set(stampOf(k + 1) + 0.01);
                send(k);
            }
            clock.clock.set(stampOf(6));
            send(4);
            send(5);
            constexpr uint32_t last = 30;
            for (uint32_t k = 6; k < last; ++k) {
                clock.clock.set(stampOf(k + 1) + 0.01);
                send(k);
            }
            const std::vector<float> heard =
                read(2, start, uint32_t(std::ceil((stampOf(last) - start + 1) * 48000)));
            // On their way: they still air when they begin within the delay (3 s at the most)
            // of when they came.
            const bool airs = stampOf(6) - stampOf(4) <= std::min(delay, 3.0);
            const auto blockAt = heard.begin() + 4 * block;
            EXPECT_EQ(std::equal(blockAt, blockAt + 2 * block, stream.begin() + 4 * block), airs);
            EXPECT_EQ(std::count(blockAt, blockAt + 2 * block, 0.0f), airs ? 0 : 2 * block);
            // Placed again: the last block's samples are in the program (gliding over the
            // step, they are read between whole samples, each at least the block's first).
            EXPECT_GE(*std::max_element(heard.begin(), heard.end()), stream[(last - 1) * block])
                << "the stream was not placed again";
            EXPECT_TRUE(log.said("the page lost ([0-9.]+) ms").empty());
            const std::vector<double> held = log.said("held up ([0-9.]+) ms");
            if (!airs) {
                EXPECT_FALSE(held.empty()) << "the blocks too late to air were not said";
            }
        }
    }
}

// With the longest delay the ring (32 s) holds 2 s ahead of what the program plays; a
// write further ahead replaces its source's own audio not yet aired, which then airs as
// silence. A page stream whose stamps lie ahead of now (a stamp comes late, never early) is
// placed where its blocks came, never ahead of now, whatever its stamps: the program aired
// stays the callers', so does what the source held of them before the stream began, and
// the stream lands whole.
TEST_F(NativeProgramAudioTest, APageStreamNeverReplacesTheProgramNotYetAired) {
    constexpr uint32_t block = 4096;
    constexpr int64_t renderAhead = 1920; // frames rendered before they are heard
    struct Case {
        const char *name;
        double ahead;     // seconds the first stamp lies after now
        double stampRate; // stamp frames per sample; the clock runs with the stamps
        bool numbered;
        bool lands; // all of the stream lands (not so for more samples than time)
    };
    const Case cases[] = {
        {"stamps 6 % slow, 1.9 s ahead", 1.9, 0.94, false, false},
        {"stamped 2.9 s ahead", 2.9, 1, true, true},
        {"stamped 2.9 s ahead, unnumbered", 2.9, 1, false, true},
        {"stamped 1.5 s ahead", 1.5, 1, true, true},
    };
    const double start = 1000;
    const auto frame = [](double seconds) { return std::llround(seconds * 48000); };
    const std::vector<float> samples(block, 0.25f);
    constexpr uint32_t blocks = 48;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VRNMediaTimelineClear(audio.timeline());
        clock.clock.set(start);
        audio.setDelay(30, 0);
        // The callers of the last 30 s, not yet aired.
        const std::vector<float> callers(30 * 48000, 0.5f);
        VRNMediaTimelineWrite(audio.timeline(), 2, uint64_t(frame(start - 30)), callers.data(),
                              uint32_t(callers.size()));
        PageStreamFollower placement;
        std::vector<float> out(2 * 480);
        int64_t heard = frame(start);
        int64_t notTheCallers = 0;
        for (uint32_t k = 0; k < blocks; ++k) {
            const double stamp = start + c.ahead + k * block * c.stampRate / 48000;
            clock.clock.set(stamp - c.ahead + double(block) / 48000);
            for (; heard < frame(clock.clock.now()) + renderAhead; heard += 480) {
                VRNMediaTimelineRenderOutput(audio.timeline(), uint64_t(heard), out.data(), 480);
                notTheCallers += std::count_if(out.begin(), out.end(),
                                               [](float s) { return s != 0.5f; });
            }
            if (c.numbered)
                audio.write(2, bytes(samples), stamp, placement, int64_t(k) * block);
            else
                audio.write(2, bytes(samples), stamp, placement);
        }
        EXPECT_EQ(notTheCallers, 0) << "the program aired silence where the callers spoke";
        const double now = clock.clock.now();
        const std::vector<float> unaired = read(2, now - 30, uint32_t(frame(start) - frame(now - 30)));
        EXPECT_EQ(std::count(unaired.begin(), unaired.end(), 0.5f), std::ssize(unaired))
            << "the callers not yet aired were replaced";
        if (c.lands) {
            const std::vector<float> stream =
                read(2, start, uint32_t(frame(now) - frame(start)));
            EXPECT_GE(std::count(stream.begin(), stream.end(), 0.25f),
                      int64_t(blocks - 1) * block)
                << "the stream did not land where it came";
        }
        // A stream of more samples than time runs ahead in line by its tolerance (and the
        // 10 ms its clock's correction may read on) at most.
        const std::vector<float> ahead = read(
            2, now + double(PageStreamFollower::toleranceFrames + 480) / 48000,
            uint32_t(frame(3)));
        EXPECT_EQ(std::count(ahead.begin(), ahead.end(), 0.25f), 0) << "placed ahead of now";
    }
}

// Every writer that places audio stops where the ring's room ends (2 s ahead with the
// longest delay): a page write and a microphone buffer that reach past it are cut there,
// and the source's audio not yet aired stays.
TEST_F(NativeProgramAudioTest, EveryWriterStopsWhereTheRingsRoomEnds) {
    struct Case {
        const char *name;
        uint32_t source;
        bool microphone;
    };
    const Case cases[] = {
        {"callers' page write", 2, false},
        {"computer audio write", 1, false},
        {"microphone buffer", 0, true},
    };
    const std::vector<float> samples(480, 0.25f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        audio.setDelay(30, 0);
        ASSERT_FALSE(start(c.microphone ? std::optional(QStringLiteral("USB Microphone"))
                                        : std::nullopt)
                         .error);
        const double now = clock.clock.now();
        const std::vector<float> unaired(480, 0.5f);
        VRNMediaTimelineWrite(audio.timeline(), c.source, std::llround((now - 30) * 48000),
                              unaired.data(), 480);
        // 240 frames before the room ends, 240 past it.
        const double at = now + 2 - 0.005;
        if (c.microphone)
            system->deliverMicrophone(samples.data(), 480, at);
        else
            audio.write(c.source, bytes(samples), at);
        EXPECT_EQ(read(c.source, at, 240), std::vector<float>(240, 0.25f));
        EXPECT_TRUE(silent(read(c.source, now + 2, 240)));
        EXPECT_EQ(read(c.source, now - 30, 480), unaired);
    }
}

TEST_F(NativeProgramAudioTest, TapTakesTheFirstChannelOfInterleavedInput) {
    system->setCaptureFormat({48000, 2});
    ASSERT_FALSE(start(QStringLiteral("USB Microphone")).error);
    std::vector<float> stereo(960);
    for (size_t i = 0; i < 480; ++i) {
        stereo[2 * i] = 0.5f;
        stereo[2 * i + 1] = -0.5f;
    }
    const double t0 = clock.clock.now();
    system->deliverMicrophone(stereo.data(), 480, t0);
    // The last 16 wait for the next buffer (the resampler's look-ahead).
    EXPECT_EQ(read(0, t0, 464), std::vector<float>(464, 0.5f));
}

TEST_F(NativeProgramAudioTest, OutputBuffersAreTimedByAnchorThenByTheOutputClock) {
    const double now = clock.clock.now();
    audio.setDelay(1, 0); // the last render position is the read position, one second back
    const auto heard = [](double seconds) {
        return static_cast<uint64_t>(std::llround(seconds * 48000)) - 48000;
    };
    ASSERT_FALSE(start(std::nullopt).error);
    EXPECT_DOUBLE_EQ(system->outputStartHostTime(), now + 0.1);
    EXPECT_EQ(system->outputBufferCount(), 4u);
    EXPECT_EQ(system->outputBufferBytes(), 3840u);
    // Four priming buffers from the anchor on, 10 ms apart; the read runs the interpolator's
    // lookahead ahead, which the first buffer reads in a second render.
    EXPECT_EQ(VRNMediaTimelineRenderCount(audio.timeline()), 5u);
    EXPECT_EQ(VRNMediaTimelineLastRender(audio.timeline()),
              heard(now + 0.1) + 3 * 480 + DriftResampler::halfTaps);

    // A ramp of page audio tells which capture position each output frame plays.
    const double rampStart = now - 0.95;
    const std::vector<float> samples = ramp(48000, 0.1f);
    audio.write(2, bytes(samples), rampStart);
    const auto plays = [&](const std::vector<float> &out, uint64_t position) {
        const uint64_t index = position - static_cast<uint64_t>(std::llround(rampStart * 48000));
        return out[0] == samples[index] && out[958] == samples[index + 479];
    };

    // Then from the clock: 1,920 frames were queued, the clock's frame 1,000 plays at now + 0.2.
    std::vector<float> out(960);
    const OutputTimestamp timestamp{1000, now + 0.2};
    ASSERT_TRUE(system->renderOutput(out.data(), 480, &timestamp));
    EXPECT_TRUE(plays(out, heard(now + 0.2) + 920));
    // Without a usable clock the anchor carries on.
    ASSERT_TRUE(system->renderOutput(out.data(), 480, nullptr));
    EXPECT_TRUE(plays(out, heard(now + 0.1) + 2400));
}

TEST_F(NativeProgramAudioTest, PageAudioPlaysOneDelayLater) {
    ASSERT_FALSE(start(std::nullopt).error);
    const double time = clock.clock.now() - 1;
    audio.setDelay(1, 0);
    const std::vector<float> samples(480, 0.25f);
    audio.write(2, bytes(samples), time);

    std::vector<float> out(960);
    // The clock says the next buffer (frame 1,920) is heard at time + 1.
    const OutputTimestamp timestamp{1920, time + 1};
    ASSERT_TRUE(system->renderOutput(out.data(), 480, &timestamp));
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[959], 0.25f);
    ASSERT_TRUE(system->renderOutput(out.data(), 480, &timestamp));
    EXPECT_TRUE(silent(out));
}

TEST_F(NativeProgramAudioTest, DelayAndCountdownSecondsBecomeFrames) {
    // A 2 s delay starting at 10 s: a write at 20 s plays at 22 s, not at 21 s.
    audio.setDelay(2, 10);
    clock.clock.set(20);
    const std::vector<float> samples(480, 0.25f);
    audio.write(2, bytes(samples), 20);
    std::vector<float> out(960);
    VRNMediaTimelineRenderOutput(audio.timeline(), 21 * 48000, out.data(), 480);
    EXPECT_TRUE(silent(out));
    VRNMediaTimelineRenderOutput(audio.timeline(), 22 * 48000, out.data(), 480);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    // Values out of range never wrap around into huge delays.
    audio.setDelay(-1, -5);
    audio.setCountdown(-3, std::nan(""));
    audio.scheduleDelay(INFINITY, -1);
}

TEST_F(NativeProgramAudioTest, TimesTakeTheNearestFrameWhileDelaysAndCountdownsAreTruncated) {
    constexpr int64_t now = 48000ll * 1000; // the fake clock's now, in frames
    constexpr int64_t silent = std::numeric_limits<int64_t>::min();
    const auto seconds = [](double frames) { return frames / 48000; };
    VRNMediaTimeline *timeline = audio.timeline();
    // Source 2 carries 0.1 .. 0.5 at frames now - 2 .. now + 2: a value names its frame.
    const auto frameOf = [&](float value) -> int64_t {
        return value == 0 ? silent : std::llround(value * 10) - 3;
    };
    // The source frames that output frames now + 1 s - 2 .. now + 1 s + 2 play.
    const auto played = [&] {
        float out[10];
        VRNMediaTimelineRenderOutput(timeline, now + 48000 - 2, out, 5);
        std::vector<int64_t> frames;
        for (int i = 0; i < 5; ++i)
            frames.push_back(frameOf(out[2 * i]));
        return frames;
    };
    const auto playedAtOneSecond = [&] { return played()[2]; };
    const auto firstSilentOutput = [&] {
        const std::vector<int64_t> frames = played();
        return static_cast<int64_t>(std::find(frames.begin(), frames.end(), silent) -
                                    frames.begin()) -
               2;
    };
    const auto silentOutputs = [&] {
        const std::vector<int64_t> frames = played();
        return static_cast<int64_t>(std::count(frames.begin(), frames.end(), silent));
    };
    const auto pageWriteAt = [&](double frame) {
        const float sample = 0.7f;
        audio.write(1, QByteArrayView(reinterpret_cast<const char *>(&sample), 4), seconds(frame));
        for (int64_t offset = -1; offset <= 1; ++offset) {
            if (read(1, seconds(static_cast<double>(now + offset)), 1)[0] == sample)
                return offset;
        }
        return silent;
    };
    const auto recognitionAt = [&](double frame) {
        return frameOf(audio.recognitionSamples(2, seconds(frame), 0.01).value(0));
    };

    struct Case {
        const char *name;
        std::function<int64_t()> measure;
        int64_t expected;
    };
    const Case cases[] = {
        {"page write 0.4 frame late", [&] { return pageWriteAt(now + 0.4); }, 0},
        {"page write 0.6 frame late", [&] { return pageWriteAt(now + 0.6); }, 1},
        {"recognition start 0.4 frame late", [&] { return recognitionAt(now + 0.4); }, 0},
        {"recognition start 0.6 frame late", [&] { return recognitionAt(now + 0.6); }, 1},
        {"delay 0.9 frame over 1 s",
         [&] {
             audio.setDelay(seconds(48000.9), 0);
             return playedAtOneSecond();
         },
         0},
        {"delay start 0.9 frame late",
         [&] {
             audio.setDelay(1, seconds(now + 0.9));
             return playedAtOneSecond();
         },
         0},
        {"boundary 0.4 frame late",
         [&] {
             audio.setDelay(2, 0);
             audio.scheduleDelay(1, seconds(now + 48000 + 0.4));
             return playedAtOneSecond();
         },
         0},
        {"boundary 0.6 frame late",
         [&] {
             audio.setDelay(2, 0);
             audio.scheduleDelay(1, seconds(now + 48000 + 0.6));
             return playedAtOneSecond();
         },
         silent},
        {"new delay 0.9 frame over 1 s",
         [&] {
             audio.setDelay(2, 0);
             audio.scheduleDelay(seconds(48000.9), seconds(now + 48000));
             return playedAtOneSecond();
         },
         0},
        // The countdown opens with a quarter second of silence.
        {"countdown start 0.9 frame late",
         [&] {
             audio.setCountdown(seconds(now + 48000 + 0.9), 1);
             return firstSilentOutput();
         },
         0},
        {"countdown of 1.9 frames",
         [&] {
             audio.setCountdown(seconds(now + 48000), seconds(1.9));
             return silentOutputs();
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VRNMediaTimelineClear(timeline);
        audio.setDelay(1, 0);
        audio.setCountdown(0, 0);
        const float markers[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
        VRNMediaTimelineWrite(timeline, 2, now - 2, markers, 5);
        EXPECT_EQ(c.measure(), c.expected);
    }
}

TEST_F(NativeProgramAudioTest, DiagnosticLine) {
    clock.clock.set(1000.5);
    EXPECT_EQ(audio.diagnostic(), QStringLiteral("now=1000.5 mic=0 system=0 read=0 micRMS=0 "
                                                 "sysRMS=0 matches=0 renders=0 level=0"));
    const std::vector<float> samples(4800, 0.5f);
    audio.write(0, bytes(samples), 1000.25);
    const QString line = audio.diagnostic();
    EXPECT_TRUE(line.contains(QStringLiteral(" mic=1000.35 "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral(" micRMS=0.5 "))) << line.toStdString();

    // System audio and one rendered buffer, one second behind the output position.
    audio.write(1, bytes(std::vector<float>(480, 0.25f)), 1000.125);
    audio.setDelay(1, 0);
    std::vector<float> out(960);
    VRNMediaTimelineRenderOutput(audio.timeline(), 48000ull * 1001 + 24000, out.data(), 480);
    const QString rendered = audio.diagnostic();
    const QRegularExpression format(
        QStringLiteral("^now=1000\\.5 mic=1000\\.35 system=1000\\.135 read=1000\\.5 micRMS=0\\.5 "
                       "sysRMS=0\\.25 matches=\\d+ renders=1 level=[0-9.e-]+$"));
    EXPECT_TRUE(format.match(rendered).hasMatch()) << rendered.toStdString();
}

} // namespace
