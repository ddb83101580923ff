// How long a page of the service takes to load through the application's page (its own
// request, the response judged, the body handed to the engine) beside the engine loading the
// same address itself: from the load asked for to the page loaded, a small page and a large
// one, ten loads each, side by side in the same run against one stand-in on loopback. The
// summary gives the application's time over the engine's. A measure of a quiet machine: on a
// busy one the load decides it.
#include "Platform/Web/LocalPages.h"
#include "Platform/Web/WebPage.h"
#include "ServiceStandIn.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int runs = 10;

QByteArray pageOf(int paragraphs) {
    QByteArray body = "<!doctype html><title>show</title><h1>Call-in show</h1>";
    for (int i = 0; i < paragraphs; ++i)
        body += "<p>Caller" + QByteArray::number(i) + QByteArray(96, 'a' + char(i % 26)) + "</p>";
    return body + "<script>document.title = 'ready';</script>";
}

struct Pages {
    ServiceStandIn server;

    Pages() {
        trustWebCertificateForTesting(ServiceStandIn::certificateDer());
        // Asked for anew each time, by both sides alike.
        const QList<QPair<QByteArray, QByteArray>> fresh = {{"Cache-Control", "no-store"}};
        server.setPage("/small",
                       ServiceStandIn::Page{200, pageOf(20), "text/html; charset=utf-8", fresh});
        server.setPage("/large",
                       ServiceStandIn::Page{200, pageOf(8000), "text/html; charset=utf-8", fresh});
    }
    ~Pages() { trustWebCertificateForTesting({}); }
    QUrl url(const char *path) const { return QUrl(server.baseAddress() + path); }
};

Pages *pages = nullptr;

// Waits without sleeping between events, so that neither side waits on the loop.
bool loadedWithin(const bool &loaded, int seconds = 60) {
    QElapsedTimer waited;
    waited.start();
    QTimer tick; // wakes the loop to look at the time
    tick.start(10);
    while (!loaded && waited.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return loaded;
}

// The engine loading the address itself, in a profile of its own.
struct EngineSide {
    QWebEngineProfile profile;
    QWebEnginePage page{&profile};
    bool loaded = false;

    EngineSide() {
        page.setVisible(true);
        QObject::connect(&page, &QWebEnginePage::certificateError,
                         [](const QWebEngineCertificateError &error) {
                             auto copy = error;
                             copy.acceptCertificate(); // only the stand-in, on loopback
                         });
        QObject::connect(&page, &QWebEnginePage::loadFinished,
                         [this](bool ok) { loaded = loaded || ok; });
    }
    bool load(const QUrl &url) {
        loaded = false;
        page.load(url);
        return loadedWithin(loaded);
    }
};

// The application's page.
struct DoorSide : WebPageDelegate {
    std::unique_ptr<WebPage> page = createWebEnginePage();
    bool loaded = false;

    DoorSide() { page->setDelegate(this); }
    ~DoorSide() override { page->setDelegate(nullptr); }
    bool allowNavigation(const WebNavigation &) const override { return true; }
    bool allowResponse(const QUrl &, int status) override { return status == 200; }
    void loadFinished(const QUrl &) override { loaded = true; }
    bool load(const QUrl &url) {
        loaded = false;
        page->load(WebRequest::get(url));
        return loadedWithin(loaded);
    }
};

EngineSide *engine = nullptr;
DoorSide *door = nullptr;

// Seconds from the load asked for to the page loaded; negative when it did not load.
template <typename Side> double timedLoad(Side &side, const QUrl &url) {
    QElapsedTimer timer;
    timer.start();
    return side.load(url) ? double(timer.nsecsElapsed()) / 1e9 : -1;
}

struct SideBySide {
    double engine = 0;
    double application = 0;
};
std::map<std::string, SideBySide> results;

// Each run loads the page once on each side, which goes first alternating: both sides see
// the machine as it is at that moment. The run's time is the application's.
void loadTime(benchmark::State &state, const char *path) {
    const QUrl url = pages->url(path);
    SideBySide total;
    int run = 0;
    for (auto _ : state) {
        double theirs = 0, ours = 0;
        if (run++ % 2 == 0) {
            theirs = timedLoad(*engine, url);
            ours = timedLoad(*door, url);
        } else {
            ours = timedLoad(*door, url);
            theirs = timedLoad(*engine, url);
        }
        if (theirs < 0 || ours < 0) {
            state.SkipWithError("the page did not load");
            return;
        }
        total.engine += theirs;
        total.application += ours;
        state.SetIterationTime(ours);
    }
    state.counters["engine_ms"] = 1000 * total.engine / run;
    state.counters["application_ms"] = 1000 * total.application / run;
    state.counters["ratio"] = total.application / total.engine;
    results[path + 1] = total;
}

} // namespace

BENCHMARK_CAPTURE(loadTime, small, "/small")
    ->UseManualTime()
    ->Iterations(runs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadTime, large, "/large")
    ->UseManualTime()
    ->Iterations(runs)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // Qt WebEngine shares its GL contexts with the application's; set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    LocalPages::registerScheme();
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    int status = 0;
    {
        Pages served;
        pages = &served;
        EngineSide engineSide;
        DoorSide doorSide;
        engine = &engineSide;
        door = &doorSide;
        // Each side's first load starts its page's process: not part of a page's load.
        if (!engineSide.load(served.url("/small")) || !doorSide.load(served.url("/small"))) {
            std::fprintf(stderr, "the first page did not load\n");
            status = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
            std::printf("\nThe application's load time over the engine's (%d runs each):\n", runs);
            for (const auto &[size, total] : results)
                std::printf("  %-6s %8.1f ms / %8.1f ms = %.2f\n", size.c_str(),
                            1000 * total.application / runs, 1000 * total.engine / runs,
                            total.application / total.engine);
        }
        engine = nullptr;
        door = nullptr;
        pages = nullptr;
    }
    benchmark::Shutdown();
    return status;
}
