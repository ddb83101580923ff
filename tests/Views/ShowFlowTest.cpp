#include "Models/ProgramSessions.h"
#include "ShowFlowFixture.h"
#include "Views/BackgroundHostAudio.h"
#include "Views/CallConsoleView.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/HostConnectionBar.h"
#include "Views/HostLineView.h"
#include "Views/MainToolbar.h"
#include "Views/MyShowsView.h"
#include "Views/StartShowView.h"
#include "Views/VideoConnectionBar.h"
#include "Views/VideoSetupView.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

namespace {

using Content = ContentView::Content;

class ShowFlowTest : public ShowFlowFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
        giveStudioACamera();
        service.production.setShows("host-production", {live(1, "Morning"), live(3, "Late Night"),
                                                        StudioStandIn::show(2, "Board", "stopped"),
                                                        StudioStandIn::show(4, "Weekend", "Live")});
        signIn();
        view = std::make_unique<ContentView>(
            service.studio(), [this](const QString &id) { openedWindows << id; }, timers, nullptr,
            services());
        view->resize(1000, 700);
    }
    void TearDown() override {
        view.reset();
        EXPECT_TRUE(flowSessionsEnded());
        drain();
        if (CameraController *camera = service.studio().camera())
            runTask(camera->stop());
    }
    static QJsonObject live(qint64 id, const QString &title) {
        QJsonObject show = StudioStandIn::show(id, title, "live");
        show["video_enabled"] = true;
        return show;
    }
    HostVideoConnection *video() const { return view->videoConnection(); }
    // Opens the video connection for a show and waits until it is stored.
    void openVideo(qint64 id, std::optional<bool> widescreen = std::nullopt) {
        view->openVideoConnection(listed(id), widescreen);
        ASSERT_TRUE(waitUntil([&] { return video() != nullptr; }));
        drain();
    }
    // The video page reports the call connected (or not).
    void videoReports(const QString &status) {
        if (status == "connected") {
            videoPage->finishLoad(QUrl(baseAddress() + "/hostcenter/current_session.php"));
            videoPage->finishLoad(QUrl(baseAddress() + "/hostcenter/video/?showid=" +
                                       QString::number(video()->show().id)));
        }
        ASSERT_TRUE(videoPage->post("hostVideoStatus", status));
        drain();
    }
    HostShow listed(qint64 id) const {
        for (const HostShow &show : service.model->shows())
            if (show.id == id)
                return show;
        return {};
    }
    HostLineSession &line() const { return *view->flow().hostLine->session; }
    void openLine(qint64 id) {
        view->openShow(listed(id));
        ASSERT_TRUE(waitUntil([&] { return view->flow().hostLine.has_value(); }));
        drain();
    }
    QString baseAddress() const { return service.production.baseAddress(); }

    std::unique_ptr<ContentView> view;
    QStringList openedWindows;
};

// Tab from a control of the window until it comes back: the visible controls it reached,
// in order, named by their text.
QStringList tabCycle(QWidget *start, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QStringList names;
    QWidget *previous = nullptr;
    start->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 60; ++i) {
        // Shift+Tab arrives as Backtab, as from a keyboard.
        QTest::keyClick(QApplication::focusWidget(), modifiers ? Qt::Key_Backtab : Qt::Key_Tab,
                        modifiers);
        QWidget *w = QApplication::focusWidget();
        if (!w)
            return names << "none";
        if (w == start)
            return names;
        QString name = w->metaObject()->className();
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            name = button->text();
        else if (!w->objectName().isEmpty())
            name = w->objectName();
        // Nothing out of sight: a page kept alive at 1 × 1 must not take the keyboard.
        if (w->width() < 4 || w->height() < 4 || !w->isVisible())
            name = "hidden " + name;
        if (w != previous)
            names << name;
        previous = w;
    }
    return names << "no way back";
}

// Every control of the main window is reached by Tab in the order it is seen (connection
// bar, tool bar, then the list or the console), and Shift+Tab goes the same way back.
TEST_F(ShowFlowTest, TabReachesTheToolbarEveryRowTheBarAndTheConsole) {
    view->show();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    MainToolbar *toolbar = view->toolbar();
    QWidget *setup = toolbar->widgetForAction(toolbar->setupAction());
    QStringList rows;
    for (int row = 0; row < view->showsView()->table()->rowCount(); ++row)
        for (QPushButton *b :
             {view->showsView()->primaryButton(row), view->showsView()->screenButton(row),
              view->showsView()->endButton(row)})
            if (b && b->isEnabled())
                rows << b->text();
    ASSERT_GE(rows.size(), 4);
    // From the tool bar's setup button round to it again.
    const QStringList list = QStringList{"Refresh", "Sign Out", "QLabel"} + rows;
    EXPECT_EQ(tabCycle(setup).join(" | ").toStdString(), list.join(" | ").toStdString());
    QStringList back = list;
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(tabCycle(setup, Qt::ShiftModifier).join(" | ").toStdString(),
              back.join(" | ").toStdString());

    // The console with the line's bar above the tool bar, the dump bar and its page, which
    // makes the widget it renders in once loaded; the order holds also once the window has
    // brought its parts in line again since (a message that came and went does it).
    pageViews = true;
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    drain();
    pageOf(view->consoleView()->page()).render();
    drain();
    service.studio().setMessage(QStringLiteral("A message that goes"));
    service.studio().setMessage(std::nullopt);
    drain();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    HostConnectionBar *bar = view->connectionBar();
    ASSERT_TRUE(bar);
    // (Dump waits here for the delay to fill, so Tab passes it.)
    const QStringList console{"Audio/Video Setup", "My Shows", "Configure", "Refresh",
                              "Sign Out",          "Buffering", "QComboBox", "page"};
    EXPECT_EQ(tabCycle(bar->muteButton()).join(" | ").toStdString(),
              console.join(" | ").toStdString());
    QStringList consoleBack = console;
    std::reverse(consoleBack.begin(), consoleBack.end());
    EXPECT_EQ(tabCycle(bar->muteButton(), Qt::ShiftModifier).join(" | ").toStdString(),
              consoleBack.join(" | ").toStdString());
}

// Return (and the keypad's Enter) press the focused button of the main window, as Space
// does: a tool bar button and a row's button.
TEST_F(ShowFlowTest, ReturnPressesTheFocusedButton) {
    view->show();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    MainToolbar *toolbar = view->toolbar();
    const struct {
        const char *what;
        QKeyCombination key;
        std::function<QWidget *()> button;
        std::function<bool()> pressed;
        std::function<void()> undo;
    } cases[] = {
        {"tool bar, Return", QKeyCombination(Qt::Key_Return),
         [&] { return toolbar->widgetForAction(toolbar->setupAction()); },
         [&] { return view->setupSheet() != nullptr; },
         [&] { view->setupSheet()->reject(); }},
        {"row, keypad Enter", QKeyCombination(Qt::KeypadModifier, Qt::Key_Enter),
         [&] {
             const auto row = view->showsView()->table()->findItems("Morning", Qt::MatchExactly);
             return view->showsView()->primaryButton(row.front()->row());
         },
         [&] { return view->flow().hostLine.has_value(); }, [] {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        QWidget *button = c.button();
        ASSERT_TRUE(button);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), button);
        QTest::keyClick(button, c.key.key(), c.key.keyboardModifiers());
        EXPECT_TRUE(waitUntil(c.pressed));
        c.undo();
        drain();
    }
}

TEST_F(ShowFlowTest, OpenShowStartsTheStartPageUnlessTheShowIsExactlyLive) {
    for (qint64 id : {2, 4}) {
        view->openShow(listed(id));
        EXPECT_EQ(view->content(), Content::starting);
        ASSERT_TRUE(view->startView());
        EXPECT_EQ(view->startView()->show().id, id);
        EXPECT_EQ(service.studio().selectedShowID(), id);
        EXPECT_TRUE(
            pageOf(view->startView()->page()).loads.front().body.contains("destination=start"));
        view->toolbar()->backAction()->trigger();
        EXPECT_EQ(view->content(), Content::showList);
    }
    EXPECT_EQ(sessionsMade, 0);
}

