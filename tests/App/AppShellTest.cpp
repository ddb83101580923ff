/*
 * Tests the application shell of HostVRNApp: its registry of single windows, its main windows and
 * menus, and closing or quitting while on air, on a termination signal or on a logout, plus the
 * update check and SingleInstance. Each fixture test builds its app from the shared
 * StudioStandIn's defaults and keyring. The helpers menuTexts and mnemonics read a main window's
 * menu bar back as strings. The call that shows a question box returns only once the box is
 * answered, so answerNextQuestion and QuestionAnswerer answer it from a 20 ms timer that fires
 * inside the box's own event loop and clicks a button by its text.
 */
#include "HostVRNApp.h"
#include "MainWindow.h"
#include "Models/CameraController.h"
#include "Models/ProgramMediaEngine.h"
#include "Models/ProgramSessions.h"
#include "Platform/Camera/CameraServiceManager.h"
#include "Platform/Camera/FakeCameraFeed.h"
#include "Platform/Camera/InMemoryCameraSystem.h"
#include "Platform/Permissions/PermissionService.h"
#include "Services/NativeProgramAudio.h"
#include "Services/UpdateController.h"
#include "SingleInstance.h"
#include "StudioStandIn.h"
#include "TerminationSignals.h"
#include "Views/AboutView.h"
#include "Views/CameraApprovalNotice.h"
#include "Views/ContentView.h"
#include "Views/DumpDelayView.h"
#include "WindowRegistry.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QPointer>
#include <QDialog>
#include <QLabel>
#include <QLockFile>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

// The mnemonic letters of the actions, in order, lower case; "?" for one without.
QString mnemonics(const QList<QAction *> &actions) {
    // Builds one character per action, so the result's length always equals the number of actions.
    QString letters;
    for (QAction *action : actions) {
        // An empty sequence means the text has no '&' letter; otherwise the sequence is Alt plus
        // that letter.
        const QKeySequence key = QKeySequence::mnemonic(action->text());
        // key() drops the Alt modifier, so "&File" gives "f" and not "alt+f".
        letters +=
            key.isEmpty() ? QStringLiteral("?") : QKeySequence(key[0].key()).toString().toLower();
    }
    return letters;
}

// Finds the menu whose title equals menuTitle once '&' is removed, and lists its items as text
// plus a space and the shortcut, such as "&Quit Ctrl+Q". Separators are skipped, and a title that
// matches no menu gives an empty list.
QList<QString> menuTexts(QMainWindow &window, const QString &menuTitle) {
    for (QAction *menu : window.menuBar()->actions()) {
        if (menu->text().remove('&') != menuTitle)
            continue;
        QList<QString> texts;
        for (QAction *item : menu->menu()->actions()) {
            if (item->isSeparator())
                continue;
            texts.append(item->text() + (item->shortcut().isEmpty()
                                             ? QString()
                                             : " " + item->shortcut().toString()));
        }
        return texts;
    }
    return {};
}

// Each test gets a fresh StudioStandIn; SetUp and TearDown guard the state the tests share through
// the app's settings.
class AppShellTest : public ::testing::Test {
protected:
    // An assertion in SetUp stops the test before its body runs, so no test runs while the
    // certificate reports an error.
    void SetUp() override { ASSERT_EQ(ServiceStandIn::certificateError(), QString()); }
    void TearDown() override {
        // Resets the feed key to Undefined, so the empty QString set by the update test does not
        // add the update item to later tests.
        AppInfo::overrideForTesting(UpdateController::feedKey, QJsonValue::Undefined);
    }
    // Builds an app without a camera factory; its studio model uses StudioStandIn::makeEngine.
    std::unique_ptr<HostVRNApp> makeApp() {
        return std::make_unique<HostVRNApp>(
            HostVRNApp::Setup{.defaults = *service.defaults,
                              .secrets = service.keyring,
                              .makeEngine = &StudioStandIn::makeEngine});
    }

    // Supplies the defaults and keyring to every app made here.
    StudioStandIn service;
};

