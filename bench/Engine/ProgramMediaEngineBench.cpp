// The engine's main-thread work that runs all the time during a show: the 50 ms meter
// pass with a full waveform history at the longest delay, and the censor queries each
// played-out video frame makes with the delay buffer full of records. Each runs beside a
// plain walk over the same number of records, measured in the same run. And the program
// output's real-time callback, 10 ms of program at a time from a device whose clock runs
// 0.2 % slow, beside the plain timeline render of the same buffer: its worst case too; and
// the microphone's real-time callback, a 10 ms capture buffer from a clock 0.2 % slow.
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/NativeProgramAudio.h"

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace {

constexpr double T = 1000.0;

struct RunningEngine {
    ScopedFakeHostClock clock{T};
    FakeMainThreadTimers timers{clock.clock};
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::unique_ptr<ProgramMediaEngine> engine;

    RunningEngine() {
        defaults->setNumber("program.delaySeconds", 30);
        engine = std::make_unique<ProgramMediaEngine>(
            *defaults, std::make_shared<InMemoryAudioSystem>(), nullptr, timers);
        QCoro::waitFor(engine->startAudio(std::nullopt, true));
        timers.advanceTo(T + 40); // a full history: 30.5 s of ticks
    }
    ~RunningEngine() { QCoro::waitFor(engine->stopAudio()); }
};

void meterPass(benchmark::State &state) {
    RunningEngine running;
    for (auto _ : state)
        running.timers.advanceTo(running.timers.nextDue());
    state.counters["history"] = double(running.engine->inputWaveform().size());
}
BENCHMARK(meterPass);

void meterBaseline(benchmark::State &state) {
    std::vector<InputLevelSample> history(611);
    for (auto _ : state) {
        double sum = 0;
        for (const auto &sample : history)
            sum += sample.time;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(meterBaseline);

void frameQueries(benchmark::State &state) {
    RunningEngine running;
    ProgramMediaEngine &engine = *running.engine;
    // A bleep every 0.1 s across the whole buffer, callers and host, all pixelated.
    for (int i = 0; i < 310; ++i) {
        const double from = T + 9 + i * 0.1;
        engine.recordCensor(i % 2 == 0 ? 2 : 0, from, from + 0.05, true);
    }
    double t = T + 9;
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.censorsVideo(t));
        benchmark::DoNotOptimize(engine.censorsHostVideo(t));
        benchmark::DoNotOptimize(engine.censoredParticipants(t));
        t = t > T + 40 ? T + 9 : t + 1.0 / 30;
    }
    state.counters["records"] = double(engine.censorAttributions().size());
}
BENCHMARK(frameQueries);

void frameBaseline(benchmark::State &state) {
    std::vector<CaptureTimeRange> ranges(310);
    for (int i = 0; i < 310; ++i)
        ranges[i] = {T + 9 + i * 0.1, T + 9.05 + i * 0.1};
    double t = T + 9;
    for (auto _ : state) {
        bool any = false;
        for (const auto &range : ranges)
            any = any || range.contains(t);
        benchmark::DoNotOptimize(any);
        t = t > T + 40 ? T + 9 : t + 1.0 / 30;
    }
}
BENCHMARK(frameBaseline);

// A running program output with the host, computer audio and nine callers speaking; the
// fake host clock moves with the device's 10 ms buffers and the sources are written ahead.
struct PlayingOutput {
    static constexpr uint32_t frames = 480;
    static constexpr int speakers = 11;

    ScopedFakeHostClock clock{T};
    std::shared_ptr<InMemoryAudioSystem> system = std::make_shared<InMemoryAudioSystem>();
    NativeProgramAudio audio{system};
    double framesPerSecond;
    std::vector<float> speech = std::vector<float>(frames);
    std::vector<float> out = std::vector<float>(frames * 2);
    double written = T - 2;
    std::optional<CaptureFormat> microphone;
    uint32_t microphoneFrames = 0;
    std::vector<float> microphoneSpeech;
    double microphoneStamp = 0;

    // With a microphone format, the host speaks through the microphone (source 0) instead.
    explicit PlayingOutput(double rate, std::optional<CaptureFormat> microphone = std::nullopt)
        : framesPerSecond(rate), microphone(microphone) {
        system->setDevices({{QStringLiteral("com.varnow.host.virtual-device.v1"),
                             QStringLiteral("Varnow Audio Mix"), 1, 1},
                            {QStringLiteral("alsa_input.usb"), QStringLiteral("USB Microphone"),
                             1, 0}});
        audio.setDelay(1, 0);
        for (uint32_t source = 3; source < speakers; ++source)
            VRNMediaTimelineRegisterSource(audio.timeline(), source);
        for (uint32_t i = 0; i < frames; ++i)
            speech[i] = float(0.2 * std::sin(i * 0.0576));
        if (microphone) {
            system->setCaptureFormat(*microphone);
            microphoneFrames = uint32_t(microphone->sampleRate / 100);
            microphoneSpeech.resize(size_t(microphoneFrames) * microphone->channels);
            for (size_t i = 0; i < microphoneSpeech.size(); ++i)
                microphoneSpeech[i] = float(0.2 * std::sin(double(i) * 0.0576));
            microphoneStamp = T;
        }
        QCoro::waitFor(audio.start(microphone ? std::optional(QStringLiteral("USB Microphone"))
                                              : std::nullopt,
                                   false));
        system->setOutputClock(system->outputStartHostTime(), framesPerSecond);
        writeUntil(T);
        // A second of play first: the rings' pages are touched and the clock is followed.
        for (int i = 0; i < 100; ++i)
            buffer([this] { system->playOutput(out.data(), frames); });
    }
    ~PlayingOutput() { QCoro::waitFor(audio.stop()); }

    void writeUntil(double hostTime) {
        const QByteArrayView bytes(reinterpret_cast<const char *>(speech.data()),
                                   qsizetype(frames * sizeof(float)));
        for (; written < hostTime; written += frames / 48000.0) {
            for (uint32_t source = microphone ? 1 : 0; source < speakers; ++source)
                audio.write(source, bytes, written);
        }
    }
    // The microphone's next 10 ms buffer; its clock runs 0.2 % slow.
    void deliverMicrophone() {
        system->deliverMicrophone(microphoneSpeech.data(), microphoneFrames, microphoneStamp);
        microphoneStamp += microphoneFrames / (microphone->sampleRate * 0.998);
    }
    // One 10 ms buffer of the device, the clock and the sources moved on outside the timing.
    template <typename Timed> void buffer(Timed timed) {
        clock.clock.advance(frames / framesPerSecond);
        writeUntil(clock.clock.now());
        timed();
    }
};

// The worst buffer and the 99.9th percentile: on a shared machine the worst is mostly the
// scheduler's, the percentile the callback's own.
void reportWorst(benchmark::State &state, std::vector<std::chrono::nanoseconds> &times) {
    std::sort(times.begin(), times.end());
    const auto at = [&](double share) {
        return double(times[size_t(share * double(times.size() - 1))].count()) / 1000;
    };
    state.counters["p99.9_us"] = at(0.999);
    state.counters["worst_us"] = at(1);
    state.counters["worst_share_of_10ms"] = at(1) / 1e4;
}

// Times body once per 10 ms buffer of playing.
template <typename Body>
void timeBuffers(benchmark::State &state, PlayingOutput &playing, Body body) {
    std::vector<std::chrono::nanoseconds> times;
    for (auto _ : state) {
        state.PauseTiming();
        playing.buffer([&] {
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            body();
            times.push_back(std::chrono::steady_clock::now() - start);
        });
    }
    reportWorst(state, times);
}

void outputCallback(benchmark::State &state) {
    PlayingOutput playing(48000 * 0.998);
    timeBuffers(state, playing,
                [&] { playing.system->playOutput(playing.out.data(), PlayingOutput::frames); });
}
BENCHMARK(outputCallback)->Name("OutputCallback/10 ms/drifting 0.2 %/11 sources");

void outputCallbackBaseline(benchmark::State &state) {
    PlayingOutput playing(48000 * 0.998);
    uint64_t position = uint64_t(std::llround((T - 1) * 48000));
    timeBuffers(state, playing, [&] {
        VRNMediaTimelineRenderOutput(playing.audio.timeline(), position, playing.out.data(),
                                     PlayingOutput::frames);
        position += PlayingOutput::frames;
    });
}
BENCHMARK(outputCallbackBaseline)->Name("OutputCallbackBaseline/10 ms/plain render/11 sources");

// The microphone's real-time callback: one 10 ms capture buffer converted, followed onto
// the timeline from a clock 0.2 % slow, and written; beside the output's, as both run on
// the audio layer's real-time thread.
void microphoneCallback(benchmark::State &state, CaptureFormat format) {
    PlayingOutput playing(48000 * 0.998, format);
    timeBuffers(state, playing, [&] { playing.deliverMicrophone(); });
}
BENCHMARK_CAPTURE(microphoneCallback, mono48, CaptureFormat{48000, 1})
    ->Name("MicrophoneCallback/10 ms/drifting 0.2 %/48 kHz mono");
BENCHMARK_CAPTURE(microphoneCallback, stereo441, CaptureFormat{44100, 2})
    ->Name("MicrophoneCallback/10 ms/drifting 0.2 %/44.1 kHz stereo");

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
