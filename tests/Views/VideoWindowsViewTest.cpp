#include "EngineFixture.h"
#include "FakeVirtualCamera.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Permissions/PermissionService.h"
#include "Platform/Web/FakeWebPage.h"
#include "Services/VirtualCameraOutput.h"
#include "Views/HostVideoWindowView.h"
#include "Views/LiveSessionQuestion.h"
#include "Views/ScreenerConnectionWindow.h"

#include <QAction>
#include <QDir>
#include <QGuiApplication>
#include <QJsonValue>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <functional>

namespace {

void screenshot(QWidget *window, const QString &name) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    QTest::qWait(200); // let the X server paint
    QDir().mkpath(HOSTVRN_SCREENSHOT_DIR);
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QStringLiteral(HOSTVRN_SCREENSHOT_DIR "/%1.png").arg(name)));
}

// The question over the window, once it shows.
QMessageBox *questionOver(QWidget *window) {
    QMessageBox *box = nullptr;
    const bool shown = QTest::qWaitFor([&] {
        box = window->findChild<QMessageBox *>();
        return box && box->isVisible();
    });
    return shown ? box : nullptr;
}

void answer(QMessageBox *box, const QString &button) {
    for (QAbstractButton *candidate : box->buttons())
        if (candidate->text() == button)
            candidate->click();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QShortcut *ctrlWOf(QWidget *window) {
    for (QShortcut *shortcut : window->findChildren<QShortcut *>())
        if (shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_W))
            return shortcut;
    return nullptr;
}

// Ctrl+W and the close button each ask whether to end the live session; Cancel is answered,
// and stillOpen checks what Cancel kept.
void cancelEachWayOfClosing(QWidget *window, QShortcut *ctrlW, const QString &shot,
                            const std::function<void()> &stillOpen) {
    const struct {
        const char *what;
        std::function<void()> close;
    } ways[] = {
        {"Ctrl+W", [&] { emit ctrlW->activated(); }},
        {"the close button", [&] { window->close(); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.what);
        way.close();
        QMessageBox *box = questionOver(window);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "End the live session and close this window?");
        screenshot(window, shot);
        answer(box, "Cancel");
        stillOpen();
    }
}

class VideoWindowTest : public EngineFixture {
protected:
    FakeWebPage *page = nullptr;
    std::unique_ptr<VirtualCameraOutput> output;
    std::unique_ptr<HostVideoConnection> connection;
    HostVideoWindowView *window = nullptr;

    void SetUp() override {
        EngineFixture::SetUp();
        addVirtualDevice();
        output = makeFakeVirtualCamera(*defaults,
                                       [] { return std::make_shared<FakeCameraFeed::State>(); });
        makeConnection();
    }
    void makeConnection() {
        connection.reset();
        window = nullptr;
        HostVideoConnection::Environment environment;
        environment.pageFactory = [this] {
            auto made = std::make_unique<FakeWebPage>();
            page = made.get();
            return made;
        };
        environment.permissions = std::make_shared<FakePermissionService>();
        environment.defaults = defaults.get();
        environment.externalApplication = std::optional<ExternalVideoLaunch>();
        environment.makeWindow = [this](HostVideoConnection &c) {
            auto made = std::make_unique<HostVideoWindowView>(c);
            window = made.get();
            return made;
        };
        connection = std::make_unique<HostVideoConnection>(
            HostShow{7, "Morning Call-In", "live", {}, {}, {}, {}, {}, {}}, "https://shows.example",
            "tok", *engine, *output, "", "", "", std::nullopt, environment);
    }
    void TearDown() override {
        connection.reset();
        EngineFixture::TearDown();
    }
    QMessageBox *question() const { return questionOver(window); }
    void connect() {
        page->finishLoad(QUrl("https://shows.example/hostcenter/current_session.php"));
        page->finishLoad(QUrl("https://shows.example/hostcenter/video/?showid=7"));
        page->post("hostVideoStatus", "connected");
        QTest::qWait(50);
    }
};

} // namespace