TEST_F(AppShellTest, SingleWindowsOpenOnceAndComeBackAfterClosing) {
    auto app = makeApp();
    WindowRegistry &windows = app->windows();
    // An identifier that was never declared yields null, not a window.
    EXPECT_EQ(windows.open("no-such-window"), nullptr);
    QWidget *about = windows.open(HostVRNApp::aboutWindow);
    ASSERT_TRUE(about);
    EXPECT_EQ(about->windowTitle(), "About Varnow Host");
    EXPECT_EQ(about->size(), QSize(640, 560));
    EXPECT_GE(about->minimumWidth(), 600);
    EXPECT_GE(about->minimumHeight(), 480);
    // A second open of the same identifier returns the window already shown and creates no second
    // top level.
    EXPECT_EQ(windows.open(HostVRNApp::aboutWindow), about);
    EXPECT_EQ(QApplication::topLevelWidgets().count(about), 1);

    QPointer<QWidget> first(about);
    about->close();
    // Closing only schedules the deletion; flushing deferred deletes is what clears the QPointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_EQ(windows.window(HostVRNApp::aboutWindow), nullptr);
    // Once the old window is gone, open builds a new one.
    EXPECT_TRUE(windows.open(HostVRNApp::aboutWindow));
    EXPECT_FALSE(app->hasStudio()); // the About window needs no studio model
}

// Every window opens whole on the screen, also on a small one (run again on a laptop's
// 1366 × 768): main windows (File › New Window a step away from the window it came from)
// and the single windows; content taller than the screen scrolls instead of pushing the
// window off it.
TEST_F(AppShellTest, WindowsFitTheScreenTheyOpenOn) {
    auto app = makeApp();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Compares the frame geometry, which includes the title bar, with the screen area not taken by
    // panels.
    const auto fits = [&](QWidget *window) { return available.contains(window->frameGeometry()); };
    MainWindow *first = app->newMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(first));
    // The first window has no other to learn the frame's size from: its content fits.
    EXPECT_LE(first->width(), available.width());
    EXPECT_LE(first->height(), available.height());
    MainWindow *second = app->newMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(second));
    EXPECT_TRUE(fits(second)) << second->frameGeometry().bottom();
    // The second main window is placed a step away from the first rather than exactly on top of
    // it.
    EXPECT_NE(second->pos(), first->pos());
    for (const QString &identifier : {HostVRNApp::aboutWindow, HostVRNApp::delaySettingsWindow,
                                      HostVRNApp::delayPreviewWindow}) {
        SCOPED_TRACE(identifier.toStdString());
        QWidget *window = app->windows().open(identifier);
        ASSERT_TRUE(window);
        EXPECT_TRUE(fits(window)) << window->width() << " x " << window->height();
    }

    // A registry of its own with one window declared taller than any screen: 3000 high by default,
    // its content at least 2000.
    WindowRegistry windows;
    QPointer<QWidget> tall;
    windows.declare(
        "tall",
        {.title = "Tall", .defaultSize = QSize(500, 3000), .inset = 8, .makeContent = [&tall] {
             tall = new QWidget;
             tall->setMinimumSize(400, 2000);
             return tall.data();
         }});
    QWidget *window = windows.open("tall");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_TRUE(fits(window)) << window->height();
    ASSERT_TRUE(tall);
    // The test expects the scroll area two parents up from the content, with its viewport in
    // between.
    auto *scroll = qobject_cast<QScrollArea *>(tall->parentWidget()->parentWidget());
    ASSERT_TRUE(scroll);
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    // The content keeps its full minimum height of 2000 rather than being squeezed to fit the
    // window.
    EXPECT_EQ(tall->height(), 2000); // whole, within reach
    window->close();
}

