// One 1280 × 720 program frame: the renderer's pixelation of two censored regions plus two
// caption blocks, and the JPEG codec's decode and encode beside a plain TurboJPEG round
// trip of the same frame, measured in the same run. The summary gives each as a share of
// the 33 ms a frame has at 30 frames a second (target for rendering: at most 10 %), and
// the codec against the plain round trip.
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Settings/UserDefaults.h"
#include "Services/JpegCodec.h"
#include "Services/ProgramVideoRenderer.h"
#include "Support/SummaryReporter.h"

#include <QGuiApplication>
#include <QImage>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <turbojpeg.h>

namespace {

// The fake clock starts here; the censor below spans T to T + 10 and every caption word starts at
// or after T, so a frame rendered at T + 1 falls inside both.
constexpr double T = 1000.0;
// About 0.0333 s; each share divides a run's seconds per iteration by this, so 3.3 ms of rendering
// is 10 %.
constexpr double frameBudgetSeconds = 1.0 / 30.0;

// Camera-like content: smooth gradients with sensor noise.
QImage programFrame() {
    QImage image(1280, 720, QImage::Format_ARGB32_Premultiplied);
    // A fixed seed gives every benchmark and every run the same pixels, so the encoded size and
    // the codec's work stay comparable.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Clamping keeps noisy channels in 0..255: a base of 0 with noise -6 stays 0 instead
            // of wrapping.
            const auto channel = [&](int base) { return std::clamp(base + noise(random), 0, 255); };
            // Red runs 0 to 199 across, green 60 to 179 down, and blue falls from 180 at the top
            // left to 81 at the bottom right ((1279 + 719) * 100 / 2000 = 99).
            line[x] = qRgb(channel(x * 200 / 1280), channel(60 + y * 120 / 720),
                           channel(180 - (x + y) * 100 / 2000));
        }
    }
    return image;
}

QList<TranscriptWord> words(const QString &text, double start) {
    QList<TranscriptWord> result;
    for (const QString &word : text.split(' ')) {
        result.append({word, start, start + 0.3});
        start += 0.35;
    }
    return result;
}

// Captions on, two speakers talking.
class Captions final : public ProgramTranscriptionLink {
public:
    void setCurrentProgram(ProgramMediaEngine *) override {}
    void update(ProgramMediaEngine &) override {}
    void stop() override {}
    void redact(uint32_t, const CaptureTimeRange &) override {}
    bool liveTranscription() const override { return true; }
    bool filterProfanity() const override { return true; }
    bool videoCaptions() const override { return true; }
    bool videoCaptionsActive() const override { return true; }
    int storedCaptionFontSize() const override { return 26; }
    // Ignores its arguments and returns the same two blocks for every frame, both starting at T:
    // 18 words for the caller, the last starting at T + 5.95, and 11 for the host.
    QList<CaptionBlock> captionBlocks(double, bool) const override {
        return {{"Caller 1", words("so I was thinking we could talk about the weather today and "
                                   "then the news of the week",
                                   T)},
                {"Local Host", words("yes that is exactly what I wanted to ask you about", T)}};
    }
};

void pixelationAndCaptions(benchmark::State &state) {
    ScopedFakeHostClock clock{T};
    FakeMainThreadTimers timers{clock.clock};
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    ProgramMediaEngine engine(*defaults, std::make_shared<InMemoryAudioSystem>(), nullptr, timers);
    engine.setTranscription(std::make_unique<Captions>());
    // The censor runs from T to T + 10, so the render at T + 1 pixelates the regions instead of
    // passing them through.
    engine.recordCensor(2, T, T + 10, true);
    const QImage frame = programFrame();
    // Two faces of a two-person call.
    const ProgramVideoRenderer::Regions regions{{120, 100, 400, 400}, {760, 100, 400, 400}};
    for (auto _ : state) {
        // Each iteration renders from the same source frame, so one pass's output never feeds the
        // next.
        QImage rendered = ProgramVideoRenderer::render(frame, T + 1, regions, {}, {}, engine);
        benchmark::DoNotOptimize(rendered.constBits());
    }
}
BENCHMARK(pixelationAndCaptions)->Unit(benchmark::kMillisecond);

