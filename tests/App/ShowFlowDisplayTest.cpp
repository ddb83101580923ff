#include "FakeVirtualCamera.h"
#include "HostVRNApp.h"
#include "MainWindow.h"
#include "Models/CameraController.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramSessions.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Camera/InMemoryCameraSystem.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Web/WebCompositing.h"
#include "Services/HostLineSession.h"
#include "Services/NativeProgramAudio.h"
#include "StandInShowPages.h"
#include "StudioStandIn.h"
#include "Views/CallConsoleView.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/ContentView.h"
#include "Views/HostConnectionBar.h"
#include "Views/HostLineView.h"
#include "Views/HostVideoWindowView.h"
#include "Views/MainToolbar.h"
#include "Views/MyShowsView.h"
#include "Views/NativeHostAudioControls.h"
#include "Views/ScreenerConnectionWindow.h"
#include "Views/ScreenerSetupView.h"
#include "Views/ShowBrowserView.h"
#include "Views/StartShowView.h"
#include "Views/VideoConnectionBar.h"
#include "Views/VideoSetupView.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <vector>

namespace {

void screenshot(QWidget *window, const QString &name) {
    QTest::qWait(400); // let the pages and the X server paint
    QDir().mkpath(HOSTVRN_SCREENSHOT_DIR);
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QStringLiteral(HOSTVRN_SCREENSHOT_DIR "/%1.png").arg(name)));
}

// Waits for a state; the limit only ends a broken run (pages connect slowly on a busy
// machine).
bool eventually(const std::function<bool()> &done) {
    return StudioStandIn::waitUntil(done, 90000);
}

std::weak_ptr<InMemoryAudioSystem> engineAudio; // the latest engine's

// Waits while the engine's audio layer plays what is played on it, as an output would.
bool eventuallyPlaying(const std::function<bool()> &done) {
    return eventually([&] {
        if (const auto audio = engineAudio.lock()) {
            float out[2 * 2400]; // stereo
            audio->renderPlayback(out, 2400, nullptr);
        }
        return done();
    });
}

int rowOf(MyShowsView *shows, const QString &title) {
    const auto found = shows->table()->findItems(title, Qt::MatchExactly);
    return found.isEmpty() ? -1 : found.front()->row();
}

QString statusOf(StudioModel &studio, qint64 id) {
    for (const HostShow &show : studio.shows())
        if (show.id == id)
            return show.status;
    return {};
}

// The program output finds "Varnow Audio Mix" once the line connects, and a local audio
// setup a microphone.
std::unique_ptr<ProgramMediaEngine> engineWithAudioMix(UserDefaults &defaults) {
    auto audio = std::make_shared<InMemoryAudioSystem>();
    engineAudio = audio;
    audio->addDevice(AudioDevice{"desk-mic", "Desk Microphone", 1, 0});
    audio->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                 NativeProgramAudio::virtualDeviceName, 0, 2});
    return std::make_unique<ProgramMediaEngine>(defaults, audio,
                                                std::make_shared<AlertSoundInMemory>());
}

// The studio's camera over in-memory cameras and camera service.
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

template <typename Window> Window *openWindow() {
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<Window *>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Answerers whose question has not come yet. One left behind by a test that failed before
// its question came would answer a later test's question into a list long gone: each test
// ends by dropping them.
std::vector<QPointer<QTimer>> &pendingAnswers() {
    static std::vector<QPointer<QTimer>> timers;
    return timers;
}

void dropPendingAnswers() {
    for (const QPointer<QTimer> &timer : pendingAnswers())
        delete timer.data();
    pendingAnswers().clear();
}

// Answers the next question box, once it shows, with the named button, after its screenshot
// when one is named.
void answerNextQuestion(const QString &button, const QString &shot, QStringList &asked) {
    auto *poll = new QTimer;
    pendingAnswers().emplace_back(poll);
    poll->setInterval(100);
    QObject::connect(poll, &QTimer::timeout, [=, &asked] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        asked.append(box->text());
        if (!shot.isEmpty())
            screenshot(box, shot);
        for (QAbstractButton *candidate : box->buttons())
            if (candidate->text() == button)
                candidate->click();
    });
    poll->start();
}

HostVideoWindowView *videoWindow() {
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<HostVideoWindowView *>(widget);
            window && window->isVisible())
            return window;
    return nullptr;
}

