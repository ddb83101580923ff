/*
 * Exercises the host show-flow views (the host line sheet, the connection bar, the background
 * audio holder and the start-show view) against a fixture that supplies sessions and fake web
 * pages. Tests drive phases into a HostLineSession, wait until it has no command in flight, and
 * then check which buttons are shown, enabled or focused and which commands reached the page.
 * Several fakes hold page replies open through a responder so that a test can observe a command
 * mid-flight and then settle it by hand.
 */
#include "ShowFlowFixture.h"
#include "Views/BackgroundHostAudio.h"
#include "Views/HostConnectionBar.h"
#include "Views/HostLineView.h"
#include "Views/LiveSessionQuestion.h"
#include "Views/StartShowView.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

class HostLineViewTest : public ShowFlowFixture {
protected:
    // Tests that need an untouched page reassign this before calling makeView, because each view
    // takes the session at construction.
    std::shared_ptr<HostLineSession> session = makeSession();
    int closes = 0;
    // Records each openVideo argument in order: the 16:9 button sends true, the 4:3 button false,
    // and the show-video button nullopt.
    QList<std::optional<bool>> videoRequests;

    // Builds show 1, "Morning", live, with the given listing flag, and drains pending work so the
    // view's startup tasks have run before a test inspects it.
    std::unique_ptr<HostLineView> makeView(std::optional<bool> videoEnabled,
                                           std::optional<QString> token = QStringLiteral("t"),
                                           bool videoOpen = false) {
        HostShow show;
        show.id = 1;
        show.title = "Morning";
        show.status = "live";
        show.videoEnabled = videoEnabled;
        auto view = std::make_unique<HostLineView>(
            HostLineView::Inputs{show, token, videoOpen}, session,
            HostLineView::Actions{
                .close = [this] { ++closes; },
                .openVideo = [this](std::optional<bool> f) { videoRequests.append(f); },
                .openSetup = [] {}},
            pages());
        drain();
        return view;
    }
    // Counts as enabled only when both aspect buttons are; one enabled alone reads as disabled.
    bool videoEnabled(const HostLineView &view) const {
        return view.video43Button()->isEnabled() && view.video169Button()->isEnabled();
    }
};

TEST_F(HostLineViewTest, ButtonsFollowThePhase) {
    auto view = makeView(true);
    // setUp is the prepare button's visibility; connectShown, connectEnabled and disconnect cover
    // the connect and disconnect buttons. In this table only "ready" enables Connect, and only
    // "connected" and "reconnecting" swap Connect for Disconnect.
    const struct {
        const char *phase;
        bool setUp, connectShown, connectEnabled, disconnect;
    } cases[] = {
        {"loading", false, true, false, false},      {"idle", true, true, false, false},
        {"preparing", false, true, false, false},    {"ready", false, true, true, false},
        {"connecting", false, true, false, false},   {"connected", false, false, false, true},
        {"reconnecting", false, false, false, true}, {"disconnecting", false, true, false, false},
        {"disconnected", true, true, false, false},  {"failed", true, true, false, false},
    };
    for (const auto &c : cases) {
        report(*session, c.phase);
        // Waiting for idle commands first lets any command a phase sets off finish before the
        // buttons are read.
        ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
        SCOPED_TRACE(c.phase);
        EXPECT_EQ(view->prepareButton()->isVisibleTo(view.get()), c.setUp);
        EXPECT_EQ(view->connectButton()->isVisibleTo(view.get()), c.connectShown);
        EXPECT_EQ(view->connectButton()->isEnabled(), c.connectEnabled);
        EXPECT_EQ(view->disconnectButton()->isVisibleTo(view.get()), c.disconnect);
        EXPECT_EQ(view->statusLabel()->text(), session->status());
        // Video waits while the line loads; the automatic setup has run by now.
        const bool loading =
            c.phase == QLatin1String("loading") || c.phase == QLatin1String("preparing");
        // Video is enabled in every phase except "loading" and "preparing".
        EXPECT_EQ(videoEnabled(*view), !loading);
    }
    // The listing said video is available, so no explanatory note is shown.
    EXPECT_FALSE(view->videoNote()->isVisibleTo(view.get()));
    view->video169Button()->click();
    view->video43Button()->click();
    EXPECT_EQ(videoRequests, (QList<std::optional<bool>>{true, false}));
}