TEST_F(ShowFlowTest, AHostLineOpensConnectsToTheConsoleAndComesBackAsTheSheet) {
    // The row's Host button opens the line once its click is over.
    QTableWidget *table = view->showsView()->table();
    const auto row = table->findItems("Morning", Qt::MatchStartsWith);
    ASSERT_EQ(row.size(), 1);
    view->showsView()->primaryButton(row.front()->row())->click();
    ASSERT_TRUE(waitUntil([&] { return view->flow().hostLine.has_value(); }));
    drain();
    EXPECT_EQ(sessionsMade, 1);
    ASSERT_TRUE(view->hostLineSheet());
    EXPECT_TRUE(view->hostLineSheet()->isVisible());
    ASSERT_TRUE(view->connectionBar());
    BackgroundHostAudio *holder = view->backgroundHolder(&line());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->size(), QSize(1, 1));
    EXPECT_EQ(pageOf(line()).loads.front().url.path(), HostLineSession::entryPointPath);

    // Another live show while this line is open: only a message, in this window.
    view->openShow(listed(3));
    EXPECT_EQ(view->showsView()->inputs().message,
              "Disconnect from Morning before connecting to another session.");
    EXPECT_EQ(service.studio().selectedShowID(), 1);
    EXPECT_EQ(view->flow().hostLine->show.id, 1);
    EXPECT_EQ(sessionsMade, 1);

    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    EXPECT_FALSE(view->hostLineSheet());
    EXPECT_FALSE(view->flow().showingHostLine);
    EXPECT_EQ(service.studio().selectedShowID(), 1);
    ASSERT_TRUE(view->consoleView());
    EXPECT_TRUE(pageOf(view->consoleView()->page()).loads.front().body.contains("show_id=1"));
    // The dump bar above the page; its filter row configures in "Delay & Transcribe".
    auto *bar = qobject_cast<ConsoleDumpBar *>(view->consoleView()->dumpBar());
    ASSERT_TRUE(bar);
    EXPECT_FALSE(bar->inputs().hostOnly || bar->inputs().alwaysExpanded);
    bar->configureButton()->click();
    EXPECT_EQ(openedWindows, QStringList{"dump-delay-settings"});
    EXPECT_FALSE(view->connectionBar()->consoleButton()->isVisibleTo(view->connectionBar()));
    EXPECT_EQ(view->showsView()->inputs().connectedShowID, 1);

    // Back to the list; the connected line's row brings the console again.
    view->toolbar()->backAction()->trigger();
    EXPECT_EQ(view->content(), Content::showList);
    view->openShow(listed(1));
    EXPECT_EQ(view->content(), Content::console);
    EXPECT_EQ(sessionsMade, 1);
}

TEST_F(ShowFlowTest, TheSheetOfALineNotConnectedComesBackAndCloseTearsTheLineDown) {
    openLine(1);
    HostLineView *sheet = view->hostLineSheet();
    report(line(), "ready");
    const std::shared_ptr<HostLineSession> session = view->flow().hostLine->session;
    sheet->closeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    EXPECT_FALSE(view->hostLineSheet());
    EXPECT_FALSE(view->connectionBar());
    EXPECT_FALSE(view->backgroundHolder(session.get()));
    EXPECT_EQ(session->phase(), "disconnected");

    openLine(1);
    EXPECT_EQ(sessionsMade, 2);
    view->hostLineSheet()->done(QDialog::Accepted);
    drain();
    EXPECT_FALSE(view->flow().showingHostLine);
    view->openShow(listed(1));
    EXPECT_TRUE(view->flow().showingHostLine);
    EXPECT_TRUE(view->hostLineSheet());
    EXPECT_EQ(sessionsMade, 2);
}

TEST_F(ShowFlowTest, ALineThatDropsIsClosedAndTheListClosesLinesOfShowsNoLongerLive) {
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    report(line(), "disconnected");
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    EXPECT_EQ(view->content(), Content::showList);
    EXPECT_FALSE(view->flow().showingHostLine);

    openLine(3);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    setShows({live(1, "Morning"), StudioStandIn::show(3, "Late Night", "stopped")});
    EXPECT_EQ(view->content(), Content::showList);
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
}

TEST_F(ShowFlowTest, TheConsoleEndsTheShowAndClosesTheLine) {
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->consoleView(); }));
    FakeWebPage &console = pageOf(view->consoleView()->page());
    console.finishLoad(QUrl(baseAddress() + "/hostcenter/end_show.php"));
    ASSERT_TRUE(console.post("hostShowEnded", 1));
    drain();
    EXPECT_FALSE(view->flow().showingConsole);
    // The list says so while the line still closes: the window ended it itself, so it
    // says nothing of an ending elsewhere.
    setShows({StudioStandIn::show(1, "Morning", "stopped"), live(3, "Late Night")});
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    drain();
    EXPECT_EQ(view->showsView()->inputs().message, std::nullopt);
}

// The bar's Disconnect ends what is on air: while the line is connected the host is asked
// first, and Cancel (or Escape) changes nothing. A line not connected goes at once.
// A question that says plainly what happens, names its buttons by what they do and has
// Cancel for its default; answered with Cancel, or Escape.
void expectQuestionThenCancel(QMessageBox *box, const QString &text, const QString &informative,
                              QStringList buttons, bool escape) {
    EXPECT_EQ(box->text(), text);
    EXPECT_EQ(box->informativeText(), informative);
    QStringList shown;
    for (QAbstractButton *button : box->buttons())
        shown << button->text();
    shown.sort();
    buttons.sort();
    EXPECT_EQ(shown, buttons);
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
    if (escape)
        QTest::keyClick(box, Qt::Key_Escape);
    else
        box->button(QMessageBox::Cancel)->click();
}

// What is on air counts from the press on Connect, before the page has said "connecting": a
// Quit or a Sign Out in the same burst of keys asks. A connect the page refuses, or the line
// down again, leaves nothing on air.
TEST_F(ShowFlowTest, TheLineIsOnAirFromThePressOnConnect) {
    view->show();
    openLine(1);
    report(line(), "ready");
    HostLineView *sheet = view->hostLineSheet();
    ASSERT_TRUE(sheet);
    ASSERT_FALSE(service.studio().sessions().live());
    const struct {
        const char *what;
        std::function<void(PendingCall &)> answer;
        const char *phase; // the page's report after the answer
        bool onAir;
    } cases[] = {
        {"refused", [](PendingCall &call) { call.fail("No connection"); }, "ready", false},
        {"connected, then down", [](PendingCall &call) { call.resolve(QJsonValue()); }, "connected",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeWebPage &page = pageOf(line());
        page.responder = [](const FakeWebPage::Call &) { return std::nullopt; };
        ASSERT_TRUE(waitUntil(
            [&] { return sheet->connectButton()->isEnabled() && !line().isPerformingCommand(); }));
        QTest::keyClick(sheet->connectButton(), Qt::Key_Return);
        // At once, before any other event is read.
        EXPECT_TRUE(line().onAir());
        EXPECT_TRUE(service.studio().sessions().live());
        PendingCall *connecting = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (auto &call : page.calls)
                if (call.arguments.value("action") == QJsonValue("connect") &&
                    !call.reply.settled())
                    connecting = &call.reply;
            return connecting != nullptr;
        }));
        page.responder = nullptr;
        c.answer(*connecting);
        drain();
        report(line(), c.phase);
        ASSERT_TRUE(waitUntil([&] { return !line().isPerformingCommand(); }));
        EXPECT_EQ(service.studio().sessions().live(), c.onAir);
    }
    report(line(), "disconnected");
    drain();
    EXPECT_FALSE(service.studio().sessions().live());
}