// The pages are composited as the application composites them on this machine.
class WebCompositingAsTheApplication : public testing::Environment {
public:
    void SetUp() override { WebCompositing::chooseForThisMachine(); }
};
[[maybe_unused]] const auto *const webCompositing =
    testing::AddGlobalTestEnvironment(new WebCompositingAsTheApplication);

// The application against the stand-in's pages in real Chromium, in a real X server, signed
// in as the host with the given shows.
class ShowFlowDisplayTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb")
            << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
        trustWebCertificateForTesting(ServiceStandIn::certificateDer());
        serveShowPages(service.production);
    }
    void TearDown() override {
        dropPendingAnswers();
        // Sessions still open shut down once their window has gone, on the studio's engine:
        // they end before the studio does.
        if (content) {
            std::vector<std::weak_ptr<HostLineSession>> sessions;
            const ShowFlowState &flow = content->flow();
            for (const std::shared_ptr<HostLineSession> &session :
                 {flow.hostLine ? flow.hostLine->session : nullptr, flow.localAudio,
                  flow.screenerAudio})
                if (session)
                    sessions.push_back(session);
            // Still on air (a local setup plays into the mix): the host ends it.
            QStringList asked;
            if (app->onAir())
                answerNextQuestion("Quit", {}, asked);
            window->close();
            EXPECT_TRUE(eventually([&] {
                return std::all_of(sessions.begin(), sessions.end(),
                                   [](const auto &session) { return session.expired(); });
            }));
            dropPendingAnswers();
        }
        app.reset();
        EXPECT_EQ(liveWebEnginePages(), 0); // none left for the engine to find at exit
        trustWebCertificateForTesting({});
    }
    void signIn(const QJsonArray &shows) {
        service.production.setShows("host-production", shows);
        app = std::make_unique<HostVRNApp>(
            HostVRNApp::Setup{.defaults = *service.defaults,
                              .secrets = service.keyring,
                              .makeEngine = &engineWithAudioMix,
                              .makeCamera = inMemoryCamera(*service.defaults)});
        app->finishLaunching();
        window = app->newMainWindow();
        window->resize(1100, 760);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        content = window->content();
        app->studio().setUsername("host@example.com");
        app->studio().setPassword("secret");
        runTask(app->studio().signIn());
        ASSERT_TRUE(eventually(
            [&] { return content->showsView()->inputs().shows.size() == shows.size(); }));
    }

    // Presses Host on the show's row and waits for its host-line sheet to be ready to
    // connect; null (with the failure recorded) when it never is.
    HostLineView *openHostLineSheet(const QString &title) {
        content->showsView()->primaryButton(rowOf(content->showsView(), title))->click();
        if (!eventually([&] { return content->hostLineSheet() != nullptr; })) {
            ADD_FAILURE() << "no host-line sheet for " << title.toStdString();
            return nullptr;
        }
        HostLineView *sheet = content->hostLineSheet();
        if (!eventually([&] { return sheet->connectButton()->isEnabled(); })) {
            ADD_FAILURE() << sheet->statusLabel()->text().toStdString();
            return nullptr;
        }
        return sheet;
    }

    // Starts the show in the list and connects its host line: the console with its page.
    void openConsole(const QString &title) {
        const int row = rowOf(content->showsView(), title);
        ASSERT_GE(row, 0);
        content->showsView()->primaryButton(row)->click();
        ASSERT_TRUE(eventually([&] {
            return content->startView() && content->startView()->startButton()->isEnabled();
        }));
        screenshot(window, "10-start-page");

        content->startView()->startButton()->click();
        ASSERT_TRUE(eventually([&] { return content->hostLineSheet() != nullptr; }));
        HostLineView *sheet = content->hostLineSheet();
        ASSERT_TRUE(eventually([&] { return sheet->connectButton()->isEnabled(); }))
            << sheet->statusLabel()->text().toStdString();
        EXPECT_TRUE(content->connectionBar());
        screenshot(sheet, "11-host-line-sheet");

        sheet->connectButton()->click();
        ASSERT_TRUE(eventually([&] {
            return content->content() == ContentView::Content::console && !content->hostLineSheet();
        }));
    }

    StudioStandIn service;
    std::unique_ptr<HostVRNApp> app;
    MainWindow *window = nullptr;
    ContentView *content = nullptr;
};

