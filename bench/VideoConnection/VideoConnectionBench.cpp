// The video page's program picture at 30 frames a second, 1280 × 720 JPEG: the main
// thread's work per frame from the message text as the page channel delivers it through the
// delayed path to the virtual camera (checks, buffering, decoding, rendering, sending),
// beside the channel transport alone (the message text parsed and its payload decoded).
// The summary gives each as a share of one core at 30 frames a second; decoding moves off
// the main thread when the whole path takes more than 25 %.
#include "Models/MainThreadTimers.h"
#include "Models/ProgramMediaEngine.h"
#include "Platform/Audio/AlertSoundInMemory.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Settings/UserDefaults.h"
#include "Platform/Web/FakeWebPage.h"
#include "Services/HostVideoConnection.h"
#include "Services/JpegCodec.h"
#include "Services/NativeProgramAudio.h"
#include "Services/VirtualCameraOutput.h"
#include "Support/SummaryReporter.h"

#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <random>

namespace {

// Used twice: to space message times 1/30 s apart and to turn seconds per frame into a share of a
// core (seconds times 30).
constexpr double framesPerSecond = 30;

// Camera-like content with sensor noise, so the JPEG has a realistic size.
QByteArray programJpeg() {
    QImage image(1280, 720, QImage::Format_ARGB32_Premultiplied);
    // A fixed seed keeps the JPEG, and so the payload size, the same on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const auto c = [&](int base) { return std::clamp(base + noise(random), 0, 255); };
            line[x] = qRgb(c(x * 200 / 1280), c(60 + y * 120 / 720), c(180 - (x + y) / 20));
        }
    }
    // Encoded with the codec the path itself decodes with.
    return JpegCodec::encode(image);
}

// A compact JSON video message as the page sends it: time and sentAt equal, one caller region, and
// the JPEG as Base64, about 4/3 of its size.
QByteArray messageText(const QByteArray &jpeg, double time) {
    QJsonArray region{100, 100, 200, 200};
    QJsonArray regions;
    regions.append(region);
    QJsonObject body{{"kind", "video"}, {"time", time},
                     {"sentAt", time},  {"width", 1280},
                     {"height", 720},   {"data", QString::fromLatin1(jpeg.toBase64())}};
    body.insert("callerRegions", regions);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

void channelTransportAlone(benchmark::State &state) {
    // One message at a fixed time, so only parsing and Base64 decoding are timed.
    const QByteArray text = messageText(programJpeg(), 1.0);
    for (auto _ : state) {
        const QJsonObject body = QJsonDocument::fromJson(text).object();
        auto payload = QByteArray::fromBase64Encoding(body.value("data").toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        benchmark::DoNotOptimize(payload.decoded.data());
    }
}
BENCHMARK(channelTransportAlone)->Unit(benchmark::kMillisecond);

void delayedPathPerFrame(benchmark::State &state) {
    ScopedFakeHostClock clock{1000.0};
    FakeMainThreadTimers timers{clock.clock};
    auto defaults = UserDefaults::inMemory();
    defaults->setBoolean(HostVideoConnection::widescreenKey, true);
    auto audio = std::make_shared<InMemoryAudioSystem>();
    audio->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                 NativeProgramAudio::virtualDeviceName, 0, 2});
    ProgramMediaEngine engine(*defaults, audio, std::make_shared<AlertSoundInMemory>(), timers);
    auto feed = std::make_shared<FakeCameraFeed::State>();
    VirtualCameraOutput output(*defaults,
                               {[feed] { return std::make_unique<FakeCameraFeed>(feed); },
                                std::make_shared<FakeCameraServiceManager>(),
                                ApplicationInstall{"/nowhere/bin/hostvrn", "/nowhere"}});
    // Set when the connection calls the factory; the calls below rely on the page existing once
    // the constructor returns, while the connection owns it.
    FakeWebPage *page = nullptr;
    HostVideoConnection::Environment environment;
    environment.pageFactory = [&page] {
        auto made = std::make_unique<FakeWebPage>();
        page = made.get();
        return made;
    };
    environment.permissions = std::make_shared<FakePermissionService>();
    environment.defaults = defaults.get();
    environment.externalApplication = std::optional<ExternalVideoLaunch>();
    HostVideoConnection connection(HostShow{7, "Bench", "live", {}, {}, {}, {}, {}, {}},
                                   "https://shows.example", "tok", engine, output, "", "", "",
                                   std::nullopt, environment);
    // Before any frame: the session page loads, then the video page, then the page reports it is
    // connected.
    page->finishLoad(QUrl("https://shows.example/hostcenter/current_session.php"));
    page->finishLoad(QUrl("https://shows.example/hostcenter/video/"));
    page->post("hostVideoStatus", "connected");

    const QByteArray jpeg = programJpeg();
    // Message texts for a few seconds of frames, made before the timing.
    std::vector<QByteArray> texts;
    // 300 frames, 10 s of video, with page times from 10.0 to 10.0 + 299 / 30, about 19.97.
    for (int i = 0; i < 300; ++i)
        texts.push_back(messageText(jpeg, 10.0 + i / framesPerSecond));
    std::size_t next = 0;
    double pageTime = 10.0;
    for (auto _ : state) {
        // Once all 300 are used, they are rebuilt with times continuing from pageTime (20.0 after
        // the first lap), so page times keep rising; the rebuild is not timed.
        if (next == texts.size()) {
            state.PauseTiming();
            for (std::size_t i = 0; i < texts.size(); ++i)
                texts[i] = messageText(jpeg, pageTime + i / framesPerSecond);
            next = 0;
            state.ResumeTiming();
        }
        // The host clock moves one frame per message, keeping it in step with the page times.
        clock.clock.advance(1 / framesPerSecond);
        // The text is parsed inside the timed loop, since turning the delivered text into an
        // object is part of the main thread's work.
        page->post("hostVideoStatus", QJsonDocument::fromJson(texts[next++]).object());
        pageTime += 1 / framesPerSecond;
        feed->takeAll();
        // Frames kept past 64 are cleared outside the timing, so memory stays bounded over a long
        // run.
        if (feed->frames.size() > 64) {
            state.PauseTiming();
            feed->frames.clear();
            state.ResumeTiming();
        }
    }
    connection.close();
}
// At least 3 s of frames; the option also appears in the run's name, which the summary's name
// match allows for.
BENCHMARK(delayedPathPerFrame)->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // CPU time, so each share counts work done rather than time spent waiting.
    SummaryReporter reporter(SummaryReporter::Time::cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Run names carry their options ("delayedPathPerFrame/min_time:3.000").
    const auto share = [&](const std::string &name) {
        for (const auto &[run, seconds] : reporter.seconds) {
            // An exact name or the name followed by "/" matches; times 30 gives the share: 5 ms
            // per frame is 0.15, 15 %.
            if (run == name || run.rfind(name + "/", 0) == 0)
                return seconds * framesPerSecond;
        }
        // -1 when no run of that name was reported.
        return -1.0;
    };
    std::printf("\nMain thread's share of one core at 30 frames a second (1280 x 720 JPEG):\n");
    std::printf("  whole delayed path        %6.1f %%\n", 100 * share("delayedPathPerFrame"));
    std::printf("  channel transport alone   %6.1f %%\n", 100 * share("channelTransportAlone"));
    // 25 % of one core is about 8.3 ms per frame.
    if (share("delayedPathPerFrame") >= 0)
        std::printf("  within 25 %% (decoding may stay on the main thread): %s\n",
                    share("delayedPathPerFrame") <= 0.25 ? "yes" : "NO");
    return 0;
}
