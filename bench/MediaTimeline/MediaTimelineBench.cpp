// The timeline's audio paths beside a plain copy of the bytes each call must touch,
// measured in the same run; the ratios and the memory per source print at the end.
#include "MediaTimelineRecord.h"
#include "ProgramDelay.h"
#include "VRNMediaTimeline.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using vrn::timeline::MarkWord;
using vrn::timeline::TimelineSlot;

constexpr uint32_t kRate = static_cast<uint32_t>(ProgramDelay::sampleRate);
constexpr uint32_t kCapacity = ProgramDelay::audioCapacityFrames; // the application's rings
constexpr uint32_t kFrames = 480;                                 // one 10 ms output buffer
constexpr uint32_t kDelay = static_cast<uint32_t>(ProgramDelay::seconds * kRate);
// Calls walk through 4 s of positions, as a running program does.
constexpr uint64_t kSpan = 4 * kRate;
constexpr uint64_t kBase = 10 * uint64_t{kCapacity};

struct Fixture {
    explicit Fixture(uint32_t sources) : timeline(VRNMediaTimelineCreate(kCapacity)) {
        for (uint32_t source = 3; source < sources; ++source) {
            VRNMediaTimelineRegisterSource(timeline, source);
        }
        std::vector<float> samples(kSpan);
        for (uint64_t i = 0; i < kSpan; ++i) {
            samples[i] = static_cast<float>(i % 997) / 4096.0f;
        }
        for (uint32_t source = 0; source < sources; ++source) {
            VRNMediaTimelineWrite(timeline, source, kBase, samples.data(), kSpan);
        }
        VRNMediaTimelineSetDelay(timeline, kDelay, 0);
        // Some censoring in the middle, as during a show.
        VRNMediaTimelineDumpSource(timeline, 2, kBase + 48000, kBase + 52000,
                                   VRNMediaTimelineModeTone);
    }
    ~Fixture() { VRNMediaTimelineDestroy(timeline); }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    VRNMediaTimeline *timeline;
};

uint64_t nextOffset(uint64_t offset) {
    offset += kFrames;
    return offset + kFrames > kSpan ? 0 : offset;
}