// The whole host flow against the stand-in's pages in real Chromium: start a stopped show,
// prepare and connect its host line, mute, and end it from the list.
TEST_F(ShowFlowDisplayTest, StartHostMuteAndEndAShow) {
    QJsonObject morning = StudioStandIn::show(2, "Morning Call-In with a rather long title");
    morning["can_start"] = true;
    morning["video_enabled"] = false;
    signIn({morning});
    openConsole(morning["title"].toString());
    EXPECT_EQ(statusOf(app->studio(), 2), "live");
    HostConnectionBar *bar = content->connectionBar();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(eventually(
        [&] { return bar->muteButton()->isVisible() && bar->muteButton()->isEnabled(); }));
    EXPECT_EQ(bar->statusLabel()->text(), "Connected");
    screenshot(window, "12-console");

    // The keyboard goes round the whole window as it is seen: the bar, the tool bar, the dump
    // bar, into the console page, out of it and back to the bar; Shift+Tab the same way
    // back. Also once the window has brought its parts in line again after the page made
    // the widget it renders in (a message that came and went does it).
    app->studio().setMessage(QStringLiteral("A message that goes"));
    app->studio().setMessage(std::nullopt);
    QTest::qWait(300);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const auto round = [&](Qt::Key key, const QString &shots) {
        QStringList stops;
        bar->muteButton()->setFocus(key == Qt::Key_Tab ? Qt::TabFocusReason
                                                       : Qt::BacktabFocusReason);
        for (int press = 0; press < 30; ++press) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                            key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
            QTest::qWait(150); // the page moves its own focus in its own time
            QWidget *focused = QApplication::focusWidget();
            QString name = focused ? QString(focused->metaObject()->className()) : "none";
            if (auto *button = qobject_cast<QAbstractButton *>(focused))
                name = button->text();
            else if (focused && content->consoleView()->page()->isAncestorOf(focused))
                name = "page";
            if (stops.isEmpty() || stops.back() != name) {
                stops << name;
                if (!shots.isEmpty())
                    screenshot(window, shots.arg(stops.size(), 2, 10, QLatin1Char('0')));
            }
            if (focused == bar->muteButton())
                break;
        }
        return stops.join(" | ").toStdString();
    };
    const QStringList stops{"Audio/Video Setup", "My Shows", "Configure", "Refresh", "Sign Out",
                            "Buffering", "QComboBox", "Dump (Ctrl+D)", "page", "Mute Me"};
    EXPECT_EQ(round(Qt::Key_Tab, "12a-console-tab-%1"), stops.join(" | ").toStdString());
    QStringList back = stops.mid(0, stops.size() - 1);
    std::reverse(back.begin(), back.end());
    back << "Mute Me";
    EXPECT_EQ(round(Qt::Key_Backtab, {}), back.join(" | ").toStdString());

    // A second window while the first is live: its list offers no End for the live show.
    MainWindow *second = app->newMainWindow();
    second->resize(1100, 600);
    ASSERT_TRUE(QTest::qWaitForWindowActive(second));
    MyShowsView *secondList = second->content()->showsView();
    ASSERT_TRUE(eventually([&] { return rowOf(secondList, morning["title"].toString()) >= 0; }));
    const int secondRow = rowOf(secondList, morning["title"].toString());
    EXPECT_FALSE(secondList->endButton(secondRow));
    EXPECT_EQ(secondList->primaryButton(secondRow)->text(), "Host Show");
    screenshot(second, "12b-second-window-list-while-live");
    window->raise();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    screenshot(window, "12c-live-window-beside-the-second");
    second->close();
    ASSERT_TRUE(eventually([&] { return !second->isVisible(); }));
    EXPECT_TRUE(bar->session()->connected());

    // An arrow key on the focused delay picker, as a host looking at the choices presses
    // it: the delay on air stays, and the focus stays on the picker, off Dump.
    auto *dumpBar = window->findChild<ConsoleDumpBar *>();
    ASSERT_TRUE(dumpBar);
    ProgramMediaEngine &program = app->studio().program();
    const double delay = program.selectedDelaySeconds();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    dumpBar->delayPicker()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dumpBar->delayPicker(), Qt::Key_Down);
    QTest::qWait(300);
    EXPECT_EQ(program.selectedDelaySeconds(), delay);
    EXPECT_FALSE(program.delayChangePending());
    EXPECT_EQ(QApplication::focusWidget(), dumpBar->delayPicker());
    screenshot(window, "12d-console-arrow-key-on-delay");

    bar->muteButton()->click();
    ASSERT_TRUE(eventually([&] { return bar->muteButton()->text() == "Unmute Me"; }));
    screenshot(window, "13-console-muted");

    // "End Show" on the console page: the end form, then back to the list.
    WebPage &console = content->consoleView()->page()->browser().page();
    runTask(console.call("setTimeout(() => document.getElementById('endshow').click(), 0);", {}));
    ASSERT_TRUE(eventually([&] { return console.url().path() == "/hostcenter/end_show.php"; }));
    QTest::qWait(300);
    // The service's end page asks first: nothing has ended before its End is pressed.
    runTask(app->studio().refreshShows());
    EXPECT_EQ(statusOf(app->studio(), 2), "live");
    screenshot(window, "14-console-end-page");
    runTask(console.call(
        "setTimeout(() => document.forms.namedItem('dropall').requestSubmit(), 0);", {}));
    ASSERT_TRUE(eventually([&] { return content->content() == ContentView::Content::showList; }));
    ASSERT_TRUE(eventually([&] { return !content->flow().hostLine; }));
    ASSERT_TRUE(eventually([&] { return statusOf(app->studio(), 2) == "stopped"; }));
    EXPECT_FALSE(content->connectionBar());
    screenshot(window, "15-show-ended");
}

