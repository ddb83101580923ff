// The microphone tap converts every 10 ms capture buffer on the capture thread; this
// measures what one conversion costs as a fraction of the 10 ms of audio it carries
// (0.01 means 1 % of one core). The copy-only run is the baseline: the mono copy and the
// output allocation without resampling.
#include "MicrophonePCMConverter.h"
#include "ProgramDelay.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <iomanip>
#include <memory>
#include <numbers>
#include <vector>

namespace {

// Sizes each capture buffer and turns seconds per call into the fraction of real time.
constexpr double bufferSeconds = 0.01;

PCMBuffer captureBuffer(double rate, int channels) {
    // 44,100 × 0.01 gives 441 frames; 48,000 gives 480.
    const auto frames = static_cast<std::uint32_t>(std::lround(rate * bufferSeconds));
    PCMBuffer buffer({PCMCommonFormat::float32, rate, channels, true}, frames);
    buffer.setFrameLength(frames);
    float *samples = buffer.floatChannelData(0);
    // Writes frames × channels consecutive floats through channel 0's pointer, 882 at 44.1 kHz
    // stereo; the phase follows i, so adjacent samples continue one sine.
    for (std::uint32_t i = 0; i < frames * std::uint32_t(channels); ++i) {
        samples[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 440 * i / rate));
    }
    return buffer;
}

// Adds to each result the seconds of work per second of audio.
class RealTimeFractionReporter : public benchmark::ConsoleReporter {
public:
    RealTimeFractionReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        // The normal table prints first, then one fraction line per run.
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Skipped runs, such as convert without a converter, get no fraction line.
            if (run.iterations == 0 || run.error_occurred) {
                continue;
            }
            // Per-call seconds divided by 0.01: 50 µs per call gives 0.005, half a percent of one
            // core.
            const double seconds = run.real_accumulated_time / double(run.iterations);
            GetOutputStream() << "    " << run.benchmark_name() << ": " << std::fixed
                              << std::setprecision(5) << seconds / bufferSeconds
                              << " of real time\n"
                              << std::defaultfloat;
        }
    }
};

void convert(benchmark::State &state, double rate) {
    const PCMBuffer input = captureBuffer(rate, 2);
    // Converts to ProgramDelay::sampleRate; when creation fails the run is skipped instead of
    // timed.
    auto converter = MicrophonePCMConverter::create(input.format(), ProgramDelay::sampleRate);
    if (!converter) {
        state.SkipWithError("no converter");
        return;
    }
    for (auto _ : state) {
        auto output = converter->convert(input);
        benchmark::DoNotOptimize(output);
    }
}

void BM_Convert44kStereo10ms(benchmark::State &state) {
    convert(state, 44'100);
}
BENCHMARK(BM_Convert44kStereo10ms);

void BM_Convert48kStereo10ms(benchmark::State &state) {
    convert(state, 48'000);
}
BENCHMARK(BM_Convert48kStereo10ms);

// Takes every second input sample (channel 0 of the stereo pair) into a new mono buffer each
// iteration.
void BM_CopyOnly44kStereo10ms(benchmark::State &state) {
    const PCMBuffer input = captureBuffer(44'100, 2);
    for (auto _ : state) {
        PCMBuffer mono({PCMCommonFormat::float32, 44'100, 1, false}, input.frameLength());
        mono.setFrameLength(input.frameLength());
        const float *in = input.floatChannelData(0);
        float *out = mono.floatChannelData(0);
        for (std::uint32_t i = 0; i < input.frameLength(); ++i) {
            out[i] = in[i * 2];
        }
        // Allocated at the program rate with 512 frames but never filled, matching the output
        // allocation in the copy-only baseline.
        PCMBuffer output({PCMCommonFormat::float32, ProgramDelay::sampleRate, 1, false}, 512);
        benchmark::DoNotOptimize(mono);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_CopyOnly44kStereo10ms);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Unrecognized arguments end the run with status 1 before any benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RealTimeFractionReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