TEST_F(AppShellTest, SingleWindowsCloseTheUsualWay) {
    auto app = makeApp();
    // Escape closes About and the preview but not the delay settings; Ctrl+W closes all three.
    const struct {
        const QString &identifier;
        bool escapeCloses;
    } cases[] = {{HostVRNApp::aboutWindow, true},
                 {HostVRNApp::delayPreviewWindow, true},
                 {HostVRNApp::delaySettingsWindow, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.identifier.toStdString());
        for (const QKeyCombination key :
             {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL, Qt::Key_W)}) {
            QPointer<QWidget> window = app->windows().open(c.identifier);
            ASSERT_TRUE(QTest::qWaitForWindowActive(window));
            // The key goes to the focused widget when there is one, where a real key press would
            // go.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget()
                                                        : window.data(),
                            key.key(), key.keyboardModifiers());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Ctrl+W always closes; Escape closes only where the case says it does.
            const bool closes = key.key() == Qt::Key_W || c.escapeCloses;
            EXPECT_EQ(bool(window), !closes) << key.key();
            // A window left open is closed before the next round, so each key is tried on a
            // freshly opened window.
            if (window)
                window->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // The About view's own Close button is a third way to close it.
    QWidget *about = app->windows().open(HostVRNApp::aboutWindow);
    auto *view = about->findChild<AboutView *>();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->closeButton()->text(), "Close");
    view->closeButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(app->windows().window(HostVRNApp::aboutWindow), nullptr);
}

// Every window of its own that closes on Escape (found by the key itself): Escape sent where
// the keyboard is, on an open list in it, closes only the list; the window stays, its choice
// as it was.
TEST_F(AppShellTest, EscapeOnAnOpenListClosesOnlyTheList) {
    auto app = makeApp();
    int lists = 0;
    // Walks every identifier the app declares, so a new single window is covered without changing
    // the test.
    for (const QString &identifier : app->windows().identifiers()) {
        SCOPED_TRACE(identifier.toStdString());
        QPointer<QWidget> window = app->windows().open(identifier);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.data(),
                        Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // It survived Escape, so it is not one of the windows this test is about; close it and
        // move on.
        if (window) {
            window->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            continue; // Escape does not close it
        }
        // Escape deleted the first one, so a new one is opened for the picker checks.
        window = app->windows().open(identifier);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        for (QComboBox *picker : window->findChildren<QComboBox *>()) {
            // Only pickers a user could reach are tried.
            if (!picker->isVisible() || !picker->isEnabled())
                continue;
            SCOPED_TRACE(picker->accessibleName().toStdString());
            ++lists;
            // Remembered to check that Escape on the list leaves the selection unchanged.
            const int shown = picker->currentIndex();
            picker->setFocus(Qt::TabFocusReason);
            picker->showPopup();
            // showPopup may show the list asynchronously, so the test waits for it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return picker->view()->isVisible(); }));
            // Sent to the focused widget, which with the list open is where a real Escape would
            // land.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            ASSERT_TRUE(window) << "Escape on the open list closed the window";
            EXPECT_TRUE(QTest::qWaitFor([&] { return !picker->view()->isVisible(); }));
            EXPECT_TRUE(window->isVisible());
            EXPECT_EQ(picker->currentIndex(), shown);
        }
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_GT(lists, 0); // the preview's pickers at least
}

TEST_F(AppShellTest, DelaySettingsWindowShowsTheStudioEngine) {
    auto app = makeApp();
    // Triggering the main window's action opens the delay settings single window.
    app->newMainWindow()->delaySettingsAction()->trigger();
    QWidget *window = app->windows().window(HostVRNApp::delaySettingsWindow);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Delay & Transcribe");
    EXPECT_GE(window->minimumWidth(), 540);
    EXPECT_GE(window->minimumHeight(), 440);
    auto *view = window->findChild<DumpDelayView *>();
    ASSERT_TRUE(view);
    // Opening this window creates the studio model, unlike About.
    EXPECT_TRUE(app->hasStudio());
    // With the dump delay off, the status label reads the standard one-second delay.
    app->studio().program().setDumpDelayEnabled(false);
    EXPECT_EQ(view->statusLabel()->text(), "Standard program delay · 1 second");
    EXPECT_EQ(app->windows().open(HostVRNApp::delaySettingsWindow), window);

    // The settings view's preview button opens the preview single window.
    view->previewButton()->click();
    QWidget *preview = app->windows().window(HostVRNApp::delayPreviewWindow);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->windowTitle(), "Dump Delay Preview");
    EXPECT_GE(preview->minimumWidth(), 760);
    EXPECT_GE(preview->minimumHeight(), 650);
}