// Ctrl+Q on the host-line sheet quits the application as the menu does: the sheet gives
// way at once (its line goes with the window) instead of only closing itself.
TEST_F(ShowFlowDisplayTest, CtrlQOnTheHostLineSheetQuits) {
    QJsonObject evening = StudioStandIn::show(5, "Evening Call-In", "live");
    evening["video_enabled"] = false;
    signIn({evening});
    HostLineView *sheet = openHostLineSheet("Evening Call-In");
    ASSERT_NE(sheet, nullptr);
    const std::weak_ptr<HostLineSession> line = content->flow().hostLine->session;
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QStringList asked;
    if (app->onAir())
        answerNextQuestion("Quit", {}, asked);
    const QPointer<MainWindow> watched(window);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet, Qt::Key_Q,
                    Qt::ControlModifier);
    ASSERT_TRUE(eventually([&] { return !watched || !watched->isVisible(); }));
    EXPECT_TRUE(eventually([&] { return line.expired(); }));
    content = nullptr; // gone with its window
}

// Ctrl+Q just after Connect (Return or a click) on the host-line sheet, in the same burst of
// keys as Return, while the console's page is still fetching its first document, and once the
// sheet has gone: the line counts as on air from the press, so Quit asks first, and quits
// once the host says so, every time. The keys and the click go through the X server under a window
// manager where the machine has them (xdotool, openbox), as a host's do: a key pressed while the
// sheet still had the focus is sent to the sheet's window, which may be gone by the time it
// is read. (Tearing the console down then started its page's engine, which put a render
// widget into the half-destroyed window.)
struct AfterConnect {
    int milliseconds;
    bool click; // Connect clicked, else Return on it
};

void PrintTo(const AfterConnect &c, std::ostream *out) {
    *out << c.milliseconds << " ms after " << (c.click ? "a click" : "Return");
}

class CtrlQAfterConnect : public ShowFlowDisplayTest,
                          public testing::WithParamInterface<AfterConnect> {
protected:
    void SetUp() override {
        ShowFlowDisplayTest::SetUp();
        const QString openbox = QStandardPaths::findExecutable("openbox");
        if (openbox.isEmpty())
            return;
        // Exits at once where a window manager already runs.
        windowManager.start(openbox, {"--sm-disable"});
        windowManager.waitForStarted();
        QTest::qWait(500);
    }
    void TearDown() override {
        ShowFlowDisplayTest::TearDown();
        windowManager.terminate();
        windowManager.waitForFinished();
    }
    QProcess windowManager;
};

