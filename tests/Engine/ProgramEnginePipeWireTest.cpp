// The program engine on a real PipeWire (run inside scripts/media-stack): callers' audio
// goes on air through "Varnow Audio Mix" after the delay, the dump button silences what
// was not yet aired, and the alert sound plays on the default output.
#include "Models/ProgramMediaEngine.h"
#include "PipeWireTestSupport.h"
#include "Platform/Audio/AlertSoundPipeWire.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/NativeProgramAudio.h"
#include "Services/VirtualAudioInstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <numbers>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

namespace {

using media_test::pause;
using Recorder = media_test::PipeWireRecorder;

QByteArray tone(double frequency, int firstSample, int count) {
    QByteArray bytes(count * int(sizeof(float)), Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(bytes.data());
    for (int i = 0; i < count; ++i)
        samples[i] =
            0.5f * float(std::sin(2 * std::numbers::pi * frequency * (firstSample + i) / 48000.0));
    return bytes;
}

using ProgramEnginePipeWireTest = media_test::VirtualDeviceTest;

} // namespace

TEST_F(ProgramEnginePipeWireTest, CallersGoOnAirAfterTheDelayExceptWhatWasDumped) {
    auto defaults = UserDefaults::inMemory();
    defaults->setNumber("program.delaySeconds", 3);
    defaults->setBoolean("program.beep", false);
    ProgramMediaEngine engine(*defaults, std::make_shared<PipeWireAudioSystem>(), nullptr);

    QCoro::waitFor(engine.startAudio(std::nullopt, false));
    ASSERT_TRUE(engine.audioRunning());
    ASSERT_FALSE(engine.error()) << engine.error()->toStdString();
    Recorder recorder(NativeProgramAudio::virtualDeviceId);
    pause(0.5);

    // One second of a caller at 1 kHz, written as the host-line page does, 10 ms a time.
    const double t0 = HostClock::now();
    for (int block = 0; block < 100; ++block)
        engine.audio().write(2, tone(1000, block * 480, 480), t0 + block * 0.01);
    pause(0.5);
    engine.dump(false, 2); // reaches back past t0: the first half second never airs
    ASSERT_TRUE(engine.lastDump());
    EXPECT_LE(engine.lastDump()->lower, t0);
    EXPECT_EQ(engine.dumpRegions().size(), 1);
    EXPECT_EQ(engine.censorNames({t0, t0 + 1}, true), QStringList{"Callers"});

    pause(0.2);
    EXPECT_GT(engine.inputWaveform().size(), 10);
    const double dumpedAt = engine.lastDump()->upper;
    pause(dumpedAt + 3.25 - HostClock::now());
    EXPECT_GT(engine.level(), 0.2) << "the meter hears the tone on air";
    // Judged on what the recorder got, by its own times: on a busy machine it is handed its
    // buffers late and misses some, which say nothing of what aired.
    for (int waited = 0; recorder.recordedUntil() < t0 + 4.3 && waited < 600; ++waited)
        pause(0.05);
    const auto heard = [&](double start, double seconds) {
        const std::vector<float> got = recorder.samples(start, seconds);
        if (double(got.size()) < seconds * 48000 * 0.2)
            return -1.0;
        double sum = 0;
        for (const float sample : got)
            sum += double(sample) * sample;
        return std::sqrt(sum / double(got.size()));
    };
    const double dumpedRms = heard(t0 + 3.05, dumpedAt - t0 - 0.1);
    EXPECT_GE(dumpedRms, 0) << "recorded";
    EXPECT_LT(dumpedRms, 0.01) << "dumped";
    EXPECT_GT(heard(dumpedAt + 3.05, t0 + 0.95 - dumpedAt - 0.1), 0.2) << "aired";

    QCoro::waitFor(engine.stopAudio());
    EXPECT_FALSE(engine.audioRunning());
    EXPECT_TRUE(engine.dumpRegions().isEmpty());
    EXPECT_EQ(engine.level(), 0);
    EXPECT_EQ(engine.audio().state(), NativeProgramAudio::State::stopped);
}

TEST_F(ProgramEnginePipeWireTest, AlertPlaysAsAShortStreamOnTheDefaultOutput) {
    AlertSoundPipeWire alert;
    alert.play();
    pause(0.1);
    EXPECT_TRUE(PipeWireAudioSystem::nodeExists(QStringLiteral("hostvrn-alert")));
    pause(double(alert.samples().size()) / 48000 + 0.6);
    EXPECT_FALSE(PipeWireAudioSystem::nodeExists(QStringLiteral("hostvrn-alert")))
        << "let go once heard";
    alert.play(); // again after release
    pause(0.1);
    EXPECT_TRUE(PipeWireAudioSystem::nodeExists(QStringLiteral("hostvrn-alert")));
}