TEST_F(AppShellTest, MainWindowsShowTheCameraApprovalNoticeOfTheStudiosCamera) {
    auto feed = std::make_shared<FakeCameraFeed::State>();
    // Same setup as makeApp plus a camera factory: an in-memory camera system, a fake permission
    // service, and fake feeds that all share one state.
    auto app = std::make_unique<HostVRNApp>(
        HostVRNApp::Setup{.defaults = *service.defaults,
                          .secrets = service.keyring,
                          .makeEngine = &StudioStandIn::makeEngine,
                          .makeCamera = [&](ProgramMediaEngine &engine) {
                              return std::make_shared<CameraController>(
                                  engine, *service.defaults,
                                  CameraController::Environment{
                                      std::make_shared<InMemoryCameraSystem>(),
                                      std::make_shared<FakePermissionService>(),
                                      {[feed] { return std::make_unique<FakeCameraFeed>(feed); },
                                       std::make_shared<FakeCameraServiceManager>(),
                                       ApplicationInstall{"/nowhere/bin/hostvrn", "/nowhere"}}});
                          }});
    MainWindow *window = app->newMainWindow();
    CameraController *camera = app->studio().camera();
    ASSERT_TRUE(camera);
    auto *notice = window->findChild<CameraApprovalNotice *>();
    ASSERT_TRUE(notice);
    // The notice stays hidden until the camera's output asks for approval.
    EXPECT_FALSE(notice->isVisible());
    camera->output().requestNeedsUserApproval(); // the code path; Linux never asks
    EXPECT_TRUE(notice->isVisible());
}

TEST_F(AppShellTest, MainWindowsShareOneStudioModelAndCarryTheMenus) {
    auto app = makeApp();
    MainWindow *first = app->newMainWindow();
    EXPECT_TRUE(app->hasStudio());
    EXPECT_EQ(first->windowTitle(), "Varnow Host");
    // Its own size, as far as the screen allows.
    const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
    // boundedTo caps each side on its own: on an 800 × 600 free area the window would be 800 ×
    // 600.
    EXPECT_EQ(first->size(), QSize(1000, 680).boundedTo(room));
    EXPECT_EQ(first->minimumSize(), QSize(820, 560).boundedTo(room));
    // Every menu and item has its own mnemonic letter within its menu.
    EXPECT_EQ(menuTexts(*first, "File"),
              (QList<QString>{"&New Window Ctrl+N", "&Close Window Ctrl+W", "&Quit Ctrl+Q"}));
    EXPECT_EQ(menuTexts(*first, "Window").size(), 1);
    // A plain ampersand after the mnemonic.
    EXPECT_EQ(first->delaySettingsAction()->text(), "&Delay && Transcribe");
    // No feed: no update item.
    EXPECT_EQ(menuTexts(*first, "Help"), QList<QString>{"&About Varnow Host"});
    // One letter per top-level menu: File, Window, Help.
    EXPECT_EQ(mnemonics(first->menuBar()->actions()), "fwh");

    first->aboutAction()->trigger();
    EXPECT_TRUE(app->windows().window(HostVRNApp::aboutWindow));

    app->studio().setUsername("host@example.com");
    app->studio().setPassword("secret");
    // Signing in through the shared studio model before the second window opens shows that both
    // windows read the same model.
    runTask(app->studio().signIn());
    MainWindow *second = app->newMainWindow();
    EXPECT_EQ(app->mainWindows().size(), 2);
    EXPECT_EQ(first->content()->screen(), ContentView::Screen::signedIn);
    EXPECT_EQ(second->content()->screen(), ContentView::Screen::signedIn);

    // Closing one of two main windows asks nothing and leaves one in the list once its deletion is
    // flushed.
    second->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(app->mainWindows().size(), 1);
    first->showMinimized();
    // raiseMainWindow also restores a minimized window.
    app->raiseMainWindow();
    EXPECT_FALSE(first->isMinimized());
}

// Answers the next question box, once it shows, with the named button; what it asked goes
// to `asked`.
void answerNextQuestion(const QString &button, QStringList &asked) {
    // Heap-allocated so it outlives this function; it answers only the first box it finds, then
    // stops. `asked` is captured by reference and must outlive the answer.
    auto *poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, button, &asked] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll->stop();
        // Deleted later because it is still inside its own timeout slot.
        poll->deleteLater();
        asked.append(box->text());
        // The button is matched by exact text; if none matches, the box stays open.
        for (QAbstractButton *candidate : box->buttons())
            if (candidate->text() == button)
                candidate->click();
    });
    poll->start();
}