TEST_P(CtrlQAfterConnect, Quits) {
    QJsonObject evening = StudioStandIn::show(5, "Evening Call-In", "live");
    evening["video_enabled"] = false;
    signIn({evening});
    HostLineView *sheet = openHostLineSheet("Evening Call-In");
    ASSERT_NE(sheet, nullptr);
    const std::weak_ptr<HostLineSession> line = content->flow().hostLine->session;
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    // Connect was pressed: the question comes, and is answered with Quit.
    const AfterConnect when = GetParam();
    QStringList asked;
    QTimer answering;
    answering.setInterval(50);
    QObject::connect(&answering, &QTimer::timeout, [&asked, &answering, when] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        answering.stop(); // the screenshot waits in the event loop
        asked.append(box->text());
        if (when.milliseconds == 12 && !when.click)
            screenshot(box, "25-quit-question-with-connect");
        for (QAbstractButton *button : box->buttons())
            if (button->text() == "Quit")
                button->click();
        answering.start();
    });
    answering.start();
    const QPointer<MainWindow> watched(window);
    const QPointer<HostLineView> held(sheet);
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (!xdotool.isEmpty()) {
        sheet->connectButton()->setFocus();
        QTest::qWait(100);
        const QPoint button =
            sheet->connectButton()->mapToGlobal(sheet->connectButton()->rect().center());
        QStringList gesture = when.click ? QStringList{"mousemove",
                                                       "--sync",
                                                       QString::number(button.x()),
                                                       QString::number(button.y()),
                                                       "click",
                                                       "1"}
                                         : QStringList{"key", "Return"};
        gesture << "sleep" << QString::number(when.milliseconds / 1000.0) << "key"
                << "ctrl+q";
        // On its own, so the keys come at their times whatever this process is busy with.
        ASSERT_TRUE(QProcess::startDetached(xdotool, gesture));
    } else {
        if (when.click)
            sheet->connectButton()->click();
        else
            QTest::keyClick(sheet->connectButton(), Qt::Key_Return);
        if (when.milliseconds > 0)
            QTest::qWait(when.milliseconds);
        QWidget *target = QApplication::focusWidget();
        if (!target)
            target = held ? static_cast<QWidget *>(held.data()) : static_cast<QWidget *>(window);
        QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
    }
    EXPECT_TRUE(eventually([&] { return !watched || !watched->isVisible(); }));
    EXPECT_TRUE(eventually([&] { return line.expired(); }));
    EXPECT_EQ(asked, QStringList{"End the live session and quit?"});
    content = nullptr; // gone with its window
}

// The same burst as Return (as a host presses them), the sheet still up, closing, gone, and
// the console settled.
INSTANTIATE_TEST_SUITE_P(Delays, CtrlQAfterConnect,
                         testing::Values(AfterConnect{0, false}, AfterConnect{12, false},
                                         AfterConnect{50, false}, AfterConnect{100, false},
                                         AfterConnect{200, false}, AfterConnect{300, false},
                                         AfterConnect{500, false}, AfterConnect{600, false},
                                         AfterConnect{100, true}, AfterConnect{300, true}));

// The console's dump bar, expanded by its setting, in the real console. (What the console
// costs with the bar collapsed and expanded is measured by bench/App/ConsoleCpuBench.)
TEST_F(ShowFlowDisplayTest, TheConsoleShowsItsDumpBarExpanded) {
    QJsonObject show = StudioStandIn::show(2, "Morning Call-In");
    show["can_start"] = true;
    show["video_enabled"] = false;
    signIn({show});
    openConsole(show["title"].toString());
    auto *bar = qobject_cast<ConsoleDumpBar *>(content->consoleView()->dumpBar());
    ASSERT_TRUE(bar);
    const QString expanded = QString::fromLatin1(ConsoleDumpBar::expandedKey);
    service.defaults->setBoolean(expanded, false);
    ASSERT_TRUE(eventually([&] { return !bar->expanded(); }));
    service.defaults->setBoolean(expanded, true);
    ASSERT_TRUE(eventually([&] { return bar->expanded(); }));
    HostConnectionBar *line = content->connectionBar();
    ASSERT_TRUE(line);
    ASSERT_TRUE(eventually(
        [&] { return line->muteButton()->isVisible() && line->muteButton()->isEnabled(); }));
    screenshot(window, "16-console-dump-bar-expanded");
}

