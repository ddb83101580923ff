#include "ShowFlowFixture.h"
#include "Views/BackgroundHostAudio.h"
#include "Views/CallConsoleView.h"
#include "Views/ConsoleDumpBar.h"
#include "Views/HostConnectionBar.h"
#include "Views/HostLineView.h"
#include "Views/MainToolbar.h"
#include "Views/MyShowsView.h"
#include "Views/StartShowView.h"

#include <QAction>
#include <QPushButton>
#include <QTableWidget>

namespace {

using Content = ContentView::Content;

class ShowFlowTest : public ShowFlowFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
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
    }
    static QJsonObject live(qint64 id, const QString &title) {
        return StudioStandIn::show(id, title, "live");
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

    // Another live show while this line is open: only a message.
    view->openShow(listed(3));
    EXPECT_EQ(service.studio().message(),
              "Disconnect from Morning before connecting to another session.");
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
    ASSERT_TRUE(waitUntil([&] { return !view->flow().hostLine; }));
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

TEST_F(ShowFlowTest, AFinishedStartOpensTheLineOfTheNowLiveShowOnce) {
    view->openShow(listed(2));
    FakeWebPage &start = pageOf(view->startView()->page());
    service.production.setShows("host-production", {live(1, "Morning"), live(2, "Board")});
    EXPECT_FALSE(start.delegate()->allowNavigation(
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
        {"video connection", [](ShowFlowState &s) { s.videoConnectionOpen = true; }},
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

} // namespace