// Answers every question that shows while it lives with the named button; what was asked
// goes to `asked`.
class QuestionAnswerer {
public:
    // Unlike answerNextQuestion it never stops: it answers each visible box for as long as it
    // lives.
    explicit QuestionAnswerer(QString button) : m_button(std::move(button)) {
        m_poll.setInterval(20);
        // The timer is a member, so destroying the answerer stops it and ends the connection that
        // captures this.
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // The isVisible check skips a box that is modal but already closing.
            if (!box || !box->isVisible())
                return;
            asked.append(box->text());
            for (QAbstractButton *candidate : box->buttons())
                if (candidate->text() == m_button)
                    candidate->click();
        });
        m_poll.start();
    }
    QStringList asked;

private:
    QString m_button;
    QTimer m_poll;
};

// Builds an engine whose audio system holds NativeProgramAudio's virtual device; the "program
// audio into the mix" case starts program audio on this engine.
std::unique_ptr<ProgramMediaEngine> engineWithAudioMix(UserDefaults &defaults) {
    auto audio = std::make_shared<InMemoryAudioSystem>();
    audio->addDevice(AudioDevice{NativeProgramAudio::virtualDeviceId,
                                 NativeProgramAudio::virtualDeviceName, 0, 2});
    return std::make_unique<ProgramMediaEngine>(defaults, audio,
                                                std::make_shared<AlertSoundInMemory>());
}