// "Connect Video (16:9)" on the host-line sheet: the line gives way to the video window, the
// call connects on the stand-in's video page and the console comes with the video bar.
TEST_F(ShowFlowDisplayTest, ConnectVideoOpensTheVideoWindow) {
    QJsonObject evening = StudioStandIn::show(5, "Evening Video Hour", "live");
    evening["video_enabled"] = true;
    signIn({evening});

    content->showsView()->primaryButton(rowOf(content->showsView(), "Evening Video Hour"))->click();
    ASSERT_TRUE(eventually([&] { return content->hostLineSheet() != nullptr; }));
    HostLineView *sheet = content->hostLineSheet();
    ASSERT_TRUE(eventually([&] { return sheet->video169Button()->isEnabled(); }))
        << sheet->statusLabel()->text().toStdString();
    screenshot(sheet, "16-host-line-sheet-video");

    sheet->video169Button()->click();
    ASSERT_TRUE(eventually([&] { return videoWindow() != nullptr; }));
    HostVideoWindowView *video = videoWindow();
    EXPECT_EQ(video->windowTitle(), "Host Video - Evening Video Hour");
    EXPECT_FALSE(content->flow().hostLine);
    ASSERT_TRUE(eventually([&] { return content->videoConnection()->connected(); }))
        << content->videoConnection()->error().value_or("").toStdString();
    EXPECT_TRUE(content->videoConnection()->widescreen());
    screenshot(video, "17-video-window");

    ASSERT_TRUE(eventually([&] { return content->content() == ContentView::Content::console; }));
    ASSERT_TRUE(content->videoBar());
    EXPECT_EQ(content->videoBar()->statusLabel()->text(), "Video connected");
    WebPage &console = content->consoleView()->page()->browser().page();
    ASSERT_TRUE(
        eventually([&] { return console.url().path() == "/hostcenter/current_session.php"; }));
    // The video window covered the main window: it comes forward and repaints first.
    window->raise();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::qWait(800);
    screenshot(window, "18-video-console");

    // The host closes the live video window: asked first, Cancel keeps the call.
    QStringList asked;
    answerNextQuestion("Cancel", "18a-video-close-question", asked);
    video->raise();
    video->activateWindow();
    video->QWidget::close();
    ASSERT_TRUE(eventually([&] { return asked.size() == 1; }));
    EXPECT_EQ(asked.front(), "End the live session and close this window?");
    QTest::qWait(300);
    ASSERT_TRUE(content->videoConnection());
    EXPECT_TRUE(content->videoConnection()->connected());
    EXPECT_TRUE(video->isVisible());
    // Once the host agrees the connection goes and the list comes back.
    answerNextQuestion("Close Window", {}, asked);
    video->QWidget::close();
    ASSERT_TRUE(eventually([&] { return !content->videoConnection(); }));
    EXPECT_EQ(asked.size(), 2);
    ASSERT_TRUE(eventually([&] { return !content->videoBar(); }));
    EXPECT_EQ(content->content(), ContentView::Content::showList);
}

// The toolbar's "Audio/Video Setup" outside a show: a local audio session on the real local
// page lists Chromium's devices by itself, records the microphone and plays it back.
TEST_F(ShowFlowDisplayTest, SetupRunsTheMicrophoneTestAndPlaysItBack) {
    signIn({});
    content->toolbar()->setupAction()->trigger();
    ASSERT_TRUE(eventually([&] { return content->setupSheet() != nullptr; }));
    VideoSetupView *sheet = content->setupSheet();
    ASSERT_TRUE(content->flow().localAudio);
    HostLineSession &local = *content->flow().localAudio;
    ASSERT_TRUE(eventually([&] { return !local.inputs().isEmpty() && local.phase() == "idle"; }))
        << local.phase().toStdString() << " " << local.error().value_or("").toStdString();
    NativeHostAudioControls *controls = sheet->audioControls();
    ASSERT_TRUE(controls);
    ASSERT_TRUE(eventually([&] { return controls->startTestButton()->isEnabled(); }));
    screenshot(sheet, "19-setup-local-idle");

    controls->startTestButton()->click();
    ASSERT_TRUE(eventuallyPlaying([&] { return local.phase() == "recordingSample"; }))
        << local.phase().toStdString() << " " << local.error().value_or("").toStdString();
    ASSERT_TRUE(eventually([&] { return controls->stopAndPlaybackButton()->isEnabled(); }));
    screenshot(sheet, "20-setup-recording");
    QTest::qWait(1000);
    controls->stopAndPlaybackButton()->click();
    ASSERT_TRUE(eventuallyPlaying([&] {
        return local.status() == "Playing your microphone sample…";
    })) << local.phase().toStdString()
        << " " << local.error().value_or("").toStdString();
    screenshot(sheet, "21-setup-playing-sample");
    ASSERT_TRUE(eventuallyPlaying(
        [&] { return local.phase() == "ready" && !local.isPerformingCommand(); }));
    EXPECT_EQ(local.error(), std::nullopt);

    sheet->closeButton()->click();
    ASSERT_TRUE(eventually([&] { return !content->setupSheet(); }));
    EXPECT_TRUE(content->flow().localAudio);
}

