// The engine's main-thread work that runs all the time during a show: the 50 ms meter
// pass with a full waveform history at the longest delay, and the censor queries each
// played-out video frame makes with the delay buffer full of records. Each runs beside a
// plain walk over the same number of records, measured in the same run.
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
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

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
