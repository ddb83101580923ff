// How long a page of the service takes to load through the application's page (its own
// request, the response judged, the body handed to the engine) beside the engine loading the
// same address itself: from the load asked for to the page loaded, a small page and a large
// one, ten loads each, one side after the other in the same run against one stand-in on
// loopback. The summary
// gives the application's time over the engine's. A measure of a quiet machine: on a busy
// one the load decides it.
#include "Platform/Web/LocalPages.h"
#include "Platform/Web/WebPage.h"
#include "ServiceStandIn.h"
#include "Support/SummaryReporter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <benchmark/benchmark.h>
#include <cstdio>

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
        return QTest::qWaitFor([&] { return loaded; }, 60000);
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
        return QTest::qWaitFor([&] { return loaded; }, 60000);
    }
};

EngineSide *engine = nullptr;
DoorSide *door = nullptr;

template <typename Side>
void loadTime(benchmark::State &state, Side *const *side, const char *path) {
    const QUrl url = pages->url(path);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!(*side)->load(url)) {
            state.SkipWithError("the page did not load");
            return;
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}

} // namespace

BENCHMARK_CAPTURE(loadTime, engine_small, &engine, "/small")
    ->UseManualTime()
    ->Iterations(runs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadTime, application_small, &door, "/small")
    ->UseManualTime()
    ->Iterations(runs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadTime, engine_large, &engine, "/large")
    ->UseManualTime()
    ->Iterations(runs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadTime, application_large, &door, "/large")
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
            SummaryReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            const auto seconds = [&](const std::string &name) {
                for (const auto &[run, value] : reporter.seconds)
                    if (run.rfind("loadTime/" + name, 0) == 0)
                        return value;
                return -1.0;
            };
            std::printf("\nThe application's load time over the engine's (%d runs each):\n", runs);
            for (const char *size : {"small", "large"}) {
                const double ours = seconds(std::string("application_") + size);
                const double theirs = seconds(std::string("engine_") + size);
                if (ours > 0 && theirs > 0)
                    std::printf("  %-6s %7.1f ms / %7.1f ms = %.2f\n", size, 1000 * ours,
                                1000 * theirs, ours / theirs);
            }
        }
        engine = nullptr;
        door = nullptr;
        pages = nullptr;
    }
    benchmark::Shutdown();
    return status;
}