void renderOutput(benchmark::State &state) {
    const auto sources = static_cast<uint32_t>(state.range(0));
    Fixture fixture(sources);
    std::vector<float> out(2 * kFrames);
    uint64_t offset = 0;
    for (auto _ : state) {
        VRNMediaTimelineRenderOutput(fixture.timeline, kBase + kDelay + offset, out.data(),
                                     kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        offset = nextOffset(offset);
    }
    if (VRNMediaTimelineMatches(fixture.timeline) == 0) {
        state.SkipWithError("the render found no samples");
    }
}

// The bytes a render reads (each active source's slots and marks, the global
// marks) copied plainly, and the output buffer written.
void renderBaseline(benchmark::State &state) {
    const auto sources = static_cast<uint32_t>(state.range(0));
    Fixture fixture(sources);
    const VRNMediaTimeline &t = *fixture.timeline;
    std::vector<char> scratch(
        (sources * (sizeof(TimelineSlot) + sizeof(MarkWord)) + sizeof(MarkWord)) * kFrames);
    std::vector<float> mono(2 * kFrames, 0.5f);
    std::vector<float> out(2 * kFrames);
    uint64_t offset = 0;
    for (auto _ : state) {
        const size_t index = (kBase + offset) % kCapacity;
        char *to = scratch.data();
        for (uint32_t source = 0; source < sources; ++source) {
            std::memcpy(to, t.rings[source].load(std::memory_order_relaxed) + index,
                        kFrames * sizeof(TimelineSlot));
            to += kFrames * sizeof(TimelineSlot);
            std::memcpy(to, t.sourceDumps[source].load(std::memory_order_relaxed) + index,
                        kFrames * sizeof(MarkWord));
            to += kFrames * sizeof(MarkWord);
        }
        std::memcpy(to, t.dumpMarks + index, kFrames * sizeof(MarkWord));
        std::memcpy(out.data(), mono.data(), out.size() * sizeof(float));
        benchmark::DoNotOptimize(scratch.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        offset = nextOffset(offset);
    }
}

void write(benchmark::State &state) {
    Fixture fixture(3);
    std::vector<float> samples(kFrames, 0.25f);
    uint64_t offset = 0;
    for (auto _ : state) {
        VRNMediaTimelineWrite(fixture.timeline, 0, kBase + offset, samples.data(), kFrames);
        benchmark::ClobberMemory();
        offset = nextOffset(offset);
    }
}

// The same 64-bit slot words (lap high, sample bits low) stored without atomics.
void writeBaseline(benchmark::State &state) {
    static_assert(sizeof(TimelineSlot) == sizeof(uint64_t));
    std::vector<uint64_t> ring(kCapacity, ~uint64_t{0});
    std::vector<float> samples(kFrames, 0.25f);
    uint64_t offset = 0;
    for (auto _ : state) {
        const uint64_t start = kBase + offset;
        const uint64_t lap = start / kCapacity;
        uint64_t *slots = ring.data() + start % kCapacity;
        for (uint32_t i = 0; i < kFrames; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i], sizeof bits);
            slots[i] = lap << 32 | bits;
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
        offset = nextOffset(offset);
    }
}

BENCHMARK(renderOutput)->Name("RenderOutput/480 frames/sources")->Arg(3)->Arg(11);
BENCHMARK(renderBaseline)->Name("RenderBaseline/480 frames/sources")->Arg(3)->Arg(11);
BENCHMARK(write)->Name("Write/480 samples");
BENCHMARK(writeBaseline)->Name("WriteBaseline/480 samples");

// Keeps each run's time per iteration for the ratios printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // With --benchmark_repetitions the median stands for the run.
        for (const Run &run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                nanoseconds[name] = run.GetAdjustedRealTime();
                medians.insert(name);
            } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
                nanoseconds[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatio(const char *what, const std::string &call, const std::string &baseline,
                    double target) const {
        const auto c = nanoseconds.find(call);
        const auto b = nanoseconds.find(baseline);
        if (c == nanoseconds.end() || b == nanoseconds.end() || b->second <= 0) {
            return;
        }
        const double ratio = c->second / b->second;
        std::printf("%-32s %9.0f ns vs baseline %9.0f ns: %5.2fx (target %.1fx) %s\n", what,
                    c->second, b->second, ratio, target, ratio <= target ? "met" : "MISSED");
    }

    std::map<std::string, double> nanoseconds;
    std::set<std::string> medians;
};

void printMemory() {
    const double megabyte = 1024.0 * 1024.0;
    const double perSource =
        static_cast<double>(kCapacity) * (sizeof(TimelineSlot) + sizeof(MarkWord));
    const double fixed =
        sizeof(VRNMediaTimeline) + static_cast<double>(kCapacity) * sizeof(MarkWord);
    std::printf("\nMemory at capacity %u frames (%u s):\n", kCapacity, kCapacity / kRate);
    std::printf("  per registered source: %.1f MiB (slot %zu B + mark %zu B per frame)\n",
                perSource / megabyte, sizeof(TimelineSlot), sizeof(MarkWord));
    std::printf("  record and global marks: %.1f MiB; after creation (sources 0-2): %.1f MiB\n",
                fixed / megabyte, (fixed + 3 * perSource) / megabyte);
    std::printf("  with all 64 sources: %.1f MiB\n", (fixed + 64 * perSource) / megabyte);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.printRatio("RenderOutput, 3 sources", "RenderOutput/480 frames/sources/3",
                        "RenderBaseline/480 frames/sources/3", 2.0);
    reporter.printRatio("RenderOutput, 11 sources", "RenderOutput/480 frames/sources/11",
                        "RenderBaseline/480 frames/sources/11", 2.0);
    reporter.printRatio("Write, 480 samples", "Write/480 samples", "WriteBaseline/480 samples",
                        1.5);
    printMemory();
    benchmark::Shutdown();
    return 0;
}