TEST_F(ShowFlowTest, DisconnectAsksFirstWhileTheLineIsConnected) {
    view->show();
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    view->toolbar()->backAction()->trigger();
    HostConnectionBar *bar = view->connectionBar();
    ASSERT_TRUE(bar && bar->disconnectButton()->isVisible());
    const auto question = [&] {
        QMessageBox *box = nullptr;
        waitUntil([&] {
            box = view->findChild<QMessageBox *>();
            return box && box->isVisible();
        });
        return box;
    };
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape);
        bar->disconnectButton()->click();
        QMessageBox *box = question();
        ASSERT_TRUE(box);
        expectQuestionThenCancel(box, "Disconnect from Morning?",
                                 "The live host line ends and your callers drop off the air.",
                                 {"Cancel", "Disconnect"}, escape);
        drain();
        EXPECT_FALSE(commands(line()).contains("disconnect"));
        EXPECT_TRUE(line().connected());
        ASSERT_TRUE(waitUntil([&] { return !view->findChild<QMessageBox *>(); }));
    }
    bar->disconnectButton()->click();
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    for (QAbstractButton *button : box->buttons())
        if (button->text() == "Disconnect")
            button->click();
    drain();
    EXPECT_EQ(commands(line()).count("disconnect"), 1);
    report(line(), "disconnected");
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    drain();
    // The host's own way: nothing to say.
    EXPECT_EQ(view->showsView()->inputs().message, std::nullopt);

    openLine(3);
    report(line(), "ready");
    view->connectionBar()->disconnectButton()->click();
    drain();
    EXPECT_FALSE(view->findChild<QMessageBox *>());
    EXPECT_EQ(commands(line()).count("disconnect"), 1);
}

// Ending a show cannot be undone: the list's End asks first, Cancel (or Escape) changes
// nothing, and only End starts the ending.
TEST_F(ShowFlowTest, EndOnTheListAsksFirst) {
    QJsonObject lateNight = live(3, "Late Night");
    lateNight["can_start"] = true;
    setShows({live(1, "Morning"), lateNight});
    view->show();
    const auto endButton = [&] {
        const auto found = view->showsView()->table()->findItems("Late Night", Qt::MatchExactly);
        return found.isEmpty() ? nullptr : view->showsView()->endButton(found.front()->row());
    };
    const auto question = [&] {
        QMessageBox *box = nullptr;
        waitUntil([&] {
            box = view->findChild<QMessageBox *>();
            return box && box->isVisible();
        });
        return box;
    };
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape);
        ASSERT_TRUE(endButton() && endButton()->isEnabled());
        endButton()->click();
        QMessageBox *box = question();
        ASSERT_TRUE(box);
        expectQuestionThenCancel(box, "End Late Night?",
                                 "The show ends for your callers and cannot be resumed.",
                                 {"Cancel", "End"}, escape);
        drain();
        EXPECT_FALSE(view->flow().endingShow);
        EXPECT_FALSE(view->endPage());
        EXPECT_EQ(view->showsView()->inputs().endingShowID, std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return !view->findChild<QMessageBox *>(); }));
    }
    endButton()->click();
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    for (QAbstractButton *button : box->buttons())
        if (button->text() == "End")
            button->click();
    drain();
    ASSERT_TRUE(view->flow().endingShow);
    EXPECT_EQ(view->flow().endingShow->id, 3);
    EXPECT_TRUE(view->endPage());
    EXPECT_EQ(view->showsView()->inputs().endingShowID, 3);
}

TEST_F(ShowFlowTest, TheHiddenEndPageRunsTheEndScriptAndWaitsForTheListToSayStopped) {
    view->endShow(listed(1));
    ASSERT_TRUE(view->endPage());
    EXPECT_EQ(view->showsView()->inputs().endingShowID, 1);
    FakeWebPage *page = &pageOf(view->endPage());
    EXPECT_TRUE(page->loads.front().body.contains("destination=end"));
    page->responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    page->finishLoad(QUrl(baseAddress() + "/hostcenter/end_show.php"));
    ASSERT_EQ(page->calls.size(), 1u);
    EXPECT_EQ(page->calls[0].body, ContentView::endScript);
    page->calls[0].reply.fail("The session could not be ended. Refresh and try again.");
    drain();
    EXPECT_EQ(service.studio().message(), "The session could not be ended. Refresh and try again.");
    EXPECT_FALSE(view->flow().endingShow);
    EXPECT_FALSE(view->endPage());

    // A page failure ends the flow too.
    view->endShow(listed(1));
    EXPECT_FALSE(service.studio().message());
    page = &pageOf(view->endPage());
    page->delegate()->allowResponse(QUrl(baseAddress() + "/hostcenter/end_show.php"), 403);
    drain();
    EXPECT_EQ(service.studio().message(), "Host access was denied for this session.");
    EXPECT_FALSE(view->flow().endingShow);

    view->endShow(listed(1));
    page = &pageOf(view->endPage());
    page->finishLoad(QUrl(baseAddress() + "/hostcenter/end_show.php"));
    drain();
    ASSERT_TRUE(page->post("hostShowEnded", 1));
    drain();
    EXPECT_TRUE(view->flow().endingRequestCompleted);
    EXPECT_FALSE(view->endPage());
    EXPECT_TRUE(view->flow().endingShow);
    setShows({live(1, "Morning")});
    EXPECT_TRUE(view->flow().endingShow);
    setShows({StudioStandIn::show(1, "Morning", "stopped")});
    EXPECT_FALSE(view->flow().endingShow);
    EXPECT_FALSE(view->flow().endingRequestCompleted);
}

