/*
 * Tests ContentView's switch between sign-in, server choice and the signed-in shows screen, over a
 * StudioStandIn service with a fake host clock and fake timers. The fixture builds the view
 * lazily, so each test can sign in or store a session before the view exists. It counts requests
 * to the shows endpoint and waits for the refresh loop to come to rest before comparing counts.
 * Further tests check the administrator's server button and MainToolbar's items against the state
 * they are given.
 */
#include "Views/ContentView.h"

#include "Models/MainThreadTimers.h"
#include "Platform/Clock/HostClock.h"
#include "StudioStandIn.h"
#include "Views/MainToolbar.h"
#include "Views/MyShowsView.h"
#include "Views/SignInView.h"

#include <QAction>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

using Screen = ContentView::Screen;
// Requests to this endpoint are counted to measure refresh passes.
const QString showsEndpoint = "app-host-shows.ajax.php";

class ContentViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ServiceStandIn::certificateError(), QString());
        service.production.setShows("host-production", {StudioStandIn::show(1, "Morning", "live")});
    }

    ContentView &view() {
        // Created on first use, so a test can prepare the service before the view starts watching
        // it. Opened show ids are collected in opened.
        if (!m_view) {
            m_view = std::make_unique<ContentView>(
                service.studio(), [this](const QString &id) { opened.append(id); }, timers);
            m_view->resize(1000, 680);
        }
        return *m_view;
    }
    void signIn(const QString &login, const QString &password) {
        service.studio().setUsername(login);
        service.studio().setPassword(password);
        runTask(service.studio().signIn());
    }
    int showsRequests() const { return service.production.requestCount(showsEndpoint); }
    // The refresh loop has made `expected` requests in all and is at rest: its pass has ended
    // and, while the window is shown, the next one waits for its timer (so moving the clock
    // is what starts it). Waits for that state, however long a busy machine takes.
    bool settles(int expected) {
        // Waits until the count is reached and the pending timers are exactly one while the scene
        // is active, or none otherwise.
        const bool resting = StudioStandIn::waitUntil([&] {
            return showsRequests() >= expected &&
                   timers.pending() == (view().sceneActive() ? 1 : 0);
        });
        // The wait accepts a count at or above expected, so an extra request still ends the wait
        // and then fails this equality.
        return resting && showsRequests() == expected;
    }

    // The platform confirms a window's new state by an event of its own, already queued:
    // it is let in before anything is judged, so it cannot come in between.
    static void platformCatchesUp() { QCoreApplication::processEvents(); }

    ScopedFakeHostClock clock;
    FakeMainThreadTimers timers{clock.clock};
    StudioStandIn service;
    QStringList opened;
    std::unique_ptr<ContentView> m_view;
};

TEST_F(ContentViewTest, ShowsSignInServerChoiceOrTheSignedInScreen) {
    EXPECT_EQ(view().screen(), Screen::signIn);
    signIn("admin", "adminpw");
    EXPECT_EQ(view().screen(), Screen::serverChoice);
    ASSERT_TRUE(view().serverChoiceView());
    service.studio().cancelServerChoice();
    EXPECT_EQ(view().screen(), Screen::signIn);
    EXPECT_FALSE(view().serverChoiceView());
    EXPECT_EQ(service.studio().username(), "admin");

    signIn("host@example.com", "secret");
    EXPECT_EQ(view().screen(), Screen::signedIn);
    EXPECT_EQ(view().showsView()->inputs().shows.size(), 1);
    EXPECT_EQ(view().showsView()->inputs().websiteURL,
              service.production.baseAddress() + "/accounts/myshows.php");
    EXPECT_TRUE(view().showsView()->primaryButton(0)->isEnabled());
    EXPECT_TRUE(view().toolbar()->setupAction()->isEnabled());
    EXPECT_FALSE(view().toolbar()->serverAction()->isVisible());
    EXPECT_FALSE(view().toolbar()->backAction()->isVisible());

    runTask(view().signOut());
    EXPECT_EQ(view().screen(), Screen::signIn);
    EXPECT_FALSE(service.studio().signedIn());
}

TEST_F(ContentViewTest, RefreshesOnceWhenShownThenEvery10SecondsOnlyWhileShownAndNotMinimised) {
    signIn("host@example.com", "secret");
    ASSERT_EQ(showsRequests(), 1);
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    EXPECT_TRUE(view().sceneActive());
    EXPECT_TRUE(settles(2)); // at once

    // 9.9 s is just short of the 10-second period, so no new pass runs; the next 0.1 s reaches it.
    timers.advanceBy(9.9);
    EXPECT_TRUE(settles(2));
    timers.advanceBy(0.1);
    EXPECT_TRUE(settles(3));
    timers.advanceBy(10);
    EXPECT_TRUE(settles(4));

    // Once minimised, the scene is inactive, and 60 s on the clock bring no pass.
    view().setWindowState(Qt::WindowMinimized);
    platformCatchesUp();
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return !view().sceneActive(); }));
    timers.advanceBy(60);
    EXPECT_TRUE(settles(4));

    view().setWindowState(Qt::WindowNoState);
    platformCatchesUp();
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return view().sceneActive(); }));
    EXPECT_TRUE(settles(5)); // at once again
    timers.advanceBy(10);
    EXPECT_TRUE(settles(6));

    // Hiding stops the loop outright and leaves no timer pending.
    view().hide();
    EXPECT_FALSE(view().sceneActive());
    timers.advanceBy(60);
    EXPECT_TRUE(settles(6));
    EXPECT_EQ(timers.pending(), 0);
}