void jpegDecode(benchmark::State &state) {
    // Encoded once outside the loop, so only decoding is timed; the bytes counter reports that
    // JPEG's size.
    const QByteArray jpeg = JpegCodec::encode(programFrame());
    for (auto _ : state) {
        QImage decoded = JpegCodec::decode(jpeg);
        benchmark::DoNotOptimize(decoded.constBits());
    }
    state.counters["bytes"] = double(jpeg.size());
}
BENCHMARK(jpegDecode)->Unit(benchmark::kMillisecond);

void jpegEncode(benchmark::State &state) {
    const QImage frame = programFrame();
    for (auto _ : state) {
        QByteArray jpeg = JpegCodec::encode(frame);
        benchmark::DoNotOptimize(jpeg.constData());
    }
}
BENCHMARK(jpegEncode)->Unit(benchmark::kMillisecond);

// The same work straight on TurboJPEG, with the same settings and no checks.
void plainTurboJpegRoundTrip(benchmark::State &state) {
    const QImage frame = programFrame();
    // Handles are made once, outside the timed loop, so only compression and decompression are
    // measured.
    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    QImage decoded(frame.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        unsigned char *jpeg = nullptr;
        unsigned long size = 0;
        // With jpeg null and no flags, TurboJPEG allocates the output buffer each time, which
        // tjFree releases below, much as a fresh encode would.
        tjCompress2(compressor, frame.constBits(), frame.width(), int(frame.bytesPerLine()),
                    frame.height(), TJPF_BGRA, &jpeg, &size, TJSAMP_420, 90, 0);
        // Decodes into an image allocated once with the source's size, so no allocation is timed
        // here.
        tjDecompress2(decompressor, jpeg, size, decoded.bits(), decoded.width(),
                      int(decoded.bytesPerLine()), decoded.height(), TJPF_BGRA, TJFLAG_LIMITSCANS);
        tjFree(jpeg);
        benchmark::DoNotOptimize(decoded.constBits());
    }
    tjDestroy(compressor);
    tjDestroy(decompressor);
}
BENCHMARK(plainTurboJpegRoundTrip)->Unit(benchmark::kMillisecond);

void printSummary(const std::map<std::string, double> &seconds) {
    // Seconds per iteration over the frame budget, or -1 for a run that was filtered out: 2 ms
    // gives 0.06, printed as 6.0 %.
    const auto share = [&](const char *name) {
        const auto found = seconds.find(name);
        return found == seconds.end() ? -1.0 : found->second / frameBudgetSeconds;
    };
    std::printf("\nShare of the 33 ms frame budget (one core):\n");
    for (const char *name :
         {"pixelationAndCaptions", "jpegDecode", "jpegEncode", "plainTurboJpegRoundTrip"}) {
        if (share(name) >= 0)
            std::printf("  %-26s %6.1f %%\n", name, 100 * share(name));
    }
    // The 10 % target is about 3.3 ms per rendered frame.
    if (share("pixelationAndCaptions") >= 0)
        std::printf("  pixelation and captions within 10 %%: %s\n",
                    share("pixelationAndCaptions") <= 0.10 ? "yes" : "NO");
    // The plain share must be above zero because it is the divisor; since both sides share the
    // budget, the ratio is the same as a ratio of times.
    if (share("jpegDecode") >= 0 && share("jpegEncode") >= 0 &&
        share("plainTurboJpegRoundTrip") > 0)
        std::printf("  codec round trip / plain TurboJPEG round trip: %.2f\n",
                    (share("jpegDecode") + share("jpegEncode")) / share("plainTurboJpegRoundTrip"));
}

} // namespace

int main(int argc, char **argv) {
    // Without a display this defaults to the offscreen platform, so the QGuiApplication below can
    // be made on a headless machine.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // The reporter gathers each run's seconds by name, and the summary is printed from them after
    // the benchmarks finish.
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary(reporter.seconds);
    return 0;
}
