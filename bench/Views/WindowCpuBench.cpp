// The application's own share of one core while a program runs and one of its windows is
// open: the process's CPU time over the wall time its event loop ran, for a few seconds of
// live program (host and callers talking, transcription on, the meters and lanes moving).
// Run under xvfb-run with QT_QPA_PLATFORM=xcb; software rendering, as on a desktop without
// a GPU. The share with no window open is the program's own work the windows add to.
#include "HostVRNApp.h"
#include "Models/ProgramEngineAssembly.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramTranscription.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Secrets/SecretStore.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Speech/FakeSpeechEngine.h"
#include "ProgramDelay.h"
#include "Services/NativeProgramAudio.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/WindowBehaviour.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace {

// HOSTVRN_BENCH_SECONDS sets how long each window is measured (5 s when unset).
double measuredSeconds() {
    const double seconds = qEnvironmentVariableIntValue("HOSTVRN_BENCH_SECONDS");
    return seconds > 0 ? seconds : 5;
}

double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::unique_ptr<ProgramMediaEngine> makeEngine(UserDefaults &defaults) {
    return makeProgramEngine(defaults, std::make_shared<InMemoryAudioSystem>(),
                             std::make_shared<AlertSoundInMemory>(),
                             std::make_shared<FakeSpeechEngine>());
}

// The application over a running program: the host and a caller talk every 20 ms, as the
// microphone and the host line's page write.
struct LiveApplication {
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    MemorySecretStore keyring;
    std::unique_ptr<HostVRNApp> app;
    QTimer talking;

    LiveApplication() {
        defaults->setBoolean(ConsoleDumpBar::expandedKey, true);
        app = std::make_unique<HostVRNApp>(
            HostVRNApp::Setup{.defaults = *defaults, .secrets = keyring, .makeEngine = &makeEngine});
        ProgramMediaEngine &engine = app->studio().program();
        engine.setDumpDelayEnabled(true);
        ProgramTranscription::of(engine)->setLiveTranscription(true);
        QCoro::waitFor(engine.startAudio(std::nullopt, true));
        // A show that has run for a while: the timeline's memory for the talking sources is
        // in use already, not touched for the first time while measured.
        const std::vector<float> quiet(ProgramDelay::audioCapacityFrames, 0.001f);
        const auto from = ProgramDelay::roundedFrames(HostClock::now()) -
                          ProgramDelay::audioCapacityFrames;
        for (uint32_t source : {0u, 2u})
            VRNMediaTimelineWrite(engine.audio().timeline(), source, from, quiet.data(),
                                  uint32_t(quiet.size()));
        QObject::connect(&talking, &QTimer::timeout, [&engine] { talk(engine); });
        talking.start(20);
        run(1); // the program settles: the first meter passes and lanes have levels
    }
    ~LiveApplication() {
        talking.stop();
        QCoro::waitFor(app->studio().program().stopAudio());
    }

    static void talk(ProgramMediaEngine &engine) {
        const double now = HostClock::now();
        const double phase = now * 1.7;
        const float host = float(0.05 + 0.25 * std::fabs(std::sin(phase)));
        const float caller = float(0.04 + 0.2 * std::fabs(std::cos(phase * 1.3)));
        const std::vector<float> hostSamples(960, host);
        const std::vector<float> callerSamples(960, caller);
        const auto first = ProgramDelay::roundedFrames(now);
        VRNMediaTimelineWrite(engine.audio().timeline(), 0, first, hostSamples.data(), 960);
        VRNMediaTimelineWrite(engine.audio().timeline(), 2, first, callerSamples.data(), 960);
    }

    static void run(double seconds) {
        QEventLoop loop;
        QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    }

    // The process's CPU seconds per wall second while the event loop runs.
    static double share(double seconds) {
        QElapsedTimer wall;
        const double cpuBefore = processSeconds();
        wall.start();
        run(seconds);
        return (processSeconds() - cpuBefore) / (double(wall.nsecsElapsed()) / 1e9);
    }
};

void report(benchmark::State &state, const std::function<QWidget *(LiveApplication &)> &open) {
    LiveApplication live;
    QWidget *window = open ? open(live) : nullptr;
    if (window)
        LiveApplication::run(1); // shown, laid out and painted once
    double share = 0;
    for (auto _ : state) {
        share = LiveApplication::share(measuredSeconds());
        state.SetIterationTime(measuredSeconds());
    }
    state.counters["share_of_core_pct"] = share * 100;
    if (window)
        window->close();
}

void noWindow(benchmark::State &state) {
    report(state, nullptr);
}
BENCHMARK(noWindow)->Name("Application/live program/no window")->Iterations(1)->UseManualTime();

void delaySettings(benchmark::State &state) {
    report(state, [](LiveApplication &live) {
        return live.app->windows().open(HostVRNApp::delaySettingsWindow);
    });
}
BENCHMARK(delaySettings)
    ->Name("Application/live program/Delay & Transcribe")
    ->Iterations(1)
    ->UseManualTime();

void delayPreview(benchmark::State &state) {
    report(state, [](LiveApplication &live) {
        return live.app->windows().open(HostVRNApp::delayPreviewWindow);
    });
}
BENCHMARK(delayPreview)
    ->Name("Application/live program/Dump Delay Preview")
    ->Iterations(1)
    ->UseManualTime();

// The console's native strip, expanded, as the main window shows it under the console page.
void consoleBar(benchmark::State &state) {
    std::unique_ptr<QWidget> console;
    report(state, [&console](LiveApplication &live) {
        console = std::make_unique<QWidget>();
        auto *column = new QVBoxLayout(console.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new ConsoleDumpBar(live.app->studio().program(), *live.defaults,
                                             {.configureFilter = [] {}}));
        column->addStretch(1);
        console->resize(1000, 320);
        console->show();
        return console.get();
    });
}
BENCHMARK(consoleBar)
    ->Name("Application/live program/console dump bar expanded")
    ->Iterations(1)
    ->UseManualTime();

} // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