// After the ended report the show may drop out of the list or come back as anything but
// live: the ending is over either way, and the rows and the server switch are free again.
TEST_F(ShowFlowTest, AnEndedShowThatLeavesTheListOrIsNotLiveEndsTheEnding) {
    const struct {
        const char *what;
        QJsonArray shows;
        bool stillEnding;
    } cases[] = {
        {"gone from the list", {live(3, "Late Night")}, false},
        {"listed as offline", {StudioStandIn::show(1, "Morning", "offline")}, false},
        {"listed with another case", {StudioStandIn::show(1, "Morning", "Live")}, false},
        {"still live", {live(1, "Morning")}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setShows({live(1, "Morning"), live(3, "Late Night")});
        view->endShow(listed(1));
        FakeWebPage *page = &pageOf(view->endPage());
        page->finishLoad(QUrl(baseAddress() + "/hostcenter/end_show.php"));
        drain();
        ASSERT_TRUE(page->post("hostShowEnded", 1));
        drain();
        ASSERT_TRUE(view->flow().endingRequestCompleted);
        setShows(c.shows);
        EXPECT_EQ(view->flow().endingShow.has_value(), c.stillEnding);
        EXPECT_EQ(view->showsView()->inputs().endingShowID.has_value(), c.stillEnding);
        EXPECT_EQ(view->canSwitchServer(), !c.stillEnding);
    }
    // Before the ended report a show that is only listed otherwise keeps its ending running.
    setShows({live(1, "Morning")});
    view->endShow(listed(1));
    setShows({StudioStandIn::show(1, "Morning", "offline")});
    EXPECT_TRUE(view->flow().endingShow);
    EXPECT_TRUE(view->endPage());
}

// The page reports the show ended while its end script is still running: the page goes, and
// the script it takes with it is no failure of the end.
TEST_F(ShowFlowTest, AnEndedReportDuringTheEndScriptIsNoFailure) {
    view->endShow(listed(1));
    FakeWebPage *page = &pageOf(view->endPage());
    page->responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    page->finishLoad(QUrl(baseAddress() + "/hostcenter/end_show.php"));
    ASSERT_EQ(page->calls.size(), 1u);
    ASSERT_TRUE(page->post("hostShowEnded", 1));
    drain();
    EXPECT_FALSE(view->endPage());
    EXPECT_FALSE(service.studio().message());
    EXPECT_TRUE(view->flow().endingShow);
    EXPECT_TRUE(view->flow().endingRequestCompleted);
}

TEST_F(ShowFlowTest, AFinishedStartOpensTheLineOfTheNowLiveShowOnce) {
    view->openShow(listed(2));
    FakeWebPage &start = pageOf(view->startView()->page());
    service.production.setShows("host-production", {live(1, "Morning"), live(2, "Board")});
    EXPECT_FALSE(start.navigate(
        {QUrl(baseAddress() + "/hostcenter/current_session.php?showid=2"), true, false, {}}));
    ASSERT_TRUE(waitUntil([&] { return view->flow().hostLine.has_value(); }));
    EXPECT_EQ(view->flow().hostLine->show.id, 2);
    EXPECT_EQ(view->content(), Content::showList);
    EXPECT_TRUE(view->hostLineSheet());
    EXPECT_EQ(sessionsMade, 1);

    // A start that completes while that line is open only brings its sheet back.
    view->hostLineSheet()->done(QDialog::Accepted);
    drain();
    runTask(view->finishStartingShow(listed(1)));
    EXPECT_EQ(service.studio().selectedShowID(), 1);
    EXPECT_TRUE(view->flow().showingHostLine);
    EXPECT_EQ(view->flow().hostLine->show.id, 2);
    EXPECT_EQ(sessionsMade, 1);
}

TEST_F(ShowFlowTest, SignOutClosesEverythingThenSignsOut) {
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    const std::shared_ptr<HostLineSession> session = view->flow().hostLine->session;
    view->endShow(listed(3));
    view->openShow(listed(2));
    ASSERT_TRUE(view->endPage() && view->startView());

    runTask(view->signOut());
    EXPECT_FALSE(service.studio().signedIn());
    EXPECT_EQ(view->screen(), ContentView::Screen::signIn);
    EXPECT_EQ(session->phase(), "disconnected");
    EXPECT_FALSE(view->flow().hostLine || view->flow().startingShow || view->flow().endingShow ||
                 view->flow().showingConsole || view->flow().showingHostLine);
    drain();
    EXPECT_FALSE(view->connectionBar() || view->startView() || view->consoleView() ||
                 view->endPage() || view->hostLineSheet());
}

// The sheet's "Connect Video (16:9)" drops the line and stops the camera before the video
// connection opens; the console then follows the call, and every way back to the show
// leads to the video connection, never to a second line.
TEST_F(ShowFlowTest, VideoFromTheSheetReplacesTheLineAndTheConsoleFollowsTheCall) {
    cameras->setCameras(
        {{"cam", "Desk Camera", {}, {{CameraPixelFormat::yuyv, 640, 480, 30, 30, 0}}}});
    CameraController &camera = *service.studio().camera();
    camera.refresh();
    camera.setSelectedID("cam");
    camera.setCaptureSize(CameraCaptureSize{640, 480});
    runTask(camera.start(false));
    ASSERT_TRUE(camera.running());

    openLine(1);
    report(line(), "ready");
    const std::shared_ptr<HostLineSession> session = view->flow().hostLine->session;
    QPushButton *wide = view->hostLineSheet()->video169Button();
    ASSERT_TRUE(wide->isEnabled());
    wide->click();
    ASSERT_TRUE(waitUntil([&] { return video() != nullptr; }));
    drain();
    EXPECT_FALSE(view->flow().hostLine);
    EXPECT_FALSE(view->hostLineSheet());
    EXPECT_EQ(session->phase(), "disconnected");
    EXPECT_FALSE(camera.running());
    EXPECT_TRUE(video()->widescreen());
    EXPECT_EQ(video()->show().id, 1);
    EXPECT_FALSE(view->canSwitchServer());
    const auto windows = QApplication::topLevelWidgets();
    EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [](QWidget *w) {
        return w->isVisible() && w->windowTitle() == "Host Video - Morning";
    }));
    // The video bar takes the line's place.
    EXPECT_FALSE(view->connectionBar());
    ASSERT_TRUE(view->videoBar());
    EXPECT_EQ(view->videoBar()->statusLabel()->text(), "Video connection open");
    EXPECT_FALSE(view->videoBar()->consoleButton()->isVisibleTo(view->videoBar()));

    videoReports("connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    ASSERT_EQ(videoPage->calls.size(), 1u);
    EXPECT_EQ(videoPage->calls[0].arguments.value("camera"), "Desk Camera");
    EXPECT_EQ(videoPage->calls[0].arguments.value("width"), 640);
    EXPECT_EQ(service.studio().selectedShowID(), 1);
    EXPECT_EQ(view->showsView()->inputs().connectedShowID, 1);
    EXPECT_EQ(view->videoBar()->statusLabel()->text(), "Video connected");
    EXPECT_FALSE(view->videoBar()->consoleButton()->isVisibleTo(view->videoBar()));
    auto *bar = qobject_cast<ConsoleDumpBar *>(view->consoleView()->dumpBar());
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->inputs().includeVideo);

    // Back in the list, the bar, the row and a finished start all lead to the console.
    view->toolbar()->backAction()->trigger();
    ASSERT_TRUE(view->videoBar()->consoleButton()->isVisibleTo(view->videoBar()));
    view->videoBar()->consoleButton()->click();
    EXPECT_EQ(view->content(), Content::console);
    view->toolbar()->backAction()->trigger();
    view->openShow(listed(1));
    EXPECT_EQ(view->content(), Content::console);
    view->toolbar()->backAction()->trigger();
    runTask(view->finishStartingShow(listed(1)));
    EXPECT_EQ(view->content(), Content::console);
    view->toolbar()->backAction()->trigger();
    videoReports("viewConsole");
    EXPECT_EQ(view->content(), Content::console);
    // Another live show gets the message, and no line opens beside the connection.
    view->openShow(listed(3));
    runTask(view->finishStartingShow(listed(3)));
    drain();
    EXPECT_EQ(view->showsView()->inputs().message,
              "Disconnect from Morning before connecting to another session.");
    EXPECT_FALSE(view->flow().hostLine);
    EXPECT_EQ(sessionsMade, 1);

    videoReports("callEnded");
    ASSERT_TRUE(waitUntil([&] { return video() == nullptr; }));
    drain();
    EXPECT_EQ(view->content(), Content::showList);
    EXPECT_FALSE(view->videoBar());
    EXPECT_TRUE(view->canSwitchServer());
}

// The show of a connected video call ended elsewhere (the list says so): the window says
// it in words as it falls back to the list.
TEST_F(ShowFlowTest, AVideoCallWhoseShowEndedElsewhereIsSaid) {
    openVideo(1);
    videoReports("connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    setShows({StudioStandIn::show(1, "Morning", "stopped"), live(3, "Late Night")});
    ASSERT_TRUE(waitUntil([&] { return !video(); }));
    drain();
    EXPECT_EQ(view->content(), Content::showList);
    EXPECT_EQ(view->showsView()->inputs().message, "Morning was ended outside this window.");
}

TEST_F(ShowFlowTest, AnOpenVideoConnectionIsOnlyBroughtForwardAndAClosedOneIsReplaced) {
    // The selected camera is gone: no name and no saved size reach the page.
    service.studio().camera()->setSelectedID("gone");
    service.studio().camera()->setCaptureSize(CameraCaptureSize{1280, 720});
    openVideo(1, false);
    HostVideoConnection *first = video();
    EXPECT_FALSE(first->widescreen());
    view->openVideoConnection(listed(3), true);
    drain();
    EXPECT_EQ(video(), first);
    EXPECT_FALSE(first->widescreen());

    // Connected for a show while its line is not: the row's Call Console shows the console.
    videoReports("connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    EXPECT_EQ(
        videoPage->calls[0].arguments,
        (QJsonObject{
            {"camera", ""}, {"microphone", ""}, {"speaker", ""}, {"width", 0}, {"height", 0}}));

    view->closeHostLine();
    EXPECT_FALSE(video());
    EXPECT_TRUE(first->closed());
    drain();
    EXPECT_FALSE(view->flow().showingConsole);
    openVideo(3);
    EXPECT_EQ(video()->show().id, 3);
    // The list no longer reports the show live: the connection closes.
    setShows({live(1, "Morning"), StudioStandIn::show(3, "Late Night", "stopped")});
    EXPECT_FALSE(video());
}

TEST_F(ShowFlowTest, TheConsolesVideoRequestOpensTheVideoConnectionForTheSelectedShow) {
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->consoleView(); }));
    FakeWebPage &console = pageOf(view->consoleView()->page());
    console.finishLoad(QUrl(baseAddress() + "/hostcenter/current_session.php"));
    ASSERT_TRUE(console.post("hostFocusVideo", {}));
    ASSERT_TRUE(waitUntil([&] { return video() != nullptr; }));
    EXPECT_EQ(video()->show().id, 1);
    EXPECT_FALSE(view->flow().hostLine);
    // The console stays (the line went away, it did not drop); a second request only
    // brings the window forward.
    HostVideoConnection *opened = video();
    ASSERT_TRUE(view->consoleView());
    ASSERT_TRUE(console.post("hostFocusVideo", {}));
    drain();
    EXPECT_EQ(video(), opened);
    EXPECT_EQ(sessionsMade, 1);

    // The window's content going (the application quitting) takes the connection at once.
    QPointer<HostVideoConnection> watched(opened);
    view.reset();
    EXPECT_FALSE(watched);
}

