// An application starts playing while the program output and the computer-audio capture
// run on PipeWire. The capture judges each new stream on the PipeWire loop thread with the
// loop's lock held: the main thread's calls into the audio layer wait for that lock, and
// the same thread carries the microphone. Reported: the longest time the loop thread spent
// judging one stream while players come and go ("loop_pause_ms", the thread's own CPU
// time: what a main-thread call or the microphone could wait because of it; the aim is
// under 2 ms; "loop_wall_ms" adds whatever else the machine ran meanwhile), beside the full
// process-table scan such a judgement once cost ("full_scan_ms"), in the same run.
//
// Needs a running PipeWire with its pulse server and paplay: scripts/media-stack
// build/bench/Audio/ApplicationStreamBench

#include "Platform/Audio/PipeWireAudioSystem.h"
#include "Platform/Process/ProcessTable.h"
#include "RunTask.h"
#include "Services/SystemAudioCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <ctime>

namespace {

// Silence the output plays: the program output's work is not what is measured.
class Silence : public OutputRenderer {
public:
    void render(float *out, uint32_t frames, const OutputTimestamp *) noexcept override {
        std::fill(out, out + 2 * std::size_t(frames), 0.0f);
    }
};

int64_t threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void keepLongest(std::atomic<int64_t> &longest, int64_t ns) {
    int64_t seen = longest.load();
    while (ns > seen && !longest.compare_exchange_weak(seen, ns)) {
    }
}

// The PipeWire audio layer, with the time each stream's judgement takes on its thread kept.
class TimedFilters : public PipeWireAudioSystem {
public:
    // Wall time includes the machine's other load; the thread's CPU time is the judgement's
    // own work.
    std::atomic<int64_t> longestNs{0};
    std::atomic<int64_t> longestCpuNs{0};

    std::unique_ptr<ApplicationCapture>
    createApplicationCapture(ApplicationStreamFilter filter,
                             CapturedAudioCallback callback) override {
        return PipeWireAudioSystem::createApplicationCapture(
            [this, filter = std::move(filter)](const ApplicationStream &stream) {
                const auto start = std::chrono::steady_clock::now();
                const int64_t cpuStart = threadCpuNs();
                const StreamChoice choice = filter(stream);
                keepLongest(longestCpuNs, threadCpuNs() - cpuStart);
                keepLongest(longestNs, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
                return choice;
            },
            std::move(callback));
    }
};

void runEvents(int milliseconds) {
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct Running {
    std::shared_ptr<TimedFilters> audio = std::make_shared<TimedFilters>();
    Silence silence;
    std::unique_ptr<AudioPlayback> output;
    std::unique_ptr<SystemAudioCapture> capture;

    std::optional<QString> start() {
        output = audio->createPlayback(&silence);
        if (!output)
            return QStringLiteral("no playback");
        if (auto error = output->start())
            return error;
        capture = std::make_unique<SystemAudioCapture>(audio);
        runTask(capture->start(
            SystemAudioMode::all, {}, [](const QByteArray &, double) {},
            [](QString) -> QCoro::Task<void> { co_return; }));
        return std::nullopt;
    }
};

void applicationStreamAppears(benchmark::State &state) {
    Running running;
    if (auto error = running.start()) {
        state.SkipWithError(("needs a running PipeWire: " + error->toStdString()).c_str());
        return;
    }
    running.audio->longestNs = 0;
    running.audio->longestCpuNs = 0;
    for (auto _ : state) {
        qint64 pid = 0;
        // Silence without end from an application of its own.
        if (!QProcess::startDetached(QStringLiteral("paplay"),
                                     {QStringLiteral("--raw"), QStringLiteral("--rate=48000"),
                                      QStringLiteral("--channels=1"),
                                      QStringLiteral("--format=s16le"),
                                      QStringLiteral("/dev/zero")},
                                     {}, &pid)) {
            state.SkipWithError("paplay did not start");
            return;
        }
        runEvents(1000);
        ::kill(pid_t(pid), SIGTERM);
        runEvents(200);
    }
    runTask(running.capture->stop());
    running.output->stop();
    const int64_t scanStart = threadCpuNs();
    benchmark::DoNotOptimize(ProcessTable::system()->processes());
    state.counters["full_scan_ms"] = double(threadCpuNs() - scanStart) / 1e6;
    state.counters["loop_pause_ms"] = double(running.audio->longestCpuNs.load()) / 1e6;
    state.counters["loop_wall_ms"] = double(running.audio->longestNs.load()) / 1e6;
}
BENCHMARK(applicationStreamAppears)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