TEST_F(HostLineViewTest, PreparesOnceAPresentationAndNotAfterClose) {
    auto view = makeView(true);
    report(*session, "idle");
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    report(*session, "ready");
    report(*session, "idle");
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    // Idle triggers the automatic prepare, and a later return to idle in the same presentation
    // must not issue a second one.
    EXPECT_EQ(commands(*session).count("prepare"), 1);
    EXPECT_FALSE(view->loadingHostLine());

    // Close pressed before the setup task runs: nothing is prepared.
    session = makeSession();
    auto closing = makeView(true);
    // Posting the snapshot straight to the page handler, without waiting, queues the setup task so
    // that Close can be clicked before it runs.
    ASSERT_TRUE(pageOf(*session).post(HostLineSession::messageHandlerName, snapshot("idle")));
    closing->closeButton()->click();
    drain();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(commands(*session).contains("prepare"));
    EXPECT_FALSE(closing->loadingHostLine());
    // After Close the sheet disables Close and the video buttons, so nothing can be pressed twice
    // during teardown.
    EXPECT_FALSE(closing->closeButton()->isEnabled());
    EXPECT_FALSE(videoEnabled(*closing));
}

// While the setup puts the saved devices back after the page is ready, the sheet says what
// it waits for, and Close still closes.
TEST_F(HostLineViewTest, WhileTheSetupFinishesTheSheetSaysSoAndCloseStaysUsable) {
    auto view = makeView(true);
    report(*session, "idle");
    ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
    // The page holds the next command.
    pageOf(*session).responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    view->prepareButton()->click();
    drain();
    report(*session, "ready");
    // The "ready" report arrives while prepare is still pending, which is the state the status
    // text and disabled Connect are checked in.
    ASSERT_TRUE(session->isPerformingCommand());
    EXPECT_EQ(view->statusLabel()->text(), "Applying your saved audio settings…");
    EXPECT_FALSE(view->connectButton()->isEnabled());
    EXPECT_TRUE(view->closeButton()->isEnabled());
    view->closeButton()->click();
    drain();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(view->closeButton()->isEnabled());
    // Settles every held reply so that no command is left pending when the test ends.
    pageOf(*session).responder = nullptr;
    for (FakeWebPage::Call &call : pageOf(*session).calls)
        if (!call.reply.settled())
            call.reply.resolve(QJsonValue());
    drain();
}

// A connected line keeps running: Close emits finished but never calls the close action, and the
// session stays connected.
TEST_F(HostLineViewTest, CloseWhileConnectedOnlyDismisses) {
    auto view = makeView(true);
    view->open();
    report(*session, "connected");
    bool finished = false;
    QObject::connect(view.get(), &QDialog::finished, [&] { finished = true; });
    view->closeButton()->click();
    EXPECT_TRUE(finished);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(session->connected());
}