TEST_F(ShowFlowTest, ALineThatConnectsResumesTheCameraFeedTheHostAskedFor) {
    service.defaults->setBoolean(CameraController::sendingRequestedKey, true);
    cameras->setCameras(
        {{"cam", "Desk Camera", {}, {{CameraPixelFormat::yuyv, 640, 480, 30, 30, 0}}}});
    CameraController &camera = *service.studio().camera();
    camera.refresh();
    openLine(1);
    EXPECT_FALSE(camera.running());
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return camera.running() && !camera.busy(); }));
}

TEST_F(ShowFlowTest, SignOutClosesTheVideoConnectionAndStopsTheCamera) {
    cameras->setCameras(
        {{"cam", "Desk Camera", {}, {{CameraPixelFormat::yuyv, 640, 480, 30, 30, 0}}}});
    CameraController &camera = *service.studio().camera();
    camera.refresh();
    openVideo(1);
    HostVideoConnection *connection = video();
    runTask(camera.start(false));
    ASSERT_TRUE(camera.running());
    QPointer<HostVideoConnection> watched(connection);
    runTask(view->signOut());
    EXPECT_FALSE(service.studio().signedIn());
    EXPECT_FALSE(video());
    EXPECT_TRUE(!watched || watched->closed());
    EXPECT_FALSE(camera.running());
    drain();
    EXPECT_FALSE(view->videoBar());
}

// Signing out while the video connection is still being opened (the line shutting down,
// the camera stopping) leaves no connection behind on the old session.
TEST_F(ShowFlowTest, SignOutWhileTheVideoConnectionOpensLeavesNoConnection) {
    openLine(1);
    report(line(), "ready");
    std::shared_ptr<HostLineSession> session = view->flow().hostLine->session;
    view->openVideoConnection(listed(1), std::nullopt);
    // On a busy machine the line's end can be over at once, and the connection then opens
    // on the live session before the sign-out starts (which closes it).
    const bool openedFirst = video() != nullptr;
    runTask(view->signOut());
    EXPECT_FALSE(service.studio().signedIn());
    ASSERT_TRUE(waitUntil([&] { return session->phase() == "disconnected"; }));
    CameraController &camera = *service.studio().camera();
    ASSERT_TRUE(waitUntil([&] { return !camera.busy(); }));
    drain();
    EXPECT_FALSE(video());
    if (!openedFirst) {
        EXPECT_FALSE(videoPage);
    }
    EXPECT_FALSE(view->videoBar());
    session.reset();
}

// A finished start that is still shutting the local audio session down when the host signs
// out opens no line on the ended session.
TEST_F(ShowFlowTest, SignOutWhileAFinishedStartClosesTheLocalAudioOpensNoLine) {
    view->openMediaSetup(false);
    drain();
    view->setupSheet()->closeButton()->click();
    drain();
    std::shared_ptr<HostLineSession> local = view->flow().localAudio;
    ASSERT_TRUE(local);
    // The host signs out as the local line starts disconnecting: its page may end the
    // disconnect within the same round of events, so a poll could come too late.
    std::optional<QCoro::Task<>> signingOut;
    const QObject watching;
    QObject::connect(local.get(), &HostLineSession::phaseChanged, &watching,
                     [&signingOut, view = view.get(), session = local.get()] {
                         if (!signingOut && session->phase() == "disconnecting")
                             signingOut.emplace(view->signOut());
                     });
    QCoro::Task<> finishing = view->finishStartingShow(listed(1));
    ASSERT_TRUE(waitUntil([&] { return signingOut.has_value(); }));
    runTask(std::move(*signingOut));
    runTask(std::move(finishing));
    drain();
    EXPECT_FALSE(service.studio().signedIn());
    EXPECT_FALSE(view->flow().hostLine);
    EXPECT_EQ(sessionsMade, 1);
    local.reset();
}

// The show's Host button pressed while the video connection is still being opened (its line
// shutting down) gets no line beside the connection.
TEST_F(ShowFlowTest, ALineOpenedWhileTheVideoConnectionOpensIsDroppedForIt) {
    openLine(1);
    report(line(), "ready");
    std::shared_ptr<HostLineSession> first = view->flow().hostLine->session;
    view->openVideoConnection(listed(1), std::nullopt);
    view->openShow(listed(1));
    ASSERT_TRUE(waitUntil([&] { return video() != nullptr; }));
    drain();
    EXPECT_FALSE(view->flow().hostLine);
    EXPECT_FALSE(view->hostLineSheet());
    EXPECT_FALSE(view->connectionBar());
    EXPECT_TRUE(view->videoBar());
    EXPECT_EQ(first->phase(), "disconnected");
    first.reset();
}

TEST(ShowFlowStateTest, TheServerMayChangeOnlyWhileNothingIsOpen) {
    HostShow show;
    show.id = 1;
    // Any non-null session stands for one; it is never used.
    const std::shared_ptr<HostLineSession> session(std::make_shared<int>(),
                                                   reinterpret_cast<HostLineSession *>(8));
    const std::vector<std::pair<const char *, std::function<void(ShowFlowState &)>>> blockers = {
        {"host line",
         [&](ShowFlowState &s) {
             s.hostLine = HostLinePresentation{show, session};
         }},
        {"screening", [&](ShowFlowState &s) { s.screeningShow = show; }},
        {"start page", [&](ShowFlowState &s) { s.startingShow = show; }},
        {"ending", [&](ShowFlowState &s) { s.endingShow = show; }},
        {"local audio", [&](ShowFlowState &s) { s.localAudio = session; }},
        {"console", [](ShowFlowState &s) { s.showingConsole = true; }},
        {"setup sheet", [](ShowFlowState &s) { s.showingVideoSetup = true; }},
        {"host-line sheet", [](ShowFlowState &s) { s.showingHostLine = true; }},
    };
    EXPECT_TRUE(ShowFlowState{}.canSwitchServer(false));
    EXPECT_FALSE(ShowFlowState{}.canSwitchServer(true));
    for (const auto &[name, open] : blockers) {
        ShowFlowState state;
        open(state);
        EXPECT_FALSE(state.canSwitchServer(false)) << name;
        state.resetForSignOut();
        EXPECT_TRUE(state.canSwitchServer(false)) << name;
    }
    ShowFlowState ignored;
    ignored.screenerAudio = session;
    ignored.endingRequestCompleted = true;
    ignored.setupAfterConnectionSheet = true;
    ignored.returnToConnection = true;
    EXPECT_TRUE(ignored.canSwitchServer(false));
    ignored.resetForSignOut();
    EXPECT_TRUE(ignored.setupAfterConnectionSheet && ignored.returnToConnection);
}

