// The recognition worker's own cost: one detection pass over three speaking participants'
// 3 s windows with a recognizer that answers at once (reading the timeline, the silence
// check, the round trip to the recognizer's thread, censor scheduling and the transcript
// merge), per second of audio. Where HOSTVRN_SPEECH_MODELS_DIR names an installed model, the
// real recognizer's real-time factor on 3 s and 12 s windows, and the pass period that
// follows from it: three detection windows and two caption windows one after another, then
// the 0.65 s pause. A long period lets listed words through late.
//
// largestFactor: in simulated time, the slowest recognizer (the largest real-time factor r,
// with 40 ms more for every call) for which every listed word of up to 1.5 s in a show at a
// 5 s delay is still bleeped before it airs, with 1, 2 or 3 sources read (the host and
// guests of a video call), captions off and on, and the mean pass period at that r. The
// show is as hard as a real one (SimulatedShow.h): pages deliver late in blocks and stall
// for up to 1 s; a word cut off at a window's edge is missed, or heard in part. With three
// sources it is also run without the stalls, to tell what limits it. Where a model is
// installed, the real recognizer's factor is printed beside those limits.
#include "Models/MainThreadTimers.h"
#include "Models/ProgramEngineAssembly.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Speech/FakeSpeechEngine.h"
#include "Platform/Speech/SherpaOnnxEngine.h"
#include "Platform/Speech/SpeechModelInstaller.h"
#include "Services/NativeProgramAudio.h"
#include "Services/ParakeetRecognizer.h"
#include "SimulatedShow.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <tuple>