// The keys of the sheet: Escape and Ctrl+W press Close (which only dismisses a connected
// line and tears any other down), Return presses "Connect Audio Only" wherever the focus
// is, and Ctrl+Q reaches the quit command of the window the sheet belongs to.
TEST_F(HostLineViewTest, KeysPressCloseConnectAndQuit) {
    // dismissed means the dialog emitted finished, closes counts calls to the close action, and
    // connects means a "connect" command reached the page.
    const struct {
        const char *phase;
        QKeyCombination key;
        bool dismissed;
        int closes;
        bool connects;
    } cases[] = {
        {"connected", QKeyCombination(Qt::Key_Escape), true, 0, false},
        {"connected", QKeyCombination(Qt::CTRL, Qt::Key_W), true, 0, false},
        {"ready", QKeyCombination(Qt::Key_Escape), false, 1, false},
        {"ready", QKeyCombination(Qt::CTRL, Qt::Key_W), false, 1, false},
        {"ready", QKeyCombination(Qt::Key_Return), false, 0, true},
        {"ready", QKeyCombination(Qt::KeypadModifier, Qt::Key_Enter), false, 0, true},
        {"loading", QKeyCombination(Qt::Key_Return), false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.phase) + " " + QKeySequence(c.key).toString().toStdString());
        // Each key gets a fresh session, a zeroed close counter and a new view, so the cases
        // cannot affect each other.
        session = makeSession();
        closes = 0;
        auto view = makeView(true);
        report(*session, c.phase);
        ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
        view->open();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        bool finished = false;
        QObject::connect(view.get(), &QDialog::finished, [&] { finished = true; });
        // The setup button has the focus: Return still means the default button.
        view->setupButton()->setFocus();
        // The key goes to whichever widget holds the focus, as a real keypress would.
        QTest::keyClick(QApplication::focusWidget(), c.key.key(), c.key.keyboardModifiers());
        drain();
        EXPECT_EQ(finished, c.dismissed);
        EXPECT_EQ(closes, c.closes);
        if (c.connects) {
            // The connect command is issued asynchronously, so the test waits for it rather than
            // checking at once.
            EXPECT_TRUE(waitUntil([&] { return commands(*session).contains("connect"); }));
        } else {
            // In "loading" Connect is disabled, so Return sends nothing.
            EXPECT_FALSE(commands(*session).contains("connect"));
        }
    }

    // Ctrl+Q: the window behind the sheet quits (and asks, as it does) once.
    QWidget window;
    auto *quit = new QAction("Quit", &window);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    window.addAction(quit);
    int quits = 0;
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    window.show();
    // Default inputs and empty actions are enough here; the parent window is what supplies the
    // Ctrl+Q shortcut.
    HostLineView sheet(HostLineView::Inputs{}, session, {}, pages(), &window);
    sheet.open();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    // The quit action fires exactly once, and the sheet stays open because the action itself
    // closes nothing.
    EXPECT_TRUE(sheet.isVisible());
    // Quit closes every window: the sheet goes at once, without waiting for its line, and
    // lets the main windows close after it.
    closes = 0;
    // The application-ending flag lets close() succeed at once; it is cleared afterwards so it
    // does not leak into later tests.
    LiveSessionQuestion::setApplicationEnding(true);
    EXPECT_TRUE(sheet.close());
    LiveSessionQuestion::setApplicationEnding(false);
    EXPECT_FALSE(sheet.isVisible());
}

