// What the console costs the application's process with the host line's dump bar collapsed
// and expanded: its CPU time as a share of one core while the console page shows, in a real
// X server against the stand-in's pages in real Chromium. A measure of a quiet machine: on a
// busy one the load decides it.
#include "FakeVirtualCamera.h"
#include "HostVRNApp.h"
#include "MainWindow.h"
#include "Models/CameraController.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Camera/InMemoryCameraSystem.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Web/LocalPages.h"
#include "Platform/Web/WebCompositing.h"
#include "RunTask.h"
#include "Services/HostLineSession.h"
#include "Services/NativeProgramAudio.h"
#include "StandInShowPages.h"
#include "StudioStandIn.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/ContentView.h"
#include "Views/HostLineView.h"
#include "Views/MyShowsView.h"
#include "Views/StartShowView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <sys/resource.h>

namespace {

bool eventually(const std::function<bool()> &done) {
    return StudioStandIn::waitUntil(done, 90000);
}

// User plus system CPU time of this whole process, summed over all its threads; RUSAGE_SELF leaves
// out child processes.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed apart, so the microsecond sum may pass a million: 1 s
    // 600000 µs plus 0 s 700000 µs gives 1 + 1.3 = 2.3 s.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An engine over in-memory audio with two devices: a desk microphone and a device under
// NativeProgramAudio's virtual id and name.
std::unique_ptr<ProgramMediaEngine> engineWithAudioMix(UserDefaults &defaults) {
    auto audio = std::make_shared<InMemoryAudioSystem>();
    audio->addDevice(AudioDevice{"desk-mic", "Desk Microphone", 1, 0});
    audio->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                 NativeProgramAudio::virtualDeviceName, 0, 2});
    return std::make_unique<ProgramMediaEngine>(defaults, audio,
                                                std::make_shared<AlertSoundInMemory>());
}

// The returned factory holds defaults by reference, so defaults must outlive every camera it
// makes; each call offers one YUYV 640 × 480 camera at 30 frames a second.
StudioModel::CameraFactory inMemoryCamera(UserDefaults &defaults) {
    return [&defaults](ProgramMediaEngine &engine) {
        auto cameras = std::make_shared<InMemoryCameraSystem>();
        cameras->setCameras(
            {{"cam", "Desk Camera", {}, {{CameraPixelFormat::yuyv, 640, 480, 30, 30, 0}}}});
        return std::make_shared<CameraController>(
            engine, defaults,
            fakeCameraEnvironment(cameras, std::make_shared<FakePermissionService>(),
                                  std::make_shared<FakeCameraFeed::State>()));
    };
}

// The application signed in as the host, a show started and its host line connected: the
// console with its page.
struct Console {
    StudioStandIn service;
    std::unique_ptr<HostVRNApp> app;
    MainWindow *window = nullptr;
    ContentView *content = nullptr;

    // Walks from launch to the console in order, each step waiting for the screen the previous one
    // brings; the first step that never comes prints its reason and returns false.
    bool open() {
        trustWebCertificateForTesting(ServiceStandIn::certificateDer());
        serveShowPages(service.production);
        QJsonObject show = StudioStandIn::show(2, "Morning Call-In");
        show["can_start"] = true;
        show["video_enabled"] = false;
        service.production.setShows("host-production", QJsonArray{show});
        app = std::make_unique<HostVRNApp>(
            HostVRNApp::Setup{.defaults = *service.defaults,
                              .secrets = service.keyring,
                              .makeEngine = &engineWithAudioMix,
                              .makeCamera = inMemoryCamera(*service.defaults)});
        app->finishLaunching();
        window = app->newMainWindow();
        window->resize(1100, 760);
        // Waits for the window to become the active window; a window that never does stops the run
        // before sign-in.
        if (!QTest::qWaitForWindowActive(window))
            return failed("the window never became active");
        content = window->content();
        app->studio().setUsername("host@example.com");
        app->studio().setPassword("secret");
        runTask(app->studio().signIn());
        // Exactly one show must arrive, the one set up above.
        if (!eventually([&] { return content->showsView()->inputs().shows.size() == 1; }))
            return failed("the show list never came");
        const auto rows =
            content->showsView()->table()->findItems("Morning Call-In", Qt::MatchExactly);
        if (rows.isEmpty())
            return failed("the show is not listed");
        // Clicks the primary button of the row that lists the show.
        content->showsView()->primaryButton(rows.front()->row())->click();
        if (!eventually([&] {
                return content->startView() && content->startView()->startButton()->isEnabled();
            }))
            return failed("the show could not be started");
        content->startView()->startButton()->click();
        if (!eventually([&] {
                return content->hostLineSheet() &&
                       content->hostLineSheet()->connectButton()->isEnabled();
            }))
            return failed(content->hostLineSheet()
                              ? qPrintable(content->hostLineSheet()->statusLabel()->text())
                              : "no host line sheet");
        content->hostLineSheet()->connectButton()->click();
        // Done only once the console shows and the host line sheet has gone.
        if (!eventually([&] {
                return content->content() == ContentView::Content::console &&
                       !content->hostLineSheet();
            }))
            return failed("the console never showed");
        return true;
    }
    // Always false, so each step can end open() with return failed(...).
    static bool failed(const char *why) {
        std::fprintf(stderr, "%s\n", why);
        return false;
    }