TEST_F(ShowFlowTest, TheToolbarOpensTheSetupWithALocalSessionOutsideTheConsole) {
    QAction *setup = view->toolbar()->setupAction();
    ASSERT_TRUE(setup->isEnabled());
    setup->trigger();
    drain();
    VideoSetupView *sheet = view->setupSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    ASSERT_TRUE(view->flow().localAudio);
    EXPECT_TRUE(view->flow().localAudio->isLocal());
    EXPECT_EQ(sheet->inputs().audioSession, view->flow().localAudio);
    EXPECT_TRUE(view->backgroundHolder(view->flow().localAudio.get()));
    EXPECT_EQ(sheet->tabs().size(), 3);
    EXPECT_FALSE(view->canSwitchServer());

    // Closed and opened again: the local session stays and is used again.
    sheet->closeButton()->click();
    drain();
    EXPECT_FALSE(view->setupSheet());
    EXPECT_FALSE(view->flow().showingVideoSetup);
    ASSERT_TRUE(view->flow().localAudio);
    setup->trigger();
    drain();
    ASSERT_TRUE(view->setupSheet());
    EXPECT_EQ(sessionsMade, 1);
    view->setupSheet()->closeButton()->click();
    drain();

    // A host line replaces the local session; in the console the button configures the delay.
    openLine(1);
    EXPECT_FALSE(view->flow().localAudio);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    EXPECT_EQ(setup->text(), "Configure");
    setup->trigger();
    drain();
    EXPECT_EQ(openedWindows, QStringList{"dump-delay-settings"});
    EXPECT_FALSE(view->setupSheet());
}

TEST_F(ShowFlowTest, SetupFromTheHostLineSheetComesBackToItUnlessTheLineConnected) {
    openLine(1);
    report(line(), "ready");
    ASSERT_TRUE(view->hostLineSheet());
    QPushButton *setupButton = view->hostLineSheet()->setupButton();
    ASSERT_TRUE(setupButton->isEnabled());
    setupButton->click();
    drain();
    EXPECT_FALSE(view->hostLineSheet());
    ASSERT_TRUE(view->setupSheet());
    EXPECT_EQ(view->setupSheet()->inputs().audioSession.get(), &line());
    EXPECT_FALSE(view->flow().localAudio);
    EXPECT_EQ(sessionsMade, 1);
    view->setupSheet()->closeButton()->click();
    drain();
    EXPECT_FALSE(view->setupSheet());
    ASSERT_TRUE(view->hostLineSheet());

    // The line connects while the setup is open: the console, not the sheet, follows.
    view->hostLineSheet()->setupButton()->click();
    drain();
    ASSERT_TRUE(view->setupSheet());
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    view->setupSheet()->closeButton()->click();
    drain();
    EXPECT_FALSE(view->hostLineSheet());
    EXPECT_FALSE(view->flow().showingHostLine);
}

TEST_F(ShowFlowTest, TheConnectionBarsSetupUsesTheLineAndLeavesTheSheetClosed) {
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->connectionBar() && !view->hostLineSheet(); }));
    view->connectionBar()->setupButton()->click();
    drain();
    ASSERT_TRUE(view->setupSheet());
    EXPECT_EQ(view->setupSheet()->inputs().audioSession.get(), &line());
    EXPECT_FALSE(view->flow().returnToConnection);
    report(line(), "reconnecting");
    view->setupSheet()->closeButton()->click();
    drain();
    EXPECT_FALSE(view->hostLineSheet());
}

TEST_F(ShowFlowTest, DuringAVideoCallTheSetupShowsOnlyTheDelayAndMakesNoSession) {
    openVideo(1);
    view->openMediaSetup(false);
    drain();
    ASSERT_TRUE(view->setupSheet());
    EXPECT_EQ(view->setupSheet()->tabs(), QList{VideoSetupView::Tab::delayAndTranscribe});
    EXPECT_FALSE(view->setupSheet()->inputs().audioSession);
    EXPECT_FALSE(view->flow().localAudio);
    EXPECT_EQ(sessionsMade, 0);
}

TEST_F(ShowFlowTest, SignOutClosesTheSetupAndItsLocalSession) {
    view->openMediaSetup(false);
    drain();
    ASSERT_TRUE(view->setupSheet());
    const std::weak_ptr<HostLineSession> local = view->flow().localAudio;
    runTask(view->signOut());
    drain();
    EXPECT_FALSE(view->setupSheet());
    EXPECT_FALSE(view->flow().showingVideoSetup);
    EXPECT_FALSE(view->flow().localAudio);
    EXPECT_TRUE(waitUntil([&] { return local.expired(); }));
}

// The refusal names the open line; once that line has gone the message goes with it, but a
// message written since takes its place and stays.
TEST_F(ShowFlowTest, TheDisconnectMessageGoesWithTheSessionItNamed) {
    openLine(1);
    view->openShow(listed(3));
    EXPECT_EQ(view->showsView()->inputs().message,
              "Disconnect from Morning before connecting to another session.");
    EXPECT_EQ(service.studio().message(), std::nullopt);
    view->closeHostLine();
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    drain();
    EXPECT_EQ(view->showsView()->inputs().message, std::nullopt);

    openLine(1);
    view->openShow(listed(3));
    service.studio().setMessage(QStringLiteral("Something else"));
    EXPECT_EQ(view->showsView()->inputs().message, "Something else");
    view->closeHostLine();
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    drain();
    EXPECT_EQ(service.studio().message(), "Something else");
    EXPECT_EQ(view->showsView()->inputs().message, "Something else");
}

// Two main windows on one studio: the flow that holds the engine keeps it; the other window
// is refused whatever it tries, and nothing it does reaches the engine of the live line.
class TwoWindowsTest : public ShowFlowTest {
protected:
    void SetUp() override {
        ShowFlowTest::SetUp();
        other = std::make_unique<ContentView>(
            service.studio(), [](const QString &) {}, timers, nullptr, services());
    }
    void TearDown() override {
        cameras->holdStops(false);
        other.reset();
        ShowFlowTest::TearDown();
    }
    static std::optional<QString> shownMessage(const ContentView &window) {
        return window.showsView()->inputs().message;
    }
    // The question over a window, once it shows.
    static QMessageBox *questionOver(const ContentView &window) {
        QMessageBox *box = nullptr;
        waitUntil([&] {
            box = window.findChild<QMessageBox *>();
            return box && box->isVisible();
        });
        return box;
    }
    static void answer(QMessageBox *box, const QString &button) {
        for (QAbstractButton *candidate : box->buttons())
            if (candidate->text() == button)
                candidate->click();
        drain();
    }
    std::unique_ptr<ContentView> other;
};