// Closing the last main window or Quit while on air asks once; Cancel keeps everything
// running, Quit closes every window. Nothing on air: no question.
TEST_F(AppShellTest, QuittingWhileOnAirAsksOnce) {
    // The object handed to the sessions as the flow that holds what is on air; shared by every
    // case and cleared at the end of each.
    QObject liveFlow;
    const struct {
        const char *what;
        // Puts a fresh app on air in one way, or not at all for the first case.
        void (*arrange)(HostVRNApp &, QObject &);
        bool quitByMenu;
    } cases[] = {
        {"nothing on air", [](HostVRNApp &, QObject &) {}, false},
        {"a connected session",
         [](HostVRNApp &app, QObject &flow) {
             app.studio().sessions().update(&flow, ProgramSessions::Holding{"Morning", true, {}});
         },
         false},
        {"program audio into the mix",
         [](HostVRNApp &app, QObject &) {
             runTask(app.studio().program().startAudio(std::nullopt, false));
         },
         true},
        {"a connected session, Quit",
         [](HostVRNApp &app, QObject &flow) {
             app.studio().sessions().update(&flow, ProgramSessions::Holding{"Morning", true, {}});
         },
         true},
        {"a caller on the screener's line",
         [](HostVRNApp &app, QObject &flow) {
             app.studio().sessions().setScreenerLine(&flow, [] { return true; });
         },
         false},
        {"a caller on the screener's line, Quit",
         [](HostVRNApp &app, QObject &flow) {
             app.studio().sessions().setScreenerLine(&flow, [] { return true; });
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto app =
            std::make_unique<HostVRNApp>(HostVRNApp::Setup{.defaults = *service.defaults,
                                                           .secrets = service.keyring,
                                                           .makeEngine = &engineWithAudioMix});
        QPointer<MainWindow> window = app->newMainWindow();
        app->openWindow(HostVRNApp::aboutWindow);
        c.arrange(*app, liveFlow);
        const bool onAir = app->onAir();
        // Every case but the first puts something on air.
        EXPECT_EQ(onAir, std::string(c.what) != "nothing on air");
        QAction *quit = nullptr;
        // Quit is found by its text in any menu, not by its position.
        for (QAction *menu : window->menuBar()->actions())
            for (QAction *item : menu->menu()->actions())
                if (item->text() == "&Quit")
                    quit = item;
        ASSERT_TRUE(quit);
        // Quit by the menu runs through a queued call, so events are processed once more before
        // the window is checked.
        const auto attempt = [&] {
            if (c.quitByMenu) {
                quit->trigger();
                QCoreApplication::processEvents(); // the menu's queued call
            } else {
                window->close();
            }
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        };

        QStringList asked;
        if (onAir) {
            // First round: Cancel must leave the window shown and the app still on air.
            answerNextQuestion("Cancel", asked);
            attempt();
            EXPECT_EQ(asked, QStringList{"End the live session and quit?"});
            ASSERT_TRUE(window);
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(app->onAir());
            answerNextQuestion("Quit", asked);
        }
        attempt();
        // On air, one question for Cancel and one for Quit; nothing on air, none at all.
        EXPECT_EQ(asked.size(), onAir ? 2 : 0);
        // The window is either deleted or hidden.
        EXPECT_FALSE(window && window->isVisible());
        // Quitting what was on air closes the single windows too.
        if (onAir) {
            QWidget *about = app->windows().window(HostVRNApp::aboutWindow);
            EXPECT_FALSE(about && about->isVisible());
        }
        // Clears every way of being on air before this iteration's app is destroyed.
        app->studio().sessions().update(&liveFlow, std::nullopt);
        app->studio().sessions().setScreenerLine(&liveFlow, nullptr);
        runTask(app->studio().program().stopAudio());
    }
}

// Quit from a sheet that its window drops while the question waits (its line ended
// elsewhere, say): the question stays, and Quit still ends the application.
TEST_F(AppShellTest, QuitAskedFromASheetThatGoesWhileTheQuestionWaits) {
    auto app = makeApp();
    QPointer<MainWindow> window = app->newMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // A window-modal child dialog; open() returns at once rather than waiting for it.
    QPointer<QDialog> sheet = new QDialog(window);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // Makes the sheet the active window, as if the Quit key had reached it.
    QApplication::setActiveWindow(sheet); // as the key that quits comes to it
    QObject liveFlow;
    app->studio().sessions().update(&liveFlow, ProgramSessions::Holding{"Morning", true, {}});

    QStringList asked;
    QTimer poll;
    poll.setInterval(20);
    // The first visible box drops the sheet while the question waits; a later tick finds the sheet
    // gone and answers Quit.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (sheet) {
            // The window dismisses and drops the sheet, as it does when its flow ends.
            sheet->done(QDialog::Accepted);
            sheet->deleteLater();
            return;
        }
        poll.stop();
        asked.append(box->text());
        for (QAbstractButton *candidate : box->buttons())
            if (candidate->text() == "Quit")
                candidate->click();
    });
    poll.start();
    // Returns only once the box has been answered.
    app->quit();
    EXPECT_FALSE(sheet);
    EXPECT_EQ(asked, QStringList{"End the live session and quit?"});
    EXPECT_TRUE(app->ending());
    // The main window is deleted later, so the test waits for the deferred deletion.
    ASSERT_TRUE(StudioStandIn::waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !window;
    }));
    app->studio().sessions().update(&liveFlow, std::nullopt);
}

// With another main window open only the window whose flow holds what is on air asks.
TEST_F(AppShellTest, ClosingAnotherWindowAsksOnlyForTheOneHoldingTheLiveSession) {
    auto app = makeApp();
    MainWindow *holding = app->newMainWindow();
    QPointer<MainWindow> other = app->newMainWindow();
    // The live session belongs to holding's content, not to the other window.
    app->studio().sessions().update(holding->content(),
                                    ProgramSessions::Holding{"Morning", true, {}});
    {
        // Goes with this block: no later question is answered by it.
        QuestionAnswerer none("Cancel");
        // The other window holds nothing live, so it closes without a question.
        other->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(none.asked.isEmpty());
        EXPECT_FALSE(other);
    }
    QStringList asked;

    // A second window keeps holding from being the last one, so its question is about this window
    // rather than quitting.
    QPointer<MainWindow> second = app->newMainWindow();
    answerNextQuestion("Cancel", asked);
    holding->close();
    EXPECT_EQ(asked, QStringList{"End the live session and close this window?"});
    // Cancel keeps the holding window open.
    EXPECT_TRUE(holding->isVisible());
    app->studio().sessions().update(holding->content(), std::nullopt);

    // A caller on the screener's line of a window is dropped with it: that window asks too.
    app->studio().sessions().setScreenerLine(second->content(), [] { return true; });
    answerNextQuestion("Cancel", asked);
    second->close();
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(asked.last(), "End the live session and close this window?");
    EXPECT_TRUE(second && second->isVisible());
    // The line reports no caller any more, so second no longer counts as on air.
    app->studio().sessions().setScreenerLine(second->content(), [] { return false; });
}