    // Also used after a failed open(); with no application it does nothing.
    void close() {
        if (!app)
            return;
        // Still on air: the host ends it when asked.
        if (app->onAir()) {
            // Every 100 ms looks for a visible modal message box and clicks its "Quit" button; the
            // timer has no parent, so it stops and deletes itself at the first visible box.
            auto *poll = new QTimer;
            poll->setInterval(100);
            QObject::connect(poll, &QTimer::timeout, [poll] {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                if (!box || !box->isVisible())
                    return;
                poll->stop();
                poll->deleteLater();
                for (QAbstractButton *button : box->buttons())
                    if (button->text() == "Quit")
                        button->click();
            });
            poll->start();
        }
        // A weak reference taken before closing: it expires only once the session is destroyed;
        // with no host line it stays empty and the wait ends at once.
        std::weak_ptr<HostLineSession> session;
        if (content && content->flow().hostLine)
            session = content->flow().hostLine->session;
        window->close();
        eventually([&] { return session.expired(); });
        // The application is destroyed only after the session is gone, and the certificate trust
        // is cleared last.
        app.reset();
        trustWebCertificateForTesting({});
    }
};

// Points at main's console only while the benchmarks run; null before and after.
Console *console = nullptr;

// One iteration: a second of the console's life. Reported: the process's CPU share of one
// core over the iterations (cpu_share), beside the wall time.
void measureCpu(benchmark::State &state) {
    double cpu = 0;
    double wall = 0;
    // Each iteration turns the Qt event loop in 20 ms waits for at least a second, so timers,
    // painting and the pages' work run; the measured span is usually a little over 1 s.
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const double cpuBefore = processCpuSeconds();
        while (std::chrono::steady_clock::now() - started < std::chrono::seconds(1))
            QTest::qWait(20);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        cpu += processCpuSeconds() - cpuBefore;
        wall += seconds;
        // Reported as the iteration's time, as the benchmarks use manual time.
        state.SetIterationTime(seconds);
    }
    // Total CPU over total wall time: 10 iterations of about 1 s with 0.25 s of CPU each give 2.5
    // / 10 = 0.25, a quarter of a core; several busy threads can push it past 1.
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}

void consoleCpu(benchmark::State &state, bool expanded) {
    // Written into the defaults the dump bar reads; the wait below lets it take its new layout
    // before measuring.
    console->service.defaults->setBoolean(QString::fromLatin1(ConsoleDumpBar::expandedKey),
                                          expanded);
    QTest::qWait(1000); // the bar settles into its new layout
    measureCpu(state);
}

// The same with one of the application's other windows open beside the console.
void consoleCpuWithWindow(benchmark::State &state, const QString &identifier) {
    // A window that does not open or is never shown skips this benchmark; after measuring, it is
    // closed and given 500 ms, so the next benchmark starts without it.
    QWidget *opened = console->app->windows().open(identifier);
    if (!opened || !QTest::qWaitForWindowExposed(opened)) {
        state.SkipWithError("the window did not open");
        return;
    }
    QTest::qWait(1000);
    measureCpu(state);
    opened->close();
    QTest::qWait(500);
}

} // namespace

// Every benchmark runs 10 one-second iterations against the one console main opens, in the order
// registered here.
BENCHMARK_CAPTURE(consoleCpu, dumpBarCollapsed, false)->UseManualTime()->Iterations(10);
BENCHMARK_CAPTURE(consoleCpu, dumpBarExpanded, true)->UseManualTime()->Iterations(10);
BENCHMARK_CAPTURE(consoleCpuWithWindow, delayAndTranscribe, HostVRNApp::delaySettingsWindow)
    ->UseManualTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(consoleCpuWithWindow, dumpDelayPreview, HostVRNApp::delayPreviewWindow)
    ->UseManualTime()
    ->Iterations(10);

int main(int argc, char **argv) {
    // Qt WebEngine shares its GL contexts with the application's; set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    LocalPages::registerScheme();
    QApplication application(argc, argv);
    // Exits with 2 when the platform is not xcb.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "run under xvfb-run with QT_QPA_PLATFORM=xcb\n");
        return 2;
    }
    WebCompositing::chooseForThisMachine();
    benchmark::Initialize(&argc, argv);
    // One console shared by every benchmark, opened once before any of them runs.
    Console opened;
    if (!opened.open()) {
        std::fprintf(stderr, "the console did not open\n");
        // Closed even after a failed open, to take down what was set up.
        opened.close();
        return 1;
    }
    console = &opened;
    benchmark::RunSpecifiedBenchmarks();
    // Cleared before closing, so no benchmark can reach a console being taken down.
    console = nullptr;
    opened.close();
    benchmark::Shutdown();
    return 0;
}