// Screening: the connection sheet over the screening page, "Audio Screener" opens the
// screener's window, which connects itself, and the page goes on to the console.
TEST_F(ShowFlowDisplayTest, ScreeningOpensTheScreenerWindow) {
    QJsonObject night = StudioStandIn::show(6, "Night Lines", "live");
    night["video_enabled"] = false;
    signIn({night});

    const int row = rowOf(content->showsView(), "Night Lines");
    ASSERT_GE(row, 0);
    content->showsView()->screenButton(row)->click();
    ASSERT_TRUE(eventually([&] { return content->screenerView() != nullptr; }));
    ScreenerSetupView *screening = content->screenerView();
    QDialog *sheet = screening->connectionSheet();
    ASSERT_TRUE(eventually([&] {
        return sheet->isVisible() && screening->audioButton()->isEnabled();
    })) << screening->statusLabel()->text().toStdString();
    EXPECT_EQ(screening->statusLabel()->text(), "Ready to connect");
    EXPECT_FALSE(screening->videoButton()->isEnabled());
    screenshot(sheet, "22-screener-sheet");

    screening->audioButton()->click();
    ASSERT_TRUE(eventually([&] { return openWindow<ScreenerConnectionWindow>() != nullptr; }));
    ScreenerConnectionWindow *screener = openWindow<ScreenerConnectionWindow>();
    EXPECT_EQ(screener->windowTitle(), "Screener Connection");
    ASSERT_TRUE(eventually([&] { return screening->consoleReady(); }));
    EXPECT_FALSE(sheet->isVisible());
    ASSERT_TRUE(eventually([&] { return screener->revealed(); }))
        << screening->error().value_or("").toStdString();
    EXPECT_FALSE(screening->error());
    screenshot(screener, "23-screener-window");
    // With a caller on the screener's line, Ctrl+W asks before it drops the caller, and
    // Ctrl+Q asks the quit question; Cancel keeps both.
    ASSERT_TRUE(eventually([&] { return screener->callerOnLine(); }));
    screener->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screener));
    QStringList asked;
    answerNextQuestion("Cancel", "23a-screener-close-question", asked);
    QTest::keyClick(screener, Qt::Key_W, Qt::ControlModifier);
    ASSERT_TRUE(eventually([&] { return asked.size() == 1; }));
    EXPECT_EQ(asked.front(), "End the live session and close this window?");
    answerNextQuestion("Cancel", "23b-screener-quit-question", asked);
    QTest::keyClick(screener, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(eventually([&] { return asked.size() == 2; }));
    EXPECT_EQ(asked.back(), "End the live session and quit?");
    QTest::qWait(300);
    EXPECT_TRUE(screener->isVisible());
    EXPECT_TRUE(window->isVisible());
    // Over the main window, and all of it on the screen.
    EXPECT_TRUE(screener->screen()->availableGeometry().contains(screener->frameGeometry()));
    EXPECT_LE(
        (screener->frameGeometry().center() - window->frameGeometry().center()).manhattanLength(),
        4);
    window->raise();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::qWait(600);
    screenshot(window, "24-screening-console");

    // The caller is still on the screener's line: Close asks first.
    answerNextQuestion("Close", {}, asked);
    screening->closeButton()->click();
    ASSERT_TRUE(eventually([&] { return !content->screenerView(); }));
    EXPECT_EQ(asked.back(), "End the live session and close the screening?");
    EXPECT_EQ(content->content(), ContentView::Content::showList);
    EXPECT_FALSE(content->flow().screenerAudio);
}