namespace {

constexpr double T = 1000.0;
constexpr int sources = 3;
constexpr double windowSeconds = 3;

// Runs the event loop until done() holds.
template <typename Done> void pumpUntil(Done done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

QByteArray chunk(float level) {
    QByteArray bytes(48000 * int(sizeof(float)), Qt::Uninitialized);
    for (int i = 0; i < 48000; ++i) {
        const float value = i % 2 ? level : -level;
        std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    }
    return bytes;
}

void detectionPass(benchmark::State &state) {
    ScopedFakeHostClock clock{T};
    FakeMainThreadTimers timers{clock.clock};
    auto defaults = UserDefaults::inMemory();
    defaults->setBoolean(ProgramTranscription::filterProfanityKey, true);
    auto speech = std::make_shared<FakeSpeechEngine>();
    SpeechTranscript sentence;
    for (int i = 0; i < 8; ++i) {
        const QString text = i == 5 ? QStringLiteral("shit") : QStringLiteral("word%1").arg(i);
        sentence.text += text + QLatin1Char(' ');
        sentence.words.append(SpeechWord{text, 0.2 + i * 0.3, 0.45 + i * 0.3});
    }
    speech->script({sentence});
    auto engine = makeProgramEngine(*defaults, std::make_shared<InMemoryAudioSystem>(), nullptr,
                                    speech, timers);
    auto &transcription = *static_cast<ProgramTranscription *>(engine->transcription());
    QCoro::waitFor(engine->startAudio(std::nullopt, true));
    engine->setVideoCallOpen(true);
    clock.clock.set(T + 10);
    for (int s = 0; s < sources; ++s) {
        for (double at = T + 7; at < T + 10; at += 1)
            engine->videoParticipants().receive(QString::number(s), QStringLiteral("Guest"), false,
                                                chunk(0.1f + 0.1f * float(s)), at, engine->audio());
    }
    // The meter's timer and the worker's pause: the worker sleeps between passes.
    const auto asleep = [&] { return timers.pending() == 2; };
    for (auto _ : state) {
        transcription.update(*engine); // the model is loaded: a pass at once
        pumpUntil(asleep);
    }
    state.counters["audio s per pass"] = sources * windowSeconds;
    state.counters["cost per audio s"] =
        benchmark::Counter(sources * windowSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    QCoro::waitFor(engine->stopAudio());
}
BENCHMARK(detectionPass)->Unit(benchmark::kMicrosecond);

// Whether every listed word of a show of that many read sources stays off the air at r,
// with cut words missed and with them heard in part; the mean pass period of the last show
// run.
bool allBleeped(int readSources, bool captions, bool stalls, double r, double &period) {
    for (const unsigned seed : {1u, 2u}) {
        for (const bool fragments : {false, true}) {
            SimulatedShow show({.realTimeFactor = r,
                                .callCost = 0.04,
                                .captions = captions,
                                .delay = 5,
                                .segments = {{0, 30, readSources - 1}},
                                .filterOnAt = std::nullopt,
                                .seed = seed,
                                .dense = true,
                                .fragments = fragments,
                                .stallEvery = stalls ? 6.0 : 0.0});
            if (!show.run() || !show.aired().empty())
                return false;
            period = show.meanPeriod();
        }
    }
    return true;
}

// The largest r for each (read sources, captions, page stalls), as found.
std::map<std::tuple<int, bool, bool>, double> largestFactors;

void largestFactor(benchmark::State &state) {
    const int readSources = int(state.range(0));
    const bool captions = state.range(1) != 0;
    const bool stalls = state.range(2) != 0;
    double lower = 0;
    double upper = 0.8;
    double period = 0;
    for (auto _ : state) {
        for (int step = 0; step < 8; ++step) {
            const double middle = (lower + upper) / 2;
            double at = 0;
            if (allBleeped(readSources, captions, stalls, middle, at)) {
                lower = middle;
                period = at;
            } else {
                upper = middle;
            }
        }
    }
    largestFactors[{readSources, captions, stalls}] = lower;
    state.counters["largest r"] = lower;
    state.counters["pass period s"] = period;
    if (readSources == 3)
        state.counters["target r"] = captions ? 0.1 : 0.2;
}
BENCHMARK(largestFactor)
    ->ArgsProduct({{1, 2, 3}, {0, 1}, {1}})
    ->Args({3, 0, 0})
    ->Args({3, 1, 0})
    ->ArgNames({"sources", "captions", "stalls"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

QString installedModels() {
    const QString models = qEnvironmentVariable("HOSTVRN_SPEECH_MODELS_DIR");
    if (models.isEmpty() ||
        !SpeechModelInstaller(SpeechModelSource::parakeet(), models).isInstalled())
        return {};
    return models;
}

// The real recognizer's real-time factor on 3 s and on 12 s windows, as measured.
std::map<int, double> measuredFactors;

// Seconds the real recognizer takes per second of audio on windows of one length.
void realTimeFactor(benchmark::State &state) {
    const QString models = installedModels();
    ParakeetRecognizer recognizer(
        std::make_shared<SherpaOnnxEngine>(SpeechModelSource::parakeet(), models));
    QCoro::waitFor(recognizer.prepare());
    const double seconds = double(state.range(0));
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.05f);
    QList<float> samples(qsizetype(seconds * 48000));
    for (float &sample : samples)
        sample = noise(random);
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(recognizer.transcribe(samples, T, true)));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (state.iterations() > 0)
        measuredFactors[int(seconds)] = took.count() / double(state.iterations()) / seconds;
    state.counters["real-time factor"] = benchmark::Counter(
        seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (!installedModels().isEmpty()) {
        benchmark::RegisterBenchmark("realTimeFactor", realTimeFactor)
            ->Arg(3)
            ->Arg(12)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    } else {
        std::cout << "No installed speech model (set HOSTVRN_SPEECH_MODELS_DIR): the real "
                     "recognizer's real-time factor is not measured.\n";
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto &[key, r] : largestFactors) {
        const auto &[readSources, captions, stalls] = key;
        std::cout << "largest r with " << readSources << " source(s) read, captions "
                  << (captions ? "on" : "off") << (stalls ? "" : ", no page stalls") << ": " << r;
        if (readSources == 3 && stalls)
            std::cout << " (target " << (captions ? 0.1 : 0.2) << ")";
        std::cout << "\n";
    }
    if (measuredFactors.count(3) && measuredFactors.count(12)) {
        // Three detection windows and two caption windows, one after another, then the pause.
        const double period =
            sources * windowSeconds * measuredFactors[3] + 2 * 12 * measuredFactors[12] + 0.65;
        std::cout << "pass period with three speaking sources: " << period << " s\n";
        // Detection windows grow with the pass, so the 3 s factor is the one to go by.
        for (const bool captions : {false, true}) {
            const auto found = largestFactors.find({3, captions, true});
            if (found == largestFactors.end())
                continue;
            std::cout << "real recognizer r " << measuredFactors[3] << " against the largest r "
                      << found->second << " for three sources, captions "
                      << (captions ? "on" : "off") << ": margin "
                      << found->second / measuredFactors[3] << "x\n";
        }
    }
    return 0;
}
