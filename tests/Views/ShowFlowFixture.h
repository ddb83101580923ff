#pragma once

#include "FakeVirtualCamera.h"
#include "HostLineSnapshot.h"
#include "Models/CameraController.h"
#include "Models/MainThreadTimers.h"
#include "Platform/Audio/InMemoryAudioSystem.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Camera/InMemoryCameraSystem.h"
#include "Platform/Clock/HostClock.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Web/FakeWebPage.h"
#include "Services/HostLineSession.h"
#include "StudioStandIn.h"
#include "Views/ContentView.h"
#include "Views/ScreenerSetupView.h"
#include "Views/ShowBrowserView.h"

#include <QJsonArray>
#include <QTest>
#include <gtest/gtest.h>

// Show-flow views over sessions and show pages on fake pages, a studio model on the
// service stand-in, in-memory audio and a fake clock for the sessions' timers.
class ShowFlowFixture : public ::testing::Test {
protected:
    ScopedFakeHostClock clock;
    FakeMainThreadTimers timers{clock.clock};
    StudioStandIn service;
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>();
    std::shared_ptr<InMemoryAudioSystem> audioSystem = std::make_shared<InMemoryAudioSystem>();
    std::shared_ptr<InMemoryCameraSystem> cameras = std::make_shared<InMemoryCameraSystem>();
    std::shared_ptr<FakeCameraFeed::State> feed = std::make_shared<FakeCameraFeed::State>();
    int sessionsMade = 0;
    int enginesMade = 0;
    std::vector<std::weak_ptr<HostLineSession>> flowSessions;
    FakeWebPage *videoPage = nullptr;   // the latest video connection's page
    FakeWebPage *sessionPage = nullptr; // the latest session's page
    bool pageViews = false;             // show pages made from now on have a view

    // The studio's camera over in-memory cameras and camera service; made on first use.
    void giveStudioACamera() {
        service.studio().setCameraFactory([this](ProgramMediaEngine &engine) {
            return std::make_shared<CameraController>(
                engine, *service.defaults, fakeCameraEnvironment(cameras, permissions, feed),
                timers);
        });
    }

    // A dropped session shuts down after its holder has gone; it must end before the
    // studio's engine does.
    bool flowSessionsEnded() {
        return waitUntil([&] {
            return std::all_of(flowSessions.begin(), flowSessions.end(),
                               [](const auto &session) { return session.expired(); });
        });
    }

    static FakeWebPage &fake(WebPage &page) { return static_cast<FakeWebPage &>(page); }
    static FakeWebPage &pageOf(const HostLineSession &session) { return fake(session.page()); }
    static FakeWebPage &pageOf(const ShowBrowserView *view) { return fake(view->browser().page()); }

    AuthenticatedShowBrowser::Environment pages() {
        AuthenticatedShowBrowser::Environment environment;
        environment.pageFactory = [this] {
            auto made = std::make_unique<FakeWebPage>();
            made->makesView = pageViews;
            return made;
        };
        environment.permissions = permissions;
        environment.openInBrowser = [](const QUrl &) {};
        return environment;
    }
    HostLineSession::Services sessionServices() {
        HostLineSession::Services s;
        s.pages = [this] {
            auto made = std::make_unique<FakeWebPage>();
            sessionPage = made.get();
            return made;
        };
        s.permissions = permissions;
        s.audioSystem = audioSystem;
        s.timers = &timers;
        s.scriptFolder = QStringLiteral(":/no-scripts");
        return s;
    }
    ContentView::Services services() {
        ContentView::Services s;
        s.makeSession = [this](BackendClient::Server server, std::optional<qint64> showID,
                               std::optional<QString> token, AudioSetupPreferences &preferences,
                               ProgramMediaEngine &program) {
            ++sessionsMade;
            auto session = std::make_shared<HostLineSession>(server, showID, token, preferences,
                                                             program, sessionServices());
            flowSessions.push_back(session);
            return session;
        };
        s.pages = pages();
        s.audioDevice = {[] { return false; }, [] {}, {}};
        s.makeEngine = [this](UserDefaults &defaults) {
            ++enginesMade;
            return StudioStandIn::makeEngine(defaults);
        };
        s.video.pageFactory = [this] {
            auto made = std::make_unique<FakeWebPage>();
            videoPage = made.get();
            return made;
        };
        s.video.permissions = permissions;
        s.video.defaults = service.defaults.get();
        s.video.externalApplication = std::optional<ExternalVideoLaunch>();
        return s;
    }
    std::shared_ptr<HostLineSession> makeSession(qint64 showID = 1) {
        return std::make_shared<HostLineSession>(
            BackendClient::Server::production, showID, QStringLiteral("host-production"),
            service.studio().audioPreferences(), service.studio().program(), sessionServices());
    }

    static QJsonObject snapshot(const QString &phase, bool muted = false) {
        QJsonObject report = hostLineSnapshot(phase);
        report["muted"] = muted;
        report["programRequested"] = false;
        return report;
    }
    static void report(HostLineSession &session, const QString &phase, bool muted = false) {
        ASSERT_TRUE(
            pageOf(session).post(HostLineSession::messageHandlerName, snapshot(phase, muted)));
        drain();
    }
    // The page commands a session sent, by action.
    static QStringList commands(const HostLineSession &session) {
        QStringList out;
        for (const auto &call : pageOf(session).calls) {
            const QJsonValue action = call.arguments.value("action");
            if (action.isString())
                out.append(action.toString());
        }
        return out;
    }
    static void drain() {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            // Outside a running event loop, deleteLater waits for this.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // A state the flow reaches over the stand-in's service: a busy machine running other tests
    // beside this one can take seconds; the wait ends as soon as the state is there.
    static bool waitUntil(const std::function<bool()> &done) {
        return StudioStandIn::waitUntil(done, 30000);
    }
    void signIn() {
        service.studio().setUsername("host@example.com");
        service.studio().setPassword("secret");
        runTask(service.studio().signIn());
    }
    // Screens the show in the window and puts a caller on the screener's line: the screening
    // page opens the screener window, whose call the page says is open.
    void putCallerOnScreenerLine(ContentView &window, const HostShow &show) {
        window.screenShow(show);
        ASSERT_TRUE(waitUntil([&] { return window.content() == ContentView::Content::screening; }));
        FakeWebPage &screening = pageOf(window.screenerView()->page());
        const QString base = service.production.baseAddress();
        screening.currentUrl = QUrl(base + "/hostcenter/current_session.php");
        WebNavigation launch; // the page's own launch: a new window the host asked for
        launch.url =
            QUrl(base + "/hostcenter/webrtc?mode=screener&showid=" + QString::number(show.id));
        launch.mainFrame = false;
        launch.newWindow = true;
        launch.userInitiated = true;
        auto *screener = static_cast<FakeWebPage *>(screening.requestWindow(launch));
        ASSERT_TRUE(screener);
        screener->evaluator = [](const QString &) { return QJsonValue("open"); };
        ASSERT_TRUE(waitUntil([&] { return window.screenerView()->callerOnLine(); }));
    }
    void setShows(const QJsonArray &shows) {
        service.production.setShows("host-production", shows);
        runTask(service.studio().refreshShows());
        drain();
    }
};
