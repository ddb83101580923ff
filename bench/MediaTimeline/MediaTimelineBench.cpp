// The timeline's audio paths beside a plain copy of the bytes each call must touch,
// measured in the same run; the ratios and the memory per source print at the end.
//
// On air a render reads positions written a whole delay earlier, long out of cache: the
// cold pairs, which decide, evict every line a call reads before timing it, for the call
// and for its copy alike. The hot pairs (bytes read over and over) print for information.
//
// On a shared machine single runs vary by tens of percent; for ratios to go by, run with
// --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true (medians count).
#include "MediaTimelineRecord.h"
#include "ProgramDelay.h"
#include "VRNMediaTimeline.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// Cold calls walk through 20 s of positions, each read once per pass.
constexpr uint64_t kColdSpan = 20 * kRate;
static_assert(kColdSpan + kFrames <= kCapacity);

struct Fixture {
    explicit Fixture(uint32_t sources, uint64_t span = kSpan)
        : timeline(VRNMediaTimelineCreate(kCapacity)) {
        for (uint32_t source = 3; source < sources; ++source) {
            VRNMediaTimelineRegisterSource(timeline, source);
        }
        std::vector<float> samples(kRate);
        for (uint64_t i = 0; i < kRate; ++i) {
            samples[i] = static_cast<float>(i % 997) / 4096.0f;
        }
        for (uint32_t source = 0; source < sources; ++source) {
            for (uint64_t done = 0; done < span; done += kRate) {
                VRNMediaTimelineWrite(
                    timeline, source, kBase + done, samples.data(),
                    static_cast<uint32_t>(std::min<uint64_t>(kRate, span - done)));
            }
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

uint64_t nextOffset(uint64_t offset, uint64_t span = kSpan, uint64_t step = kFrames) {
    offset += step;
    return offset + kFrames > span ? 0 : offset;
}

void evictRange(const void *start, size_t bytes) {
#if defined(__x86_64__)
    const auto *line = static_cast<const char *>(start);
    for (size_t done = 0; done < bytes; done += 64) {
        _mm_clflush(line + done);
    }
    _mm_clflush(line + bytes - 1);
#else
    (void)start;
    (void)bytes;
#endif
}

// Takes every line that a call at source position `position` reads out of the caches:
// each source's slots and marks, and the global marks.
void evict(const VRNMediaTimeline &t, uint32_t sources, uint64_t position) {
    const size_t index = position % kCapacity;
    for (uint32_t source = 0; source < sources; ++source) {
        evictRange(t.rings[source].load(std::memory_order_relaxed) + index,
                   kFrames * sizeof(TimelineSlot));
        evictRange(t.sourceDumps[source].load(std::memory_order_relaxed) + index,
                   kFrames * sizeof(MarkWord));
    }
    evictRange(t.dumpMarks + index, kFrames * sizeof(MarkWord));
#if defined(__x86_64__)
    _mm_mfence();
#endif
}

// Times call(fixture, source position) alone, at fresh positions each time, with the
// bytes it reads evicted first.
// Every cold call and its copy share one fixture per source count: the same memory, so
// that where the pages lie counts for both alike.
Fixture &coldFixture(uint32_t sources) {
    static std::map<uint32_t, std::unique_ptr<Fixture>> fixtures;
    auto &fixture = fixtures[sources];
    if (!fixture) {
        fixture = std::make_unique<Fixture>(sources, kColdSpan);
    }
    return *fixture;
}

template <typename Call> void timeCold(benchmark::State &state, Call call) {
    const auto sources = static_cast<uint32_t>(state.range(0));
    Fixture &fixture = coldFixture(sources);
    uint64_t offset = 0;
    for (auto _ : state) {
        evict(*fixture.timeline, sources, kBase + offset);
        const auto start = std::chrono::steady_clock::now();
        call(fixture, kBase + offset);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // One frame more than a call reads: calls start on even and odd slots alike, as
        // the delay may put them on either.
        offset = nextOffset(offset, kColdSpan, kFrames + 1);
    }
    if (VRNMediaTimelineMatches(fixture.timeline) == 0 &&
        VRNMediaTimelineRenderCount(fixture.timeline) > 0) {
        state.SkipWithError("the render found no samples");
    }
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

// The bytes a render reads (each active source's slots and marks, the global marks) or,
// for the live monitor read (marks false), the slots alone, copied plainly into scratch,
// and the output buffer written.
void copyRenderBytes(const VRNMediaTimeline &t, uint32_t sources, uint64_t position, char *scratch,
                     const float *mono, float *out, bool marks = true) {
    const size_t index = position % kCapacity;
    char *to = scratch;
    for (uint32_t source = 0; source < sources; ++source) {
        std::memcpy(to, t.rings[source].load(std::memory_order_relaxed) + index,
                    kFrames * sizeof(TimelineSlot));
        to += kFrames * sizeof(TimelineSlot);
        if (marks) {
            std::memcpy(to, t.sourceDumps[source].load(std::memory_order_relaxed) + index,
                        kFrames * sizeof(MarkWord));
            to += kFrames * sizeof(MarkWord);
        }
    }
    if (marks) {
        std::memcpy(to, t.dumpMarks + index, kFrames * sizeof(MarkWord));
    }
    std::memcpy(out, mono, 2 * kFrames * sizeof(float));
    benchmark::DoNotOptimize(scratch);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
}

std::vector<char> renderScratch(uint32_t sources) {
    return std::vector<char>(
        (sources * (sizeof(TimelineSlot) + sizeof(MarkWord)) + sizeof(MarkWord)) * kFrames);
}

void renderBaseline(benchmark::State &state) {
    const auto sources = static_cast<uint32_t>(state.range(0));
    Fixture fixture(sources);
    std::vector<char> scratch = renderScratch(sources);
    std::vector<float> mono(2 * kFrames, 0.5f);
    std::vector<float> out(2 * kFrames);
    uint64_t offset = 0;
    for (auto _ : state) {
        copyRenderBytes(*fixture.timeline, sources, kBase + offset, scratch.data(), mono.data(),
                        out.data());
        offset = nextOffset(offset);
    }
}

void renderOutputCold(benchmark::State &state) {
    std::vector<float> out(2 * kFrames);
    timeCold(state, [&](Fixture &fixture, uint64_t position) {
        VRNMediaTimelineRenderOutput(fixture.timeline, position + kDelay, out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
}

// The monitor's read of the delayed program (range 1) or of the live sources (range 2).
void readMonitorCold(benchmark::State &state) {
    const bool live = state.range(1) == 2;
    std::vector<float> out(2 * kFrames);
    timeCold(state, [&](Fixture &fixture, uint64_t position) {
        VRNMediaTimelineReadMonitor(fixture.timeline, live ? position : position + kDelay,
                                    out.data(), kFrames, live);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
}

// Range 1: the bytes of a render; range 2: those of a live monitor read, which reads no
// marks.
void renderBaselineCold(benchmark::State &state) {
    const auto sources = static_cast<uint32_t>(state.range(0));
    const bool marks = state.range(1) == 1;
    std::vector<char> scratch = renderScratch(sources);
    std::vector<float> mono(2 * kFrames, 0.5f);
    std::vector<float> out(2 * kFrames);
    timeCold(state, [&](Fixture &fixture, uint64_t position) {
        copyRenderBytes(*fixture.timeline, sources, position, scratch.data(), mono.data(),
                        out.data(), marks);
    });
}

// The same bytes as the copy, every one loaded in order by ordinary 16-byte loads and
// nothing else: what walking the bytes costs against the string copy, which streams lines
// from memory more in parallel. The calls do better by first touching one word per line.
void loadBytesCold(benchmark::State &state) {
    const auto sources = static_cast<uint32_t>(state.range(0));
    const bool marks = state.range(1) == 1;
    timeCold(state, [&](Fixture &fixture, uint64_t position) {
        const VRNMediaTimeline &t = *fixture.timeline;
        const size_t index = position % kCapacity;
        uint64_t seen = 0;
        auto load = [&](const void *start) {
#if defined(__x86_64__)
            const auto *lines = static_cast<const __m128i *>(start);
            __m128i any = _mm_setzero_si128();
            for (size_t i = 0; i < kFrames * sizeof(uint64_t) / 16; i += 4) {
                any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(lines + i),
                                                                  _mm_loadu_si128(lines + i + 1)),
                                                     _mm_or_si128(_mm_loadu_si128(lines + i + 2),
                                                                  _mm_loadu_si128(lines + i + 3))));
            }
            seen |= static_cast<uint64_t>(_mm_cvtsi128_si64(any));
#else
            seen |= *static_cast<const uint64_t *>(start);
#endif
        };
        for (uint32_t source = 0; source < sources; ++source) {
            load(t.rings[source].load(std::memory_order_relaxed) + index);
            if (marks) {
                load(t.sourceDumps[source].load(std::memory_order_relaxed) + index);
            }
        }
        if (marks) {
            load(t.dumpMarks + index);
        }
        benchmark::DoNotOptimize(seen);
    });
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
BENCHMARK(renderOutputCold)
    ->Name("RenderOutput cold/480 frames/sources")
    ->Arg(3)
    ->Arg(11)
    ->UseManualTime();
BENCHMARK(readMonitorCold)
    ->Name("ReadMonitor cold/480 frames/sources,mode")
    ->Args({3, 1})
    ->Args({11, 1})
    ->Args({3, 2})
    ->Args({11, 2})
    ->UseManualTime();
BENCHMARK(renderBaselineCold)
    ->Name("RenderBaseline cold/480 frames/sources,mode")
    ->Args({3, 1})
    ->Args({11, 1})
    ->Args({3, 2})
    ->Args({11, 2})
    ->UseManualTime();
BENCHMARK(loadBytesCold)
    ->Name("LoadBytes cold/480 frames/sources,mode")
    ->Args({3, 1})
    ->Args({11, 1})
    ->Args({3, 2})
    ->Args({11, 2})
    ->UseManualTime();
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

    // A target of 0 prints the ratio for information only.
    void printRatio(const char *what, const std::string &call, const std::string &baseline,
                    double target) const {
        const auto c = nanoseconds.find(call);
        const auto b = nanoseconds.find(baseline);
        if (c == nanoseconds.end() || b == nanoseconds.end() || b->second <= 0) {
            return;
        }
        const double ratio = c->second / b->second;
        if (target <= 0) {
            std::printf("%-36s %9.0f ns vs baseline %9.0f ns: %5.2fx (information)\n", what,
                        c->second, b->second, ratio);
            return;
        }
        std::printf("%-36s %9.0f ns vs baseline %9.0f ns: %5.2fx (target %.1fx) %s\n", what,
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
    std::printf("Cold (rings written a delay earlier, out of cache, as on air):\n");
    for (const char *sources : {"3", "11"}) {
        // Each call beside the copy of the bytes it reads.
        auto baseline = [&](const char *mode) {
            return std::string("RenderBaseline cold/480 frames/sources,mode/") + sources + "/" +
                   mode + "/manual_time";
        };
        reporter.printRatio((std::string("RenderOutput, ") + sources + " sources").c_str(),
                            std::string("RenderOutput cold/480 frames/sources/") + sources +
                                "/manual_time",
                            baseline("1"), 1.5);
        for (const char *mode : {"1", "2"}) {
            reporter.printRatio((std::string("ReadMonitor ") +
                                 (mode[0] == '1' ? "buffered" : "live") + ", " + sources +
                                 " sources")
                                    .c_str(),
                                std::string("ReadMonitor cold/480 frames/sources,mode/") + sources +
                                    "/" + mode + "/manual_time",
                                baseline(mode), 1.5);
        }
    }
    std::printf("\nThe same bytes walked by plain loads, beside the copy (information):\n");
    for (const char *sources : {"3", "11"}) {
        for (const char *mode : {"1", "2"}) {
            const std::string tail =
                std::string("/480 frames/sources,mode/") + sources + "/" + mode + "/manual_time";
            reporter.printRatio((std::string("Loads, ") + (mode[0] == '1' ? "render" : "live") +
                                 " bytes, " + sources + " sources")
                                    .c_str(),
                                "LoadBytes cold" + tail, "RenderBaseline cold" + tail, 0);
        }
    }
    std::printf("\nHot (the same bytes over and over, for information):\n");
    reporter.printRatio("RenderOutput, 3 sources", "RenderOutput/480 frames/sources/3",
                        "RenderBaseline/480 frames/sources/3", 0);
    reporter.printRatio("RenderOutput, 11 sources", "RenderOutput/480 frames/sources/11",
                        "RenderBaseline/480 frames/sources/11", 0);
    reporter.printRatio("Write, 480 samples", "Write/480 samples", "WriteBaseline/480 samples", 0);
    printMemory();
    benchmark::Shutdown();
    return 0;
}