// Two main windows on one studio: the second window's Host is refused while the first one's
// line is on air, and its attempt changes nothing; quitting while on air asks once, Cancel
// keeps the line, Quit ends it.
TEST_F(ShowFlowDisplayTest, ASecondWindowIsRefusedAndQuittingOnAirAsks) {
    QJsonObject morning = StudioStandIn::show(1, "Morning Call-In", "live");
    morning["video_enabled"] = false;
    QJsonObject late = StudioStandIn::show(3, "Late Night Lines", "live");
    late["video_enabled"] = false;
    late["can_start"] = true;
    signIn({morning, late});

    HostLineView *sheet = openHostLineSheet("Morning Call-In");
    ASSERT_NE(sheet, nullptr);
    sheet->connectButton()->click();
    ASSERT_TRUE(eventually([&] { return content->content() == ContentView::Content::console; }));
    ProgramMediaEngine &engine = app->studio().program();
    ASSERT_TRUE(eventually([&] { return engine.hostCallActive(); }));
    const std::weak_ptr<HostLineSession> line = content->flow().hostLine->session;

    QPointer<MainWindow> second = app->newMainWindow();
    second->resize(1100, 760);
    ASSERT_TRUE(QTest::qWaitForWindowActive(second));
    MyShowsView *shows = second->content()->showsView();
    ASSERT_TRUE(eventually([&] { return shows->inputs().shows.size() == 2; }));
    shows->primaryButton(rowOf(shows, "Late Night Lines"))->click();
    const QString refusal =
        QStringLiteral("Disconnect from Morning Call-In before connecting to another session.");
    ASSERT_TRUE(eventually([&] { return shows->inputs().message == refusal; }));
    EXPECT_FALSE(second->content()->flow().hostLine);
    EXPECT_FALSE(second->content()->canSwitchServer());
    EXPECT_TRUE(engine.hostCallActive());
    EXPECT_TRUE(line.lock() && line.lock()->connected());
    screenshot(second, "25-second-window-refused");
    // The live show itself: there is nothing to disconnect from first, only the window to use.
    shows->primaryButton(rowOf(shows, "Morning Call-In"))->click();
    ASSERT_TRUE(eventually([&] {
        return shows->inputs().message == "Morning Call-In is live in another Varnow Host window.";
    }));
    EXPECT_FALSE(second->content()->flow().hostLine);
    screenshot(second, "25c-second-window-refused-live-show");
    // The live window is untouched: its console stays on its show, and no refusal shows.
    QTest::qWait(300);
    EXPECT_EQ(content->content(), ContentView::Content::console);
    ASSERT_TRUE(content->consoleView());
    EXPECT_EQ(content->consoleView()->showID(), 1);
    EXPECT_EQ(app->studio().selectedShowID(), 1);
    EXPECT_EQ(content->showsView()->inputs().message, std::nullopt);
    window->raise();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    screenshot(window, "25a-live-window-after-refusal");

    // Disconnect in the list asks first, saying what it ends; Cancel keeps the line.
    content->toolbar()->backAction()->trigger();
    ASSERT_TRUE(eventually([&] { return content->content() == ContentView::Content::showList; }));
    ASSERT_TRUE(content->connectionBar());
    QStringList disconnectAsked;
    answerNextQuestion("Cancel", "25d-disconnect-question", disconnectAsked);
    content->connectionBar()->disconnectButton()->click();
    ASSERT_TRUE(eventually([&] { return disconnectAsked.size() == 1; }));
    EXPECT_EQ(disconnectAsked.front(), "Disconnect from Morning Call-In?");
    QTest::qWait(300);
    EXPECT_TRUE(line.lock() && line.lock()->connected());

    // End on the list asks first too, and Cancel leaves the other live show running.
    MyShowsView *list = content->showsView();
    ASSERT_TRUE(list->endButton(rowOf(list, "Late Night Lines")));
    QStringList endAsked;
    answerNextQuestion("Cancel", "25e-end-question", endAsked);
    list->endButton(rowOf(list, "Late Night Lines"))->click();
    ASSERT_TRUE(eventually([&] { return endAsked.size() == 1; }));
    EXPECT_EQ(endAsked.front(), "End Late Night Lines?");
    QTest::qWait(300);
    EXPECT_FALSE(content->flow().endingShow);
    EXPECT_EQ(list->inputs().endingShowID, std::nullopt);
    runTask(app->studio().refreshShows());
    EXPECT_EQ(statusOf(app->studio(), 3), "live");

    // Sign Out in the second window would end the live line: it asks, and Cancel keeps it.
    QStringList signOutAsked;
    answerNextQuestion("Cancel", "25b-sign-out-question", signOutAsked);
    second->content()->toolbar()->signOutAction()->trigger();
    ASSERT_TRUE(eventually([&] { return signOutAsked.size() == 1; }));
    EXPECT_EQ(signOutAsked.front(), "End the live session and sign out?");
    QTest::qWait(300);
    EXPECT_TRUE(app->studio().signedIn());
    EXPECT_TRUE(line.lock() && line.lock()->connected());

    // Closing the window that holds nothing asks nothing.
    QStringList asked;
    second->close();
    ASSERT_TRUE(eventually([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !second;
    }));
    EXPECT_TRUE(asked.isEmpty());

    // The last window while on air: Cancel keeps everything running.
    answerNextQuestion("Cancel", "26-quit-question", asked);
    window->close();
    EXPECT_EQ(asked, QStringList{"End the live session and quit?"});
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(line.lock() && line.lock()->connected());
    EXPECT_TRUE(engine.hostCallActive());

    // Quit ends it: the window goes and the line with it.
    answerNextQuestion("Quit", {}, asked);
    app->quit();
    EXPECT_EQ(asked.size(), 2);
    ASSERT_TRUE(eventually([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return line.expired();
    }));
    content = nullptr;
    window = nullptr;
}

} // namespace