// The window opens as large as the screen's free area allows for the feed, the page at the
// feed's aspect below the picker bar, nothing outside the area, and centred on the window
// it was opened from as far as the area lets it.
TEST_F(VideoWindowTest, OpensFittedToTheScreenAndCentredOnItsMainWindow) {
    QWidget main;
    main.resize(1000, 680);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    main.move(area.topLeft() + QPoint(40, 20));
    main.show();
    for (const bool widescreen : {false, true}) {
        SCOPED_TRACE(widescreen ? "16:9" : "4:3");
        // Opened from the main window, as the host does.
        main.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
        defaults->setBoolean(HostVideoConnection::widescreenKey, widescreen);
        makeConnection();
        connection->present();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        QTest::qWait(50); // the frame settles
        const QRect frame = window->frameGeometry();
        const QSize feed = widescreen ? QSize(1280, 720) : QSize(1024, 768);
        EXPECT_TRUE(area.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "×" << frame.height();
        // The page keeps the feed's aspect, as large as it fits, never above the feed.
        const int page = window->height() - HostVideoConnection::pickerBarHeight;
        EXPECT_NEAR(double(page) * feed.width() / feed.height(), window->width(), 2.0);
        EXPECT_LE(window->width(), feed.width());
        EXPECT_TRUE(window->width() == feed.width() || frame.height() >= area.height() - 2 ||
                    frame.width() >= area.width() - 2)
            << window->width() << "×" << window->height();
        // Centred on the main window, moved in only where the area ends.
        const QPoint centre = main.frameGeometry().center();
        const int left = std::clamp(centre.x() - frame.width() / 2, area.left(),
                                    area.right() + 1 - frame.width());
        const int top = std::clamp(centre.y() - frame.height() / 2, area.top(),
                                   area.bottom() + 1 - frame.height());
        EXPECT_NEAR(frame.left(), left, 2);
        EXPECT_NEAR(frame.top(), top, 2);
        screenshot(window, widescreen ? "host-video-fitted-16x9" : "host-video-fitted-4x3");
        window->QWidget::close();
    }
}

TEST_F(VideoWindowTest, ShowsProgressThenThePickerCameraInputAndErrors) {
    connection->present();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Host Video - Morning Call-In");
    EXPECT_TRUE(window->loadingNote()->isVisible());
    EXPECT_FALSE(window->standardButton()->isVisible());
    screenshot(window, "host-video-opening");

    connect();
    EXPECT_FALSE(window->loadingNote()->isVisible());
    EXPECT_TRUE(window->standardButton()->isChecked());
    page->post("hostVideoStatus",
               QJsonObject{{"kind", "cameraResolution"}, {"width", 1920}, {"height", 1080}});
    EXPECT_EQ(window->cameraInputLabel()->text(), "Camera input 1920 × 1080");
    EXPECT_TRUE(window->cameraInputLabel()->isVisible());

    // Live, the switch is asked for first (it puts a countdown on the camera): Cancel keeps
    // the feed, "Switch Feed" switches it.
    for (const char *button : {"Cancel", "Switch Feed"}) {
        SCOPED_TRACE(button);
        window->wideButton()->click();
        QMessageBox *box = question();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "Switch the camera feed to 16:9 (1280 × 720)?");
        EXPECT_FALSE(connection->widescreen());
        EXPECT_TRUE(window->standardButton()->isChecked());
        screenshot(window, "host-video-feed-question");
        answer(box, button);
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(connection->widescreen());
    EXPECT_TRUE(window->wideButton()->isChecked());
    page->finishLoad(QUrl("https://shows.example/hostcenter/login.php"));
    page->delegate()->allowResponse(QUrl("https://shows.example/hostcenter/video/"), 409);
    EXPECT_EQ(window->errorLabel()->text(), "This show is no longer in session.");
    EXPECT_TRUE(window->errorLabel()->isVisible());
    screenshot(window, "host-video-connected-error");

    // Closing the window, once the host agrees, ends the connection once.
    window->QWidget::close();
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    answer(box, "Close Window");
    EXPECT_TRUE(connection->closed());
}

TEST_F(VideoWindowTest, KeepsThePageCoveredUntilTheVideoPageItselfHasLoaded) {
    connection->present();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->pageCover()->isVisible());
    page->finishLoad(QUrl("https://shows.example/hostcenter/current_session.php"));
    WebNavigation away;
    away.url = QUrl("https://shows.example/hostcenter/login.php");
    EXPECT_FALSE(page->navigate(away));
    // The failure ends the progress but not the cover.
    EXPECT_TRUE(window->errorLabel()->isVisible());
    EXPECT_FALSE(window->loadingNote()->isVisible());
    EXPECT_TRUE(window->pageCover()->isVisible());
    screenshot(window, "host-video-refused");

    page->finishLoad(QUrl("https://shows.example/hostcenter/video/?showid=7"));
    EXPECT_FALSE(window->pageCover()->isVisible());
}