// SIGTERM and SIGINT end the application as Quit does, without a question even while on
// air: every window closes, and the live flow's sessions close with its window.
TEST_F(AppShellTest, TerminationSignalsEndAsQuitDoes) {
    // Each signal gets its own app and handler.
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
        auto app = makeApp();
        TerminationSignals termination;
        // The signal is tied to endOrderly here in the test itself.
        QObject::connect(&termination, &TerminationSignals::received, app.get(),
                         &HostVRNApp::endOrderly);
        QPointer<MainWindow> window = app->newMainWindow();
        app->openWindow(HostVRNApp::aboutWindow);
        QPointer<QWidget> shownAbout = app->windows().window(HostVRNApp::aboutWindow);
        ASSERT_TRUE(shownAbout);
        QObject liveFlow;
        app->studio().sessions().update(&liveFlow, ProgramSessions::Holding{"Morning", true, {}});
        ASSERT_TRUE(app->onAir());
        // Answers Quit if a question ever shows, so a question would be recorded instead of
        // blocking.
        QuestionAnswerer answerer("Quit");

        // Sends the signal to this process; the test expects TerminationSignals to turn it into
        // received.
        ASSERT_EQ(::raise(number), 0);
        // Ending is asynchronous; the test waits until the main window has been deleted.
        ASSERT_TRUE(StudioStandIn::waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !window;
        }));
        EXPECT_TRUE(answerer.asked.isEmpty());
        EXPECT_TRUE(app->ending());
        EXPECT_FALSE(shownAbout && shownAbout->isVisible());
        app->studio().sessions().update(&liveFlow, std::nullopt);
    }
}