// The End question waits while the show goes on air in another window: the answer then
// ends nothing, since a show on air is ended only where it is held.
TEST_F(TwoWindowsTest, AnEndAnsweredOnceTheShowIsOnAirElsewhereEndsNothing) {
    QJsonObject lateNight = live(3, "Late Night");
    lateNight["can_start"] = true;
    setShows({live(1, "Morning"), lateNight});
    other->show();
    const auto found = other->showsView()->table()->findItems("Late Night", Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    ASSERT_TRUE(other->showsView()->endButton(found.front()->row()));
    other->showsView()->endButton(found.front()->row())->click();
    QMessageBox *box = questionOver(*other);
    ASSERT_TRUE(box);

    openLine(3);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    answer(box, "End");
    EXPECT_FALSE(other->flow().endingShow);
    EXPECT_FALSE(other->endPage());
    EXPECT_TRUE(line().connected());
}

// A refused action in the second window writes nothing the live window shows: not the
// studio's selected show (its console stays on its own show), not the refusal.
TEST_F(TwoWindowsTest, TheOtherWindowIsRefusedAndTheLiveLineKeepsTheEngine) {
    openLine(1);
    report(line(), "connected");
    ProgramMediaEngine &engine = service.studio().program();
    ASSERT_TRUE(waitUntil([&] { return engine.hostCallActive(); }));
    ASSERT_EQ(view->content(), Content::console);
    ASSERT_EQ(view->consoleView()->showID(), 1);
    const int sessionsBefore = sessionsMade;
    const QString disconnectFirst =
        QStringLiteral("Disconnect from Morning before connecting to another session.");
    // The live show itself: nothing to disconnect from, only the window to use.
    const QString liveElsewhere = QStringLiteral("Morning is live in another Varnow Host window.");
    const struct {
        const char *what;
        std::function<void()> attempt;
        const QString &refusal;
    } attempts[] = {
        {"Host of another show", [&] { other->openShow(listed(3)); }, disconnectFirst},
        {"Host of the live show", [&] { other->openShow(listed(1)); }, liveElsewhere},
        {"Connect Video", [&] { other->openVideoConnection(listed(3), std::nullopt); },
         disconnectFirst},
        {"Connect Video of the live show",
         [&] { other->openVideoConnection(listed(1), std::nullopt); }, liveElsewhere},
        {"Audio/Video Setup", [&] { other->openMediaSetup(false); }, disconnectFirst},
        {"Screen", [&] { other->screenShow(listed(3)); }, disconnectFirst},
        {"Screen the live show", [&] { other->screenShow(listed(1)); }, liveElsewhere},
    };
    for (const auto &a : attempts) {
        SCOPED_TRACE(a.what);
        // A message written since takes the refusal's place.
        service.studio().setMessage(QStringLiteral("Earlier"));
        service.studio().setMessage(std::nullopt);
        ASSERT_EQ(shownMessage(*other), std::nullopt);
        a.attempt();
        drain();
        EXPECT_EQ(shownMessage(*other), a.refusal);
        EXPECT_EQ(shownMessage(*view), std::nullopt);
        EXPECT_EQ(service.studio().message(), std::nullopt);
        EXPECT_EQ(service.studio().selectedShowID(), 1);
        EXPECT_EQ(view->content(), Content::console);
        ASSERT_TRUE(view->consoleView());
        EXPECT_EQ(view->consoleView()->showID(), 1);
        EXPECT_FALSE(other->flow().hostLine || other->flow().localAudio ||
                     other->flow().screenerAudio || other->videoConnection() ||
                     other->flow().showingVideoSetup);
        EXPECT_EQ(sessionsMade, sessionsBefore);
        EXPECT_TRUE(engine.hostCallActive());
        EXPECT_TRUE(line().connected());
    }
    // Neither may the other window move the studio to another server.
    EXPECT_FALSE(other->canSwitchServer());
    // A show that is not live may still be started there; the live console stays on its show.
    other->openShow(listed(2));
    drain();
    EXPECT_EQ(other->content(), Content::starting);
    EXPECT_EQ(service.studio().selectedShowID(), 1);
    ASSERT_TRUE(view->consoleView());
    EXPECT_EQ(view->consoleView()->showID(), 1);
    runTask(service.studio().refreshShows());
    drain();
    EXPECT_EQ(view->content(), Content::console);
    other->toolbar()->backAction()->trigger();
    EXPECT_EQ(other->content(), Content::showList);

    // The line ends in its own window: the other one is free, and the refusal has gone.
    report(line(), "disconnected");
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    drain();
    EXPECT_EQ(shownMessage(*other), std::nullopt);
    EXPECT_TRUE(other->canSwitchServer());
    other->openShow(listed(3));
    ASSERT_TRUE(waitUntil([&] { return other->flow().hostLine.has_value(); }));
    drain();
    EXPECT_EQ(shownMessage(*other), std::nullopt);
    // Now the first window is the other one.
    view->openMediaSetup(false);
    drain();
    EXPECT_EQ(shownMessage(*view),
              "Disconnect from Late Night before connecting to another session.");
    EXPECT_EQ(shownMessage(*other), std::nullopt);
    EXPECT_FALSE(view->flow().localAudio);
}

// The engine is claimed as an opening starts, before it waits for anything: while the first
// window's video connection waits for the camera to stop, or its line for the setup session
// to end, the other window is refused; the claim goes with the opening's every way out.
TEST_F(TwoWindowsTest, TheOtherWindowIsRefusedWhileASessionOpens) {
    cameras->setCameras(
        {{"cam", "Desk Camera", {}, {{CameraPixelFormat::yuyv, 640, 480, 30, 30, 0}}}});
    CameraController &camera = *service.studio().camera();
    camera.refresh();
    camera.setSelectedID("cam");
    FakeWebPage *setupPage = nullptr;
    const struct {
        const char *what;
        std::function<void()> open;
        std::function<bool()> opened;
        std::function<void()> release; // lets the opening go on
        int sessions;                  // what the opening makes
    } openings[] = {
        {"the video connection",
         [&] {
             runTask(camera.start(false));
             ASSERT_TRUE(camera.running());
             // The camera takes its time to stop.
             cameras->holdStops(true);
             view->openVideoConnection(listed(1), std::nullopt);
         },
         [&] { return video() != nullptr; }, [&] { cameras->holdStops(false); }, 0},
        {"a host line after the setup session",
         [&] {
             view->openMediaSetup(false);
             drain();
             ASSERT_TRUE(view->flow().localAudio);
             // The setup page takes its time to let go: however soon the rest of its
             // shutdown is done, a busy machine or not.
             setupPage = sessionPage;
             setupPage->responder = [](const FakeWebPage::Call &call) {
                 return call.body.contains(u"dispose") ? std::nullopt
                                                       : std::optional<QJsonValue>(QJsonValue());
             };
             view->openShow(listed(1));
         },
         [&] { return view->flow().hostLine.has_value(); },
         [&] {
             setupPage->responder = nullptr;
             for (FakeWebPage::Call &call : setupPage->calls)
                 if (!call.reply.settled())
                     call.reply.resolve(QJsonValue());
         },
         2},
    };
    const QString refusal =
        QStringLiteral("Disconnect from Morning before connecting to another session.");
    for (const auto &o : openings) {
        SCOPED_TRACE(o.what);
        const int sessionsBefore = sessionsMade;
        const std::optional<qint64> selectedBefore = service.studio().selectedShowID();
        o.open();
        ASSERT_FALSE(o.opened()) << "the opening should still be waiting";
        // The show being opened there is not live yet.
        other->openShow(listed(1));
        EXPECT_EQ(shownMessage(*other), "Morning is open in another Varnow Host window.");
        other->openShow(listed(3));
        EXPECT_EQ(shownMessage(*other), refusal);
        other->openMediaSetup(false);
        other->openVideoConnection(listed(3), std::nullopt);
        EXPECT_EQ(shownMessage(*other), refusal);
        o.release();
        ASSERT_TRUE(waitUntil(o.opened));
        drain();
        EXPECT_FALSE(other->flow().hostLine || other->flow().localAudio ||
                     other->videoConnection() || other->flow().showingVideoSetup);
        EXPECT_EQ(sessionsMade, sessionsBefore + o.sessions);
        EXPECT_EQ(shownMessage(*view), std::nullopt);
        EXPECT_NE(service.studio().selectedShowID(), 3);
        if (!o.sessions) {
            EXPECT_EQ(service.studio().selectedShowID(), selectedBefore);
        }
        view->closeHostLine();
        ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine && !video(); }));
        drain();
        if (view->setupSheet())
            view->setupSheet()->reject();
        drain();
        EXPECT_EQ(shownMessage(*other), std::nullopt);
        EXPECT_FALSE(service.studio().sessions().heldBy(view.get()));
    }

    // An opening that ends early (signed out meanwhile) lets go of the engine too.
    runTask(camera.start(false));
    view->openVideoConnection(listed(1), std::nullopt);
    EXPECT_TRUE(service.studio().sessions().heldBy(view.get()));
    service.studio().signOut();
    ASSERT_TRUE(waitUntil([&] { return !service.studio().sessions().heldBy(view.get()); }));
    drain();
    EXPECT_FALSE(video());
}

// Sign Out ends what is on air in whichever window it is: either window asks first, Cancel
// changes nothing, Sign Out ends the line and signs out. With nothing on air it asks nothing.
TEST_F(TwoWindowsTest, SigningOutWhileLiveAsksFirst) {
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return service.studio().program().hostCallActive(); }));
    for (ContentView *where : {other.get(), view.get()}) {
        where->toolbar()->signOutAction()->trigger();
        QMessageBox *box = questionOver(*where);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "End the live session and sign out?");
        answer(box, "Cancel");
        EXPECT_TRUE(service.studio().signedIn());
        ASSERT_TRUE(view->flow().hostLine);
        EXPECT_TRUE(line().connected());
        EXPECT_EQ(view->content(), Content::console);
        EXPECT_TRUE(service.studio().program().hostCallActive());
    }
    const std::weak_ptr<HostLineSession> session = view->flow().hostLine->session;
    other->toolbar()->signOutAction()->trigger();
    QMessageBox *box = questionOver(*other);
    ASSERT_TRUE(box);
    answer(box, "Sign Out");
    ASSERT_TRUE(waitUntil([&] { return !service.studio().signedIn(); }));
    EXPECT_FALSE(view->flow().hostLine);
    EXPECT_TRUE(waitUntil([&] { return session.expired(); }));

    signIn();
    drain();
    view->toolbar()->signOutAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !service.studio().signedIn(); }));
    EXPECT_FALSE(view->findChild<QMessageBox *>());
}