// The sheet opens with the focus on what the host will press, and Tab goes through its
// buttons in reading order, never into the hidden console page that asks about video.
TEST_F(HostLineViewTest, FocusOpensOnTheDefaultAndTabReachesEveryButton) {
    // focused is the button text expected to hold the focus on open, and order is the Tab cycle
    // starting at Close.
    const struct {
        const char *phase;
        const char *focused;
        QStringList order;
    } cases[] = {
        {"loading", "Audio/Video Setup", {"Close", "Audio/Video Setup"}},
        {"ready", "Connect Audio Only", {"Close", "Audio/Video Setup", "Connect Audio Only"}},
        {"connected", "Audio/Video Setup", {"Close", "Audio/Video Setup", "Disconnect"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.phase);
        session = makeSession();
        // No video in the listing: the sheet asks the console page, out of sight.
        auto view = makeView(std::nullopt);
        // With the listing undecided and token "t" present, the view creates a hidden probe page,
        // which must never receive the focus.
        ASSERT_TRUE(view->probe());
        report(*session, c.phase);
        ASSERT_TRUE(waitUntil([&] { return !session->isPerformingCommand(); }));
        view->open();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        // Names a button by its text, any other widget by its class name, and no focus as "none".
        const auto name = [](QWidget *w) {
            auto *button = qobject_cast<QPushButton *>(w);
            return button ? button->text() : QString(w ? w->metaObject()->className() : "none");
        };
        EXPECT_EQ(name(QApplication::focusWidget()), c.focused);
        QStringList reached;
        // Two full rounds of Tab: in the "ready" case, 3 buttons mean 6 presses.
        for (qsizetype i = 0; i < 2 * c.order.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached << name(QApplication::focusWidget());
        }
        // Twice round: the order from the Close button on, and nothing else in between.
        const qsizetype start = reached.indexOf("Close");
        ASSERT_GE(start, 0) << reached.join(" | ").toStdString();
        // Rotates the list to start at Close. For example, [Setup, Connect, Close, Setup, Connect,
        // Close] gives start 2 and becomes [Close, Setup, Connect, Close, Setup, Connect], whose
        // two halves must each equal order.
        QStringList cycle = reached.mid(start) + reached.mid(0, start);
        EXPECT_EQ(cycle.mid(0, c.order.size()).join(" | ").toStdString(),
                  c.order.join(" | ").toStdString());
        EXPECT_EQ(cycle.mid(c.order.size()).join(" | ").toStdString(),
                  c.order.join(" | ").toStdString());
    }
}

TEST_F(HostLineViewTest, VideoAvailabilityFromTheListingOrTheConsoleProbe) {
    // The listing decides: no probe page.
    auto enabled = makeView(false);
    // A definite listing value means no probe page is created.
    EXPECT_FALSE(enabled->probe());
    report(*session, "ready");
    EXPECT_FALSE(videoEnabled(*enabled));
    // The listing says no video, so the buttons stay disabled even in "ready" and the note
    // explains why.
    EXPECT_TRUE(enabled->videoNote()->isVisibleTo(enabled.get()));

    // Neither listing nor token: undecided, no note.
    auto unknown = makeView(std::nullopt, std::nullopt);
    // Without a token the view cannot probe, so video stays undecided: disabled, with no note.
    EXPECT_FALSE(unknown->probe());
    EXPECT_FALSE(videoEnabled(*unknown));
    EXPECT_FALSE(unknown->videoNote()->isVisibleTo(unknown.get()));

    auto probing = makeView(std::nullopt);
    ASSERT_TRUE(probing->probe());
    FakeWebPage &console = pageOf(probing->probe());
    EXPECT_TRUE(console.loads.front().body.contains("destination=console"));
    // The probe page exists only as a 1×1 widget.
    EXPECT_EQ(probing->probe()->size(), QSize(1, 1));
    const QUrl ready(service.production.baseAddress() + "/hostcenter/current_session.php");
    console.evaluator = [](const QString &) { return QJsonValue(true); };
    // Finishing a load at the current-session address is what triggers a single evaluation of the
    // probe script.
    console.finishLoad(ready);
    drain();
    EXPECT_EQ(console.evaluations, QStringList{HostLineView::videoProbe});
    EXPECT_TRUE(videoEnabled(*probing));
    // A reload that answers something else leaves it undecided again.
    console.evaluator = [](const QString &) { return QJsonValue("yes"); };
    console.finishLoad(ready);
    drain();
    EXPECT_FALSE(videoEnabled(*probing));
    EXPECT_FALSE(probing->videoNote()->isVisibleTo(probing.get()));

    // A refreshed listing takes over and the probe page goes.
    HostShow listed;
    listed.id = 1;
    listed.videoEnabled = true;
    // New inputs with a definite listing remove the probe page and take the listing's value.
    probing->setInputs({listed, QStringLiteral("t"), false});
    EXPECT_FALSE(probing->probe());
    EXPECT_TRUE(videoEnabled(*probing));
}

TEST_F(HostLineViewTest, AnOpenVideoConnectionOffersItsWindowEvenWhileLoading) {
    // Nothing is known about video here, but an already open video connection still gets its
    // window button.
    auto view = makeView(std::nullopt, std::nullopt, true);
    report(*session, "loading");
    EXPECT_TRUE(view->showVideoButton()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->showVideoButton()->isEnabled());
    // The aspect buttons stay hidden while a video connection is open.
    EXPECT_FALSE(view->video43Button()->isVisibleTo(view.get()));
    report(*session, "ready");
    // Connect stays disabled in "ready" while video is open.
    EXPECT_FALSE(view->connectButton()->isEnabled());
    view->showVideoButton()->click();
    EXPECT_EQ(videoRequests, (QList<std::optional<bool>>{std::nullopt}));
}

using HostConnectionBarTest = ShowFlowFixture;

TEST_F(HostConnectionBarTest, StatesConsoleAndOneMuteCommandPerPress) {
    const std::shared_ptr<HostLineSession> session = makeSession();
    HostShow show;
    show.id = 1;
    // 300 characters cannot fit in a 900-pixel bar, so the title label must end in an ellipsis.
    show.title = QString(300, QChar('W'));
    int consoles = 0;
    int disconnects = 0;
    HostConnectionBar bar(
        show, session, false,
        {.openAudio = {}, .openConsole = [&] { ++consoles; }, .close = [&] { ++disconnects; }});
    bar.resize(900, 80);
    report(*session, "ready");
    // Before the line connects, the bar hides Mute and disables Console, but Disconnect, which
    // calls the close action, already works.
    EXPECT_FALSE(bar.muteButton()->isVisibleTo(&bar));
    EXPECT_FALSE(bar.consoleButton()->isEnabled());
    EXPECT_TRUE(bar.disconnectButton()->isEnabled());
    EXPECT_EQ(bar.statusLabel()->text(), "Ready to connect");
    EXPECT_TRUE(bar.titleLabel()->text().endsWith(QChar(0x2026)));

    report(*session, "reconnecting");
    EXPECT_TRUE(bar.muteButton()->isVisibleTo(&bar));
    EXPECT_EQ(bar.muteButton()->text(), "Mute Me");
    EXPECT_TRUE(bar.consoleButton()->isEnabled());
    bar.consoleButton()->click();
    bar.disconnectButton()->click();
    EXPECT_EQ(consoles, 1);
    EXPECT_EQ(disconnects, 1);

    // The page holds the mute command: a second press reaches nothing.
    pageOf(*session).responder = [](const FakeWebPage::Call &call) -> std::optional<QJsonValue> {
        if (call.arguments.value("action") == QJsonValue("mute"))
            return std::nullopt;
        return QJsonValue();
    };
    bar.muteButton()->click();
    // The second press comes while the first mute is pending; the button is disabled then, so only
    // one command reaches the page.
    bar.muteButton()->click();
    drain();
    EXPECT_EQ(commands(*session).count("mute"), 1);
    EXPECT_FALSE(bar.muteButton()->isEnabled());
    const auto &mute = pageOf(*session).calls.back();
    // Pressing "Mute Me" sends value true.
    EXPECT_EQ(mute.arguments.value("value"), QJsonValue(true));
    pageOf(*session).calls.back().reply.resolve(QJsonValue());
    // After the held reply is settled, a connected report with the extra flag set turns the label
    // to "Unmute Me".
    report(*session, "connected", true);
    EXPECT_EQ(bar.muteButton()->text(), "Unmute Me");

    // While the console is showing, the bar drops Console and Disconnect and keeps Mute and Setup.
    bar.setShowingConsole(true);
    EXPECT_FALSE(bar.consoleButton()->isVisibleTo(&bar));
    EXPECT_FALSE(bar.disconnectButton()->isVisibleTo(&bar));
    EXPECT_TRUE(bar.muteButton()->isVisibleTo(&bar));
    EXPECT_TRUE(bar.setupButton()->isVisibleTo(&bar));
}

using BackgroundHostAudioTest = ShowFlowFixture;

TEST_F(BackgroundHostAudioTest, RemovingTheHolderShutsTheSessionDownAndReleasesItsPage) {
    std::shared_ptr<HostLineSession> session = makeSession();
    report(*session, "connected");
    FakeWebPage &page = pageOf(*session);
    auto holder = std::make_unique<BackgroundHostAudio>(session);
    // The holder is a 1×1 widget that keeps the session's page alive in the background.
    EXPECT_EQ(holder->size(), QSize(1, 1));
    // Destroying the holder is the only trigger here; everything checked below follows from it.
    holder.reset();
    ASSERT_TRUE(waitUntil([&] { return session->phase() == "disconnected"; }));
    ASSERT_TRUE(waitUntil([&] { return page.delegate() == nullptr; }));
    EXPECT_EQ(page.stops, 1);
    EXPECT_FALSE(page.handlers.contains(HostLineSession::messageHandlerName));
    // The last script sent to the page is the dispose call, after which the page is stopped once
    // and its handler and delegate are released.
    EXPECT_EQ(page.calls.back().body, "window.hostNative?.dispose();");
}

class StartShowViewTest : public ShowFlowFixture {
protected:
    int started = 0;
    int done = 0;
    // Builds show 2, "Board Meeting", on the production server with the given type.
    std::unique_ptr<StartShowView> makeView(std::optional<QString> type = std::nullopt) {
        HostShow show;
        show.id = 2;
        show.title = "Board Meeting";
        show.type = type;
        return std::make_unique<StartShowView>(
            show, BackendClient::Server::production, "token",
            StartShowView::Actions{.onNavigation = {},
                                   .onStarted = [this] { ++started; },
                                   .onDone = [this] { ++done; }},
            pages());
    }
    // Finishing the load at the start-show address is what the view treats as the page being
    // ready.
    void ready(StartShowView &view) {
        pageOf(view.page())
            .finishLoad(QUrl(service.production.baseAddress() + "/hostcenter/start_show.php"));
        drain();
    }
};

TEST_F(StartShowViewTest, TheButtonNamesTheKindExactly) {
    // Only the exact lowercase "meeting" gives "Start Meeting"; "Meeting", "show" and no type all
    // fall back to "Start Show".
    const std::pair<std::optional<QString>, QString> cases[] = {{"meeting", "Start Meeting"},
                                                                {"Meeting", "Start Show"},
                                                                {"show", "Start Show"},
                                                                {std::nullopt, "Start Show"}};
    for (const auto &[type, title] : cases) {
        auto view = makeView(type);
        EXPECT_EQ(view->startButton()->text(), title);
        EXPECT_FALSE(view->startButton()->isEnabled()); // until the page is ready
        ready(*view);
        EXPECT_TRUE(view->startButton()->isEnabled());
    }
}

TEST_F(StartShowViewTest, TheStartScriptsThreeOutcomes) {
    auto view = makeView();
    ready(*view);
    FakeWebPage &page = pageOf(view->page());
    // Holds every reply so each click's script call can be settled by hand.
    page.responder = [](const FakeWebPage::Call &) { return std::nullopt; };

    // True: once, and "Starting…" stays until the page goes on.
    view->startButton()->click();
    view->startButton()->click();
    // The second click comes while the first script is pending and adds no call.
    ASSERT_EQ(page.calls.size(), 1u);
    EXPECT_EQ(page.calls[0].body, StartShowView::startScript);
    EXPECT_EQ(view->startButton()->text(), "Starting…");
    page.calls[0].reply.resolve(QJsonValue(true));
    drain();
    // A true result keeps the view submitting, with the button disabled, until the page's next
    // load finishes.
    EXPECT_TRUE(view->submitting());
    EXPECT_FALSE(view->startButton()->isEnabled());
    ready(*view);
    EXPECT_FALSE(view->submitting());

    // False: the form's own messages show; no error.
    view->startButton()->click();
    // Index 1 works only because exactly one call came before; each click below adds one more.
    page.calls[1].reply.resolve(QJsonValue(false));
    drain();
    EXPECT_TRUE(view->startButton()->isEnabled());
    EXPECT_FALSE(view->error());

    // A thrown error shows the page's own words.
    view->startButton()->click();
    // A failed reply surfaces the page's own message as the error.
    page.calls[2].reply.fail("The start form is not ready.");
    drain();
    EXPECT_EQ(view->error(), "The start form is not ready.");
    EXPECT_TRUE(view->errorLabel()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->startButton()->isEnabled());

    // A page failure while starting gives the button back; Close works throughout.
    view->startButton()->click();
    // A new click clears the previous error.
    EXPECT_FALSE(view->error());
    // A load failure while starting shows its message and enables the button again.
    page.delegate()->loadFailed(-105, "The server could not be found.");
    EXPECT_EQ(view->error(), "The server could not be found.");
    EXPECT_TRUE(view->startButton()->isEnabled());
    view->closeButton()->click();
    EXPECT_EQ(done, 1);

    // The service's session page completes the start once.
    WebNavigation toSession{
        QUrl(service.production.baseAddress() + "/hostcenter/current_session.php?showid=2"),
        true,
        false,
        {}};
    // Both navigations to the session page return false, and onStarted runs only for the first.
    EXPECT_FALSE(page.navigate(toSession));
    EXPECT_FALSE(page.navigate(toSession));
    EXPECT_EQ(started, 1);
}

} // namespace
