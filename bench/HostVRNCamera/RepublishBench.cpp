// Cost at 1280×720 against the 1/30 s frame budget, each beside a plain copy of one frame in
// the same run: a republishing tick with a fresh frame of the active size (one copy into the
// reader's buffer), one with a 4:3 frame scaled onto black, and the conversion of a BGRA frame
// into NV12 for a reader that asked for it. budget_pct is the share of the budget one takes.

#include "CameraDevice.h"
#include "FrameFormats.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>

using namespace hostvrn::camera;

namespace {

using Elapsed = std::chrono::steady_clock;

// Divides the wall time of the whole loop by the iteration count, taking at least 1 so a run with
// no iterations gives 0 instead of dividing by zero, then scales by the frame rate: with
// kFramesPerSecond at 30, 3.3 ms per iteration gives 100 × 0.0033 × 30 = 9.9.
void reportBudget(benchmark::State &state, Elapsed::duration elapsed) {
    const double perIteration = std::chrono::duration<double>(elapsed).count() /
                                double(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["budget_pct"] = 100.0 * perIteration * kFramesPerSecond;
}

// Time moves only when the loop adds to it, so the device sees exactly the chosen step between
// ticks, however long the work took.
struct StepClock : Clock {
    double time = 100.0;
    double now() override { return time; }
};

// Keeps the device's repeating callback in fire so the loop drives each tick itself; the interval
// is ignored and the returned handle does nothing. fire stays empty until startRepeating runs, so
// it must not be called before the device has started.
struct ManualTimers : TimerFactory {
    std::function<void()> fire;
    struct Handle : RepeatingTimer {};
    std::unique_ptr<RepeatingTimer> startRepeating(double, std::function<void()> f) override {
        fire = std::move(f);
        return std::make_unique<Handle>();
    }
};

// Holds only the latest pull's completion; a second request before the loop answers replaces the
// first.
struct InstantFeed : SinkFeed {
    std::function<void(SinkCompletion)> pending;
    void requestNextSample(const CameraClient &, std::function<void(SinkCompletion)> c) override {
        pending = std::move(c);
    }
    void scheduledOutputChanged(std::uint64_t, std::int64_t) override {}
};

// Stands in for the PipeWire buffer: the one copy every published frame costs.
struct CopyingPublisher : FramePublisher {
    // Sized for one 1280×720 four-byte frame; send copies the smaller of the two sizes, so a
    // larger frame is cut short and a smaller one fills only part of the buffer.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1280 * 720 * 4);
    void send(const PixelFrame &f, std::int64_t, std::int64_t) override {
        std::memcpy(buffer.data(), f.pixels.data(), std::min(buffer.size(), f.pixels.size()));
        benchmark::DoNotOptimize(buffer.data());
    }
};

struct AllowAll : ProducerCredentialSource, ProducerVerifier, ProducerLog {
    struct Code : ProducerCode {};
    std::optional<std::string> teamIdentifier() override { return "ABCDE12345"; }
    std::optional<std::string> producerInfo() override { return ""; }
    Lookup lookup(const CameraClient &, const std::string &) override {
        return {0, std::make_unique<Code>()};
    }
    std::optional<ProducerRequirement> makeRequirement(const std::string &,
                                                       const std::string &) override {
        return ProducerRequirement{};
    }
    int validate(const ProducerCode &, const ProducerRequirement &) override { return 0; }
    void error(std::string_view) override {}
};

void republish(benchmark::State &state, int feedWidth, int feedHeight) {
    StepClock clock;
    ManualTimers timers;
    InstantFeed feed;
    CopyingPublisher publisher;
    AllowAll allow;
    // allow fills all three producer roles at once.
    CameraDevice device({clock, timers, feed, publisher, allow, allow, allow});
    device.source().setProperties({1, std::nullopt}); // 1280×720
    device.start(false);
    device.authorize({1, 1, 0, -1}, true);
    device.start(true);

    std::vector<FrameRef> frames;
    // Two frames whose fills differ in the low byte alternate, so consecutive ticks never hand
    // over the same frame object.
    for (int i = 0; i < 2; ++i) {
        auto f = std::make_shared<PixelFrame>(feedWidth, feedHeight);
        f->fill(0xFF204080u + std::uint32_t(i));
        frames.push_back(f);
    }
    std::uint64_t sequence = 0;
    const auto start = Elapsed::now();
    for (auto _ : state) {
        // One tick: the pull is answered with a fresh frame, then the tick publishes it.
        clock.time += 1.0 / 30;
        // First fire, one frame interval later; if the device asked for a sample, pending is now
        // set.
        timers.fire();
        if (feed.pending) {
            // pending is cleared before done runs, so a new request made inside done is not wiped
            // out afterwards.
            auto done = std::move(feed.pending);
            feed.pending = nullptr;
            // sequence % 2 alternates the frames, and ++sequence numbers the samples 1, 2, 3
            // onward; the sample is stamped with the current fake time.
            done({SinkSample{frames[sequence % 2], kPixelFormatBGRA, clock.time}, ++sequence, 0});
        }
        // The second fire comes 1 ms later, at a distinct time from the first.
        clock.time += 0.001;
        timers.fire();
    }
    reportBudget(state, Elapsed::now() - start);
}

// One 1280 × 720 × 4 = 3,686,400-byte copy, the baseline the republishing runs are set beside.
void BM_CopyFrame(benchmark::State &state) {
    PixelFrame frame(1280, 720);
    frame.fill(0xFF204080u);
    std::vector<std::uint8_t> out(frame.pixels.size());
    const auto start = Elapsed::now();
    for (auto _ : state) {
        std::memcpy(out.data(), frame.pixels.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportBudget(state, Elapsed::now() - start);
}

void BM_RepublishSameSize(benchmark::State &state) {
    republish(state, 1280, 720);
}
void BM_RepublishScaled(benchmark::State &state) {
    republish(state, 1024, 768);
}

// Fills a gradient: red follows x, green follows y, blue stays 0x40; at x = 640 red is 640 × 255 /
// 1280 = 127.
void BM_ConvertToNV12(benchmark::State &state) {
    PixelFrame frame(1280, 720);
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const std::uint32_t c = 0xFF000000u | std::uint32_t(x * 255 / 1280) << 16 |
                                    std::uint32_t(y * 255 / 720) << 8 | 0x40u;
            std::memcpy(frame.row(y) + x * 4, &c, 4);
        }
    // frameLayout gives the byte count for NV12 at this size, so convertFrame gets exactly the
    // buffer it expects.
    std::vector<std::uint8_t> out(frameLayout(VideoFormat::NV12, {1280, 720}).bytes);
    const auto start = Elapsed::now();
    for (auto _ : state) {
        convertFrame(frame, VideoFormat::NV12, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportBudget(state, Elapsed::now() - start);
}

// Real time is reported, matching budget_pct, which is also computed from wall time.
BENCHMARK(BM_CopyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepublishSameSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepublishScaled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertToNV12)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