// One program per application: the show connected in one window is connected here in
// every window, so no window offers to end it (its own window ends it). Where the live show
// or line ends by a way the live window did not take (another computer, the service), that
// window says so in words instead of falling silently back to the list.
TEST_F(TwoWindowsTest, NoWindowOffersToEndTheLiveShowAndTheLiveWindowSaysWhenItEndedElsewhere) {
    const auto startable = [](QJsonObject show) {
        show["can_start"] = true;
        return show;
    };
    setShows({startable(live(1, "Morning")), startable(live(3, "Late Night"))});
    openLine(1);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    drain();
    view->toolbar()->backAction()->trigger();
    const auto row = [](const ContentView &window, const QString &title) {
        const auto found = window.showsView()->table()->findItems(title, Qt::MatchExactly);
        return found.isEmpty() ? -1 : found.front()->row();
    };
    const struct {
        ContentView *window;
        const char *primary;
    } windows[] = {{view.get(), "Call Console"}, {other.get(), "Host Show"}};
    for (const auto &w : windows) {
        MyShowsView *list = w.window->showsView();
        EXPECT_FALSE(list->endButton(row(*w.window, "Morning")));
        EXPECT_EQ(list->primaryButton(row(*w.window, "Morning"))->text(), w.primary);
        ASSERT_TRUE(list->endButton(row(*w.window, "Late Night")));
        EXPECT_TRUE(list->endButton(row(*w.window, "Late Night"))->isEnabled());
    }

    // Another computer ends the show.
    setShows({startable(StudioStandIn::show(1, "Morning", "stopped")),
              startable(live(3, "Late Night"))});
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    drain();
    EXPECT_EQ(view->content(), Content::showList);
    EXPECT_EQ(shownMessage(*view), "Morning was ended outside this window.");
    EXPECT_EQ(shownMessage(*other), std::nullopt);
    EXPECT_EQ(service.studio().message(), std::nullopt);

    // The service drops the line of a show still live; the host's next step clears it.
    openLine(3);
    EXPECT_EQ(shownMessage(*view), std::nullopt);
    report(line(), "connected");
    ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
    report(line(), "disconnected");
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
    drain();
    EXPECT_EQ(shownMessage(*view), "The host line of Late Night was disconnected outside this "
                                   "window.");
    EXPECT_EQ(shownMessage(*other), std::nullopt);
}

// Every way a window ends a caller's line, on the host line and on the screener's line:
// each asks while a caller is on the line, Cancel keeps the caller, and the action ends the
// line. The ways of the application (Quit, closing a window, a logout) are in AppShellTest;
// those of the screener and video windows in VideoWindowsViewTest.
TEST_F(TwoWindowsTest, EveryWayThatEndsACallersLineAsksWhileACallerIsOnIt) {
    // hostConnecting: the host line from the press on Connect, its sheet still open.
    enum class Line { host, hostConnecting, screener };
    const struct Case {
        const char *way;
        Line line;
        bool inOther; // taken in the other window
        std::function<void(ContentView &)> take;
        const char *question;
        const char *action;
    } cases[] = {
        {"Close on the Screening bar", Line::screener, false,
         [](ContentView &w) { w.screenerView()->closeButton()->click(); },
         "End the live session and close the screening?", "Close"},
        {"Close on the screener line sheet", Line::screener, false,
         [](ContentView &w) { w.screenerView()->sheetCloseButton()->click(); },
         "End the live session and close the screening?", "Close"},
        {"Sign Out, screener", Line::screener, false,
         [](ContentView &w) { w.toolbar()->signOutAction()->trigger(); },
         "End the live session and sign out?", "Sign Out"},
        {"Sign Out in another window, screener", Line::screener, true,
         [](ContentView &w) { w.toolbar()->signOutAction()->trigger(); },
         "End the live session and sign out?", "Sign Out"},
        {"Close on the host line sheet while connecting", Line::hostConnecting, false,
         [](ContentView &w) { w.hostLineSheet()->closeButton()->click(); },
         "End the live session and close the host line?", "Close"},
        {"Escape on the host line sheet while connecting", Line::hostConnecting, false,
         [](ContentView &w) { QTest::keyClick(w.hostLineSheet(), Qt::Key_Escape); },
         "End the live session and close the host line?", "Close"},
        {"Closing the host line sheet while connecting", Line::hostConnecting, false,
         [](ContentView &w) { w.hostLineSheet()->close(); },
         "End the live session and close the host line?", "Close"},
        {"Disconnect on the connection bar", Line::host, false,
         [](ContentView &w) { w.connectionBar()->disconnectButton()->click(); },
         "Disconnect from Morning?", "Disconnect"},
        {"Sign Out, host line", Line::host, false,
         [](ContentView &w) { w.toolbar()->signOutAction()->trigger(); },
         "End the live session and sign out?", "Sign Out"},
        {"Sign Out in another window, host line", Line::host, true,
         [](ContentView &w) { w.toolbar()->signOutAction()->trigger(); },
         "End the live session and sign out?", "Sign Out"},
    };
    view->show();
    other->show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.way);
        if (!service.studio().signedIn())
            signIn();
        drain();
        ContentView &where = c.inOther ? *other : *view;
        const auto callerOn = [&] {
            if (c.line == Line::screener)
                return view->screenerView() && view->screenerView()->callerOnLine();
            if (!view->flow().hostLine)
                return false;
            return c.line == Line::hostConnecting ? line().onAir() && view->hostLineSheet()
                                                  : line().connected();
        };
        if (c.line == Line::screener) {
            putCallerOnScreenerLine(*view, listed(1));
        } else if (c.line == Line::hostConnecting) {
            openLine(1);
            report(line(), "connecting");
        } else {
            openLine(1);
            report(line(), "connected");
            ASSERT_TRUE(waitUntil([&] { return view->content() == Content::console; }));
            view->toolbar()->backAction()->trigger(); // the bar's Disconnect shows
            drain();
        }
        ASSERT_TRUE(callerOn());

        c.take(where);
        // Without a question the way has ended the line already: the next way is tried.
        if (QMessageBox *box = questionOver(where)) {
            EXPECT_EQ(box->text(), c.question);
            answer(box, "Cancel");
            EXPECT_TRUE(callerOn());
            EXPECT_TRUE(service.studio().signedIn());
            ASSERT_TRUE(waitUntil([&] { return !where.findChild<QMessageBox *>(); }));

            c.take(where);
            box = questionOver(where);
            ASSERT_TRUE(box);
            answer(box, c.action);
            if (std::string(c.action) == "Disconnect")
                report(line(), "disconnected"); // the page's answer to the disconnect
        } else {
            ADD_FAILURE() << "no question";
        }
        // The line has gone, not only its caller, and a sign-out has finished.
        const bool signsOut = std::string(c.action) == "Sign Out";
        EXPECT_TRUE(waitUntil([&] {
            const bool gone =
                c.line == Line::screener ? !view->screenerView() : !view->flow().hostLine;
            return gone && !(signsOut && service.studio().signedIn());
        }));
        drain();
        // A screening left behind by a sign-out elsewhere goes before the next way.
        if (view->flow().screeningShow)
            view->requestCloseScreening();
        drain();
    }
}

TEST_F(TwoWindowsTest, SigningOutInTheOtherWindowClosesTheLiveLineFirst) {
    openLine(1);
    report(line(), "connected");
    const std::weak_ptr<HostLineSession> session = view->flow().hostLine->session;
    runTask(other->signOut());
    drain();
    EXPECT_FALSE(service.studio().signedIn());
    EXPECT_FALSE(view->flow().hostLine);
    EXPECT_TRUE(waitUntil([&] { return session.expired(); }));
}

} // namespace
