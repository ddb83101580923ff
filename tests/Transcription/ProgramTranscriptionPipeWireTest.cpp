// The profanity filter on a real PipeWire (run inside scripts/media-stack): a caller's listed
// word, found by the recognition worker in the undelayed audio, comes out of
// "Varnow Audio Mix" as the 1 kHz tone when the delay lets it air.
#include "Models/ProgramEngineAssembly.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "PipeWireTestSupport.h"
#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Speech/SpeechEngine.h"
#include "Services/NativeProgramAudio.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace {

constexpr double wordLevel = 0.5;

// Hears a loud stretch followed by quiet as one listed word (the caller's scripted speech).
class LoudWordSession : public SpeechRecognizerSession {
public:
    std::unique_ptr<SpeechDecoderState> makeDecoderState() override {
        return std::make_unique<SpeechDecoderState>();
    }
    SpeechTranscript transcribe(std::span<const float> samples, SpeechDecoderState &) override {
        std::optional<size_t> first;
        size_t last = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            if (std::fabs(samples[i]) > wordLevel / 2) {
                first = first.value_or(i);
                last = i;
            }
        }
        // Only once the word has ended inside the window.
        if (!first || last + 4800 > samples.size())
            return {};
        return {QStringLiteral("shit"),
                {SpeechWord{QStringLiteral("shit"), double(*first) / 48000, double(last) / 48000}}};
    }
};

class LoudWordEngine : public SpeechEngine {
public:
    QCoro::Task<std::shared_ptr<SpeechModel>> loadModel(std::stop_token) override {
        co_return std::make_shared<SpeechModel>();
    }
    std::unique_ptr<SpeechRecognizerSession>
    createRecognizer(std::shared_ptr<SpeechModel>) override {
        return std::make_unique<LoudWordSession>();
    }
};

QByteArray sine(double frequency, double level, int firstSample, int count) {
    QByteArray bytes(count * int(sizeof(float)), Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(bytes.data());
    for (int i = 0; i < count; ++i)
        samples[i] =
            float(level * std::sin(2 * std::numbers::pi * frequency * (firstSample + i) / 48000.0));
    return bytes;
}

// Strength of one frequency in a recording (Goertzel), as an amplitude.
double amplitudeAt(const std::vector<float> &samples, double frequency) {
    if (samples.empty())
        return 0;
    const double w = 2 * std::numbers::pi * frequency / 48000;
    double s1 = 0, s2 = 0;
    for (const float x : samples) {
        const double s = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(power) / double(samples.size());
}

using ProgramTranscriptionPipeWireTest = media_test::VirtualDeviceTest;

} // namespace

TEST_F(ProgramTranscriptionPipeWireTest, AListedWordAirsAsTheTone) {
    auto defaults = UserDefaults::inMemory();
    defaults->setNumber("program.delaySeconds", 3);
    defaults->setBoolean(ProgramTranscription::filterProfanityKey, true);
    defaults->setString(ProgramTranscription::clipModeKey, "Entire words");
    auto engine = makeProgramEngine(*defaults, std::make_shared<PipeWireAudioSystem>(), nullptr,
                                    std::make_shared<LoudWordEngine>());
    auto &transcription = *static_cast<ProgramTranscription *>(engine->transcription());

    QCoro::waitFor(engine->startAudio(std::nullopt, false));
    ASSERT_TRUE(engine->audioRunning());
    ASSERT_FALSE(engine->error()) << engine->error()->toStdString();
    media_test::PipeWireRecorder recorder(NativeProgramAudio::virtualDeviceId);
    // The worker's first window needs a second of program audio: the device has played it.
    const double started = HostClock::now();
    ASSERT_TRUE(media_test::waitUntil([&] { return recorder.recordedUntil() > started + 1.3; }))
        << recorder.describe();

    // Two seconds of a quiet caller at 300 Hz, loud from 0.5 s to 0.9 s, as a page writes it.
    const double t0 = HostClock::now();
    for (int block = 0; block < 200; ++block) {
        const bool loud = block >= 50 && block < 90;
        engine->audio().write(2, sine(300, loud ? wordLevel : 0.05, block * 480, 480),
                              t0 + block * 0.01);
    }
    // Until the device has played past the word's time, one delay later.
    ASSERT_TRUE(media_test::waitUntil([&] {
        return transcription.bleepedWords() >= 1 && recorder.recordedUntil() > t0 + 4.1;
    })) << transcription.status().toStdString()
        << " " << recorder.describe();

    EXPECT_EQ(transcription.bleepedWords(), 1) << transcription.status().toStdString();
    EXPECT_EQ(transcription.lateWords(), 0);
    EXPECT_EQ(engine->censorNames({t0 + 0.5, t0 + 0.9}, true), QStringList{"Callers"});
    EXPECT_EQ(transcription.liveText(2, HostClock::now()), "****");

    // The word (with 0.12 s before and 0.18 s after) airs 3 s later as the tone (0.126; the
    // mono recording of the stereo device takes it down by about 3 dB). Judged on the
    // recording's own timeline, where every sample stays at its time: whole cycles of exact
    // silence are buffers the recorder missed or cycles the device lost on a busy machine
    // (nothing was played there), so a sound's strength is that of the rest.
    struct Heard {
        std::size_t heard = 0; // samples outside those cycles
        double tone = 0;
        double caller = 0;
    };
    const auto heard = [&](double start, double seconds) {
        const auto timeline = recorder.timeline(start, seconds);
        std::size_t lost = 0;
        for (const auto &[first, end] : media_test::silentRuns(timeline, 256))
            lost += end - first;
        const std::size_t rest = timeline.size() - lost;
        const double scale = rest ? double(timeline.size()) / double(rest) : 0;
        return Heard{rest, amplitudeAt(timeline, 1000) * scale, amplitudeAt(timeline, 300) * scale};
    };
    const Heard bleeped = heard(t0 + 3.45, 0.55);
    ASSERT_GT(bleeped.heard, 0.1 * 48000) << recorder.describe();
    EXPECT_GT(bleeped.tone, 0.07) << "the tone";
    EXPECT_LT(bleeped.caller, 0.02) << "not the caller";
    const Heard before = heard(t0 + 3.05, 0.25);
    ASSERT_GT(before.heard, 0.05 * 48000) << recorder.describe();
    EXPECT_LT(before.tone, 0.01);
    EXPECT_GT(before.caller, 0.025) << "the quiet caller airs";

    QCoro::waitFor(engine->stopAudio());
    EXPECT_EQ(transcription.status(), "Stopped");
}