// Closing the window ends the call: while live, Ctrl+W and the close button ask first and
// Cancel keeps the call; before the call is live, and once the application ends, they close
// at once.
TEST_F(VideoWindowTest, ClosingALiveCallAsksFirst) {
    connection->present();
    ASSERT_NE(window, nullptr);
    connect();
    ASSERT_TRUE(connection->connected());
    QShortcut *ctrlW = ctrlWOf(window);
    ASSERT_TRUE(ctrlW);
    cancelEachWayOfClosing(window, ctrlW, "host-video-close-question", [&] {
        EXPECT_FALSE(connection->closed());
        EXPECT_TRUE(connection->connected());
        EXPECT_TRUE(window->isVisible());
    });
    QPointer<QWidget> watched(window);
    emit ctrlW->activated();
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    answer(box, "Close Window");
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(!watched || !watched->isVisible());
}

// Ctrl+Q in the live video window reaches the application's Quit (which asks while live),
// as it does in the main window; the window itself stays until the host has answered.
TEST_F(VideoWindowTest, CtrlQQuitsFromTheVideoWindow) {
    QWidget mainWindow;
    auto *quit = new QAction("Quit", &mainWindow);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    mainWindow.addAction(quit);
    int quits = 0;
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    mainWindow.show();
    connection->present();
    ASSERT_NE(window, nullptr);
    connect();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(connection->connected());
}

TEST_F(VideoWindowTest, ClosingBeforeTheCallIsLiveOrAsTheApplicationEndsAsksNothing) {
    for (const bool ending : {false, true}) {
        SCOPED_TRACE(ending ? "application ending" : "not yet live");
        makeConnection();
        connection->present();
        QPointer<HostVideoWindowView> shown(window);
        ASSERT_TRUE(shown);
        if (ending)
            connect();
        LiveSessionQuestion::setApplicationEnding(ending);
        shown->QWidget::close();
        LiveSessionQuestion::setApplicationEnding(false);
        EXPECT_TRUE(connection->closed());
        EXPECT_FALSE(shown && shown->findChild<QMessageBox *>());
    }
}

TEST(ScreenerConnectionWindowTest, CoversThePageUntilRevealedAndReportsOnlyTheHostsClose) {
    FakeWebPage page;
    int closedByUser = 0;
    auto window = std::make_unique<ScreenerConnectionWindow>(page, "Screener Connection",
                                                             [&] { ++closedByUser; });
    EXPECT_EQ(window->windowTitle(), "Screener Connection");
    EXPECT_FALSE(window->revealed());
    screenshot(window.get(), "screener-connecting");
    window->reveal();
    EXPECT_TRUE(window->revealed());
    window->QWidget::close();
    EXPECT_EQ(closedByUser, 1);

    auto second = std::make_unique<ScreenerConnectionWindow>(page, "Screen Video - Late",
                                                             [&] { ++closedByUser; });
    second->close();
    EXPECT_EQ(closedByUser, 1);
}

// While a caller is on the screener's line (the page's call is open), Ctrl+W and the close
// button ask first and Cancel keeps the window and the call; "Close Window" closes it and
// reports the host's close. Ctrl+Q reaches the application's Quit from this window too.
TEST(ScreenerConnectionWindowTest, ClosingWithACallerOnTheLineAsksAndCtrlQQuits) {
    QWidget mainWindow;
    auto *quit = new QAction("Quit", &mainWindow);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    mainWindow.addAction(quit);
    int quits = 0;
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    mainWindow.show();

    FakeWebPage page;
    QString status = "open";
    page.evaluator = [&](const QString &) { return QJsonValue(status); };
    int closedByUser = 0;
    auto window = std::make_unique<ScreenerConnectionWindow>(page, "Screener Connection",
                                                             [&] { ++closedByUser; });
    window->reveal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->callerOnLine(); }));

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window->isVisible());

    QShortcut *ctrlW = ctrlWOf(window.get());
    ASSERT_TRUE(ctrlW);
    cancelEachWayOfClosing(window.get(), ctrlW, "screener-close-question", [&] {
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(closedByUser, 0);
    });
    emit ctrlW->activated();
    QMessageBox *box = questionOver(window.get());
    ASSERT_TRUE(box);
    answer(box, "Close Window");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }));
    EXPECT_EQ(closedByUser, 1);

    // Once the caller has gone, the window closes at once.
    status = "closed";
    auto second = std::make_unique<ScreenerConnectionWindow>(page, "Screener Connection",
                                                             [&] { ++closedByUser; });
    QTest::qWait(700);
    EXPECT_FALSE(second->callerOnLine());
    second->QWidget::close();
    EXPECT_EQ(closedByUser, 2);
    EXPECT_FALSE(second->findChild<QMessageBox *>());
}