// A logout while on air asks as Quit does where the session manager lets the application
// interact: Cancel keeps everything and cancels the logout. Without interaction, or with
// nothing on air, it ends orderly without asking.
TEST_F(AppShellTest, ALogoutWhileOnAirAsksWhereItMay) {
    // Only the case on air, allowed to interact and answered Cancel keeps the app running.
    const struct {
        const char *what;
        bool onAir;
        bool mayInteract;
        const char *answer;
        bool ends;
        bool asks;
    } cases[] = {
        {"nothing on air", false, true, "Cancel", true, false},
        {"on air, Cancel", true, true, "Cancel", false, true},
        {"on air, Quit", true, true, "Quit", true, true},
        {"on air, no interaction", true, false, "Cancel", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto app = makeApp();
        QPointer<MainWindow> window = app->newMainWindow();
        QObject liveFlow;
        if (c.onAir)
            app->studio().sessions().update(&liveFlow,
                                            ProgramSessions::Holding{"Morning", true, {}});
        QuestionAnswerer answerer(c.answer);
        bool interactionAsked = false;
        // The callback reports whether the session manager allows interaction; the return value is
        // whether the application ends.
        const bool ends = app->endForLogout([&] {
            interactionAsked = true;
            return c.mayInteract;
        });
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(ends, c.ends);
        EXPECT_EQ(app->ending(), c.ends);
        EXPECT_EQ(answerer.asked,
                  c.asks ? QStringList{"End the live session and quit?"} : QStringList{});
        // The session manager is asked for interaction only when there is something to ask.
        EXPECT_EQ(interactionAsked, c.onAir);
        // The window survives only when the logout was cancelled.
        EXPECT_EQ(bool(window), !c.ends);
        if (window) {
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(app->studio().sessions().live());
        }
        app->studio().sessions().update(&liveFlow, std::nullopt);
    }
}

TEST_F(AppShellTest, AnUpdateFeedKeyOfAnyValueAddsTheCheckDisabledUntilLaunched) {
    // An empty string is still a value, unlike Undefined, so it adds the updater.
    AppInfo::overrideForTesting(UpdateController::feedKey, QString());
    auto app = makeApp();
    ASSERT_TRUE(app->delegate().updater());
    // The updater exists from construction but starts only at finishLaunching.
    EXPECT_FALSE(app->delegate().updater()->started());
    MainWindow *window = app->newMainWindow();
    EXPECT_EQ(menuTexts(*window, "Help"),
              (QList<QString>{"&About Varnow Host", "Check for &Updates…"}));
    ASSERT_TRUE(window->checkForUpdatesAction());
    // The menu item exists but stays disabled until launch finishes.
    EXPECT_FALSE(window->checkForUpdatesAction()->isEnabled());
    EXPECT_FALSE(app->delegate().canCheckForUpdates());
    app->finishLaunching();
    EXPECT_TRUE(app->delegate().updater()->started());
    EXPECT_TRUE(app->delegate().canCheckForUpdates());
    EXPECT_TRUE(window->checkForUpdatesAction()->isEnabled());
    EXPECT_FALSE(QApplication::windowIcon().isNull());
}

// A later start raises the first and ends; a first still starting on a busy computer
// reaches its event loop seconds later, and the later start waits for its answer.
TEST(SingleInstanceTest, ALaterStartRaisesTheFirstAndEnds) {
    // With 0 and 4 seconds of blocked event loop, the later start must wait at least that long for
    // its answer.
    for (const int busySeconds : {0, 4}) {
        SCOPED_TRACE(busySeconds);
        QTemporaryDir folder;
        // The claim is made per name within the given folder.
        SingleInstance first("com.varnow.host.test", folder.path());
        ASSERT_TRUE(first.claim());
        int raised = 0;
        QObject::connect(&first, &SingleInstance::raiseRequested, [&] { ++raised; });

        SingleInstance second("com.varnow.host.test", folder.path());
        // The name is taken by first, so second loses its claim.
        EXPECT_FALSE(second.claim());
        // The first answers from this thread's event loop, so the request runs beside it.
        auto answered = std::async(std::launch::async, [&] { return second.requestRaise(); });
        // Blocks this thread's event loop, so the first cannot answer during the sleep.
        std::this_thread::sleep_for(std::chrono::seconds(busySeconds));
        // Polled rather than blocked on with get(), which would stop the event loop from which the
        // first answers.
        ASSERT_TRUE(StudioStandIn::waitUntil([&] {
            return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        EXPECT_TRUE(answered.get());
        EXPECT_EQ(raised, 1);

        // A different name in the same folder is claimed on its own.
        SingleInstance unrelated("com.varnow.host.other", folder.path());
        EXPECT_TRUE(unrelated.claim());
    }
}

// Two started at once: the one that lost the lock asks before the other listens, and is
// answered once it does.
TEST(SingleInstanceTest, ALaterStartWaitsForTheFirstToListen) {
    QTemporaryDir folder;
    // The first's lock, taken a moment before its socket listens.
    auto taken = std::make_unique<QLockFile>(folder.filePath("com.varnow.host.test.lock"));
    ASSERT_TRUE(taken->tryLock(0));
    SingleInstance second("com.varnow.host.test", folder.path());
    EXPECT_FALSE(second.claim());
    // The request starts while the lock is held and nobody is listening.
    auto answered = std::async(std::launch::async, [&] { return second.requestRaise(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Releasing the lock lets first claim it a second after the request began.
    taken.reset();
    SingleInstance first("com.varnow.host.test", folder.path());
    ASSERT_TRUE(first.claim());
    int raised = 0;
    QObject::connect(&first, &SingleInstance::raiseRequested, [&] { ++raised; });
    ASSERT_TRUE(StudioStandIn::waitUntil(
        [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // The request still pending from before first listened is answered once, raising first once.
    EXPECT_TRUE(answered.get());
    EXPECT_EQ(raised, 1);
}

TEST(SingleInstanceTest, NobodyRunningMeansNoAnswer) {
    QTemporaryDir folder;
    SingleInstance lone("com.varnow.host.test", folder.path());
    // No instance holds the name, so the request gets no answer and reports false.
    EXPECT_FALSE(lone.requestRaise(200));
}

} // namespace