TEST_F(ContentViewTest, RestoresARememberedSessionOnceWhenFirstShown) {
    const auto remember = [&] {
        // Stores a session for the production server in the keyring and saves that server as the
        // remembered one.
        const QString production = BackendClient::rawValue(BackendClient::Server::production);
        runTask(service.keyring.write(SessionVault::service, production, "host-production"));
        service.defaults->setString(StudioModel::rememberedServerKey, production);
    };
    remember();
    EXPECT_EQ(service.production.requestCount("app-me.ajax.php"), 0); // not before shown
    view().show();
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return view().screen() == Screen::signedIn; }));
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return !service.studio().busy(); }));
    view().hide();
    runTask(view().signOut());
    remember();
    view().show();
    // After sign-out, the session stored again is not restored on the second show, so the wait,
    // limited by 200, must run out.
    EXPECT_FALSE(StudioStandIn::waitUntil([&] { return service.studio().signedIn(); }, 200));
    EXPECT_EQ(service.production.requestCount("app-me.ajax.php"), 1);
}

TEST_F(ContentViewTest, AdministratorsServerButtonFollowsTheServerAndWhetherItMayChange) {
    signIn("admin", "adminpw");
    // On the development server, the button's style sheet carries #e07000.
    runTask(service.studio().chooseServer(BackendClient::Server::development));
    view().show();
    QToolButton *button = view().toolbar()->serverButton();
    EXPECT_TRUE(view().toolbar()->serverAction()->isVisible());
    EXPECT_EQ(button->text(), "Dev");
    EXPECT_TRUE(button->styleSheet().contains("#e07000"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->toolTip(), "Change server");

    // Holding the shows replies keeps a refresh in flight while the button is checked.
    service.development.holdReplies(showsEndpoint, true);
    view().toolbar()->refreshAction()->trigger();
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return service.development.heldCount() >= 1; }));
    // A refresh is not a studio operation: the button stays usable.
    EXPECT_TRUE(button->isEnabled());
    // Releasing every held reply lets the refresh finish before the button is used.
    while (service.development.heldCount() > 0)
        service.development.releaseHeld(0);

    button->click();
    ASSERT_TRUE(view().serverSwitchView());
    EXPECT_TRUE(view().flow().showingServerSwitch);
    // Rejecting the switch view closes it and clears showingServerSwitch in the flow state.
    view().serverSwitchView()->reject();
    ASSERT_TRUE(StudioStandIn::waitUntil([&] { return !view().serverSwitchView(); }));
    EXPECT_FALSE(view().flow().showingServerSwitch);
}

TEST(MainToolbarTest, ItemsFollowTheirState) {
    int backs = 0;
    // Only back is counted; the other callbacks are left empty.
    MainToolbar toolbar({.switchServer = {},
                         .back = [&] { ++backs; },
                         .setup = [] {},
                         .refresh = {},
                         .signOut = {}});
    // An administrator on beta who may not switch servers, with a back target, while the console
    // is shown.
    toolbar.setState({.administrator = true,
                      .server = BackendClient::Server::beta,
                      .canSwitchServer = false,
                      .showBack = true,
                      .backTitle = "My Meetings",
                      .showingConsole = true});
    EXPECT_EQ(toolbar.serverButton()->text(), "Beta");
    EXPECT_FALSE(toolbar.serverButton()->styleSheet().contains("#e07000"));
    EXPECT_FALSE(toolbar.serverButton()->isEnabled());
    EXPECT_EQ(toolbar.serverButton()->toolTip(),
              "Close the current show or connection to change servers");
    EXPECT_TRUE(toolbar.backAction()->isVisible());
    EXPECT_EQ(toolbar.backAction()->text(), "My Meetings");
    toolbar.backAction()->trigger();
    EXPECT_EQ(backs, 1);
    // While the console is shown, setup reads Configure; in the default state it reads Audio/Video
    // Setup.
    EXPECT_EQ(toolbar.setupAction()->text(), "Configure");
    EXPECT_TRUE(toolbar.setupAction()->isEnabled());

    // A default state hides the server and back items and names the live server.
    toolbar.setState(MainToolbar::State{});
    EXPECT_FALSE(toolbar.serverAction()->isVisible());
    EXPECT_EQ(toolbar.serverButton()->text(), "Live");
    EXPECT_FALSE(toolbar.backAction()->isVisible());
    EXPECT_EQ(toolbar.setupAction()->text(), "Audio/Video Setup");
    EXPECT_EQ(toolbar.refreshAction()->text(), "Refresh");
    EXPECT_EQ(toolbar.signOutAction()->text(), "Sign Out");
}

} // namespace
