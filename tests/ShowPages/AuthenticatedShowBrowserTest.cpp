/*
 * Tests AuthenticatedShowBrowser by handing it factory lambdas that build a FakeWebPage and
 * FakeScreenerWindow, then playing the page's side of the conversation: navigations, finished
 * loads, response statuses, posted handler messages, alerts, media requests and new-window
 * requests. The fixture's `page` and `window` always point at the most recently made fake, so each
 * make() or openScreener() call moves them. Every browser callback appends a short string to
 * `events`, and the environment lambdas count raises and record opened URLs. The tests check what
 * the browser allows, which windows it makes, what it reports through error(), and when it stays
 * silent.
 */
#include "Services/AuthenticatedShowBrowser.h"

#include "Platform/Permissions/PermissionService.h"
#include "Platform/Web/FakeWebPage.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

namespace {

using Destination = AuthenticatedShowBrowser::Destination;

// The base carries an explicit non-default port, so the origin tests can differ from it only by
// port (no port, or 9443).
const QString base = "https://shows.example:8443";
// Plain concatenation: pathAndQuery must start with "/" or be empty. at("") yields the bare
// origin, which the tests use as a frame or request origin.
QUrl at(const QString &pathAndQuery) {
    return QUrl(base + pathAndQuery);
}

// Main-frame navigations are the default. Subframe navigations pass false, which some of the
// browser's rules treat differently.
WebNavigation nav(const QUrl &url, bool mainFrame = true) {
    WebNavigation navigation;
    navigation.url = url;
    navigation.mainFrame = mainFrame;
    return navigation;
}

// Runs the event loop a few times so queued work, such as teardown of a closed screener window,
// finishes before the next step. The tests call it after a window closes and before another is
// opened.
void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Counts each call the browser makes on its window. dismissAlert keeps the callback of the alert
// on show, so a test can dismiss it. closedByUser keeps the browser's close callback, so a test
// can play the host closing the window.
struct FakeScreenerWindow : ScreenerWindow {
    QString title;
    int reveals = 0, raises = 0, closes = 0, releases = 0;
    QStringList alerts;
    std::function<void()> dismissAlert;
    std::function<void()> closedByUser;
    // Pointed at the fixture's events, so shown alerts appear in the same ordered record as the
    // callbacks.
    QStringList *log = nullptr; // also outlives the window
    void reveal() override { ++reveals; }
    void bringToFront() override { ++raises; }
    void showAlert(const QString &message, std::function<void()> dismissed) override {
        alerts << message;
        if (log)
            *log << "alert:" + message;
        dismissAlert = std::move(dismissed);
    }
    void releaseContent() override { ++releases; }
    void close() override { ++closes; }
};

class BrowserTest : public testing::Test {
protected:
    FakeWebPage *page = nullptr;
    FakeScreenerWindow *window = nullptr; // the last window made, while it lives
    // Counts factory calls, including calls for windows that have since been destroyed; the tests
    // use it to prove a second request reused the open window.
    int windowsMade = 0;
    // URLs handed to the system browser, in call order.
    QList<QUrl> opened;
    int consoleRaises = 0;
    QStringList events;
    // The most recent action given to onScreenerVideoWindow; it becomes empty when the browser
    // withdraws it.
    std::function<void()> videoWindowAction;
    // make() replaces this, destroying the previous browser before the new one is built.
    std::unique_ptr<AuthenticatedShowBrowser> browser;

    // Each callback records a distinct string, so tests can assert both which callbacks fired and
    // in what order. screenerDevices returns a fixed object that reappears as the "devices"
    // argument of the screener connect script.
    AuthenticatedShowBrowser::Callbacks callbacks() {
        AuthenticatedShowBrowser::Callbacks c;
        c.onNavigation = [this] { events << "navigation"; };
        c.onStartCompleted = [this] { events << "started"; };
        c.onReady = [this](WebPage &ready) { events << "ready:" + ready.url().path(); };
        c.screenerDevices = [] { return QJsonObject{{"microphone", "Desk Mic"}}; };
        c.onFocusVideo = [this] { events << "focus"; };
        c.onScreenerVideoWindow = [this](std::function<void()> action) {
            videoWindowAction = action;
            events << (action ? "videoWindow" : "videoWindow:none");
        };
        c.onEnded = [this] { events << "ended"; };
        return c;
    }

    // The default showID of 7 matches showid=7 in the screener paths and in the expected request
    // body. The token "tok" appears as "Bearer tok" in the request, and "Late Show" appears in the
    // video window's title. open() runs at once, so `page` is set and the sign-in load is already
    // recorded when make() returns.
    void make(Destination destination, qint64 showID = 7) {
        AuthenticatedShowBrowser::Environment environment;
        // The browser owns the page; the fixture only keeps the raw pointer so it can drive and
        // inspect it.
        environment.pageFactory = [this] {
            auto made = std::make_unique<FakeWebPage>();
            page = made.get();
            return made;
        };
        // Keeps the browser's close callback and logs alerts into events, then publishes the
        // window as the current `window`.
        environment.makeScreenerWindow = [this](WebPage &, const QString &title,
                                                std::function<void()> closed) {
            auto made = std::make_unique<FakeScreenerWindow>();
            made->title = title;
            made->closedByUser = std::move(closed);
            made->log = &events;
            window = made.get();
            ++windowsMade;
            return made;
        };
        environment.raiseConsoleWindow = [this] { ++consoleRaises; };
        environment.openInBrowser = [this](const QUrl &url) { opened << url; };
        environment.permissions = std::make_shared<FakePermissionService>();
        browser = std::make_unique<AuthenticatedShowBrowser>(
            AuthenticatedShowBrowser::Options{destination, showID, base, "tok", "Late Show"},
            callbacks(), environment);
        browser->open();
    }
    // Valid only while the browser is attached; after dismantle() the page's delegate is null.
    WebPageDelegate &delegate() { return *page->delegate(); }
    std::optional<QString> error() const { return browser->error(); }

    // Opens a screener window from the screening page.
    FakeWebPage *openScreener(const QString &pathAndQuery) {
        // The request comes from the session page and is a user's click (last field true). With
        // the screen destination it returns the new screener page; with other destinations it
        // returns nullptr.
        page->currentUrl = at("/hostcenter/current_session.php");
        return static_cast<FakeWebPage *>(
            page->requestWindow({at(pathAndQuery), false, true, {}, true}));
    }
};

// The two screener paths list their query parameters in opposite orders, so matching them cannot
// depend on parameter order.
const QString audioScreener = "/hostcenter/webrtc?mode=screener&showid=7";
const QString videoScreener = "/hostcenter/video?showid=7&mode=screener";

} // namespace

// For each destination, a fresh browser is checked for its registered handlers, chrome scripts,
// and start scripts (EndShowFlow for every destination except start). It also checks initial
// visibility, a black background only for console, and exactly one POST to app-console.php.
// rawValue and destinationFromRawValue must round-trip.
TEST_F(BrowserTest, EachDestinationSignsInWithItsHandlersScriptsAndLook) {
    struct Case {
        Destination destination;
        QStringList handlers;
        QStringList chrome;
        bool visible;
        bool black;
    };
    const Case cases[] = {
        {Destination::console, {"hostFocusVideo", "hostShowEnded"}, {"ConsoleChrome"}, true, true},
        {Destination::start, {}, {"StartShowChrome"}, false, false},
        {Destination::end, {"hostShowEnded"}, {"ConsoleChrome"}, true, false},
        {Destination::screen,
         {"screenerMediaAction", "hostShowEnded"},
         {"ConsoleChrome"},
         false,
         false},
    };
    for (const Case &c : cases) {
        make(c.destination);
        const QString raw = AuthenticatedShowBrowser::rawValue(c.destination);
        SCOPED_TRACE(raw.toStdString());
        EXPECT_EQ(page->handlers, c.handlers);
        EXPECT_EQ(page->scriptNames, c.chrome);
        EXPECT_EQ(page->startScriptNames,
                  c.destination == Destination::start ? QStringList{} : QStringList{"EndShowFlow"});
        EXPECT_EQ(browser->pageVisible(), c.visible);
        EXPECT_EQ(page->backgroundColor == QColor(Qt::black), c.black);
        // open() issues exactly one load; the body is built from the show ID and the raw
        // destination, for example show_id=7&destination=<raw>.
        ASSERT_EQ(page->loads.size(), 1u);
        const WebRequest &request = page->loads.front();
        EXPECT_EQ(request.url, at("/hostcenter/app-console.php"));
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.timeoutSeconds, 60);
        EXPECT_EQ(request.body, "show_id=7&destination=" + raw.toUtf8());
        EXPECT_EQ(request.headers, (QList<QPair<QByteArray, QByteArray>>{
                                       {"Authorization", "Bearer tok"},
                                       {"Content-Type", "application/x-www-form-urlencoded"}}));
        EXPECT_EQ(AuthenticatedShowBrowser::destinationFromRawValue(raw), c.destination);
    }
    // Raw values are case-sensitive: a capitalised spelling maps to no destination.
    EXPECT_FALSE(AuthenticatedShowBrowser::destinationFromRawValue("Console"));
}

// The host compares case-insensitively but the port must match exactly. An https URL without a
// port (default 443) is refused against 8443, as are http, another host and an empty URL.
TEST_F(BrowserTest, OriginRuleComparesSchemeHostAndPort) {
    make(Destination::console);
    EXPECT_TRUE(browser->permits(QUrl("https://SHOWS.example:8443/any?x=1")));
    EXPECT_FALSE(browser->permits(QUrl("https://shows.example/any")));
    EXPECT_FALSE(browser->permits(QUrl("http://shows.example:8443/any")));
    EXPECT_FALSE(browser->permits(QUrl("https://other.example:8443/any")));
    EXPECT_FALSE(browser->permits(QUrl()));
}

// A same-origin subframe navigation passes without an error, while a cross-origin one is cancelled
// and records the message. New-window requests never return a page here: only a user-clicked
// http(s) link reaches openInBrowser, and neither a mailto link nor a script's request opens
// anything.
TEST_F(BrowserTest, NavigationsOutsideTheServerAreStoppedInEveryFrame) {
    make(Destination::console);
    page->currentUrl = at("/hostcenter/current_session.php");
    EXPECT_TRUE(page->navigate(nav(at("/anything"), false)));
    EXPECT_FALSE(error());
    EXPECT_FALSE(page->navigate(nav(QUrl("https://elsewhere.example/"), false)));
    EXPECT_EQ(error(), "Navigation outside this server was stopped.");

    // A new-window link the user clicked goes to the browser; mail links are no links.
    const WebNavigation link{QUrl("https://elsewhere.example/page"), false, true, {}, true};
    EXPECT_EQ(page->requestWindow(link), nullptr);
    EXPECT_EQ(opened, QList<QUrl>{link.url});
    EXPECT_EQ(page->requestWindow({QUrl("mailto:a@b.example"), false, true, {}, true}), nullptr);
    EXPECT_EQ(page->requestWindow({QUrl("https://elsewhere.example/x"), false, true, {}, false}),
              nullptr);
    EXPECT_EQ(opened.size(), 1);
}

// Only a main-frame navigation to the session page whose showid reads exactly "7" completes the
// start. "8", "007", an empty value and a missing parameter pass through with no event, so the
// value is compared as text. With showid=7&showid=8 it matches, is cancelled (false), and
// repeating it emits "started" only once.
TEST_F(BrowserTest, StartFlowCompletesOnceAtTheStartedShowsSessionPage) {
    make(Destination::start);
    EXPECT_TRUE(page->navigate(nav(at("/hostcenter/current_session.php?showid=8"))));
    EXPECT_TRUE(page->navigate(nav(at("/hostcenter/current_session.php?showid=007"))));
    EXPECT_TRUE(page->navigate(nav(at("/hostcenter/current_session.php?showid="))));
    EXPECT_TRUE(page->navigate(nav(at("/hostcenter/current_session.php"))));
    EXPECT_TRUE(events.isEmpty());
    const WebNavigation started = nav(at("/hostcenter/current_session.php?showid=7&showid=8"));
    EXPECT_FALSE(page->navigate(started));
    EXPECT_FALSE(page->navigate(started));
    EXPECT_EQ(events, QStringList{"started"});

    // The start page shows only while the start form is loaded.
    page->finishLoad(at("/hostcenter/start_show.php"));
    EXPECT_TRUE(browser->pageVisible());
    delegate().loadStarted();
    EXPECT_FALSE(browser->pageVisible());
    page->finishLoad(at("/hostcenter/other.php"));
    EXPECT_FALSE(browser->pageVisible());
}

// With end, the first finished load reports ready with its path; each later finished load, and
// that first one too, reports a navigation. With screen, start_screening.php and
// current_session.php each report ready, but only the session page makes the page visible;
// end_show.php hides it and reports only a navigation.
TEST_F(BrowserTest, FinishedLoadsReportReadinessAndNavigation) {
    make(Destination::end);
    page->finishLoad(at("/hostcenter/end_show.php"));
    page->finishLoad(at("/hostcenter/other.php"));
    EXPECT_EQ(events, (QStringList{"ready:/hostcenter/end_show.php", "navigation", "navigation"}));

    // make() replaced the browser; clearing drops the first browser's events so the list reflects
    // only the screen destination.
    make(Destination::screen);
    events.clear();
    page->finishLoad(at("/hostcenter/start_screening.php"));
    EXPECT_FALSE(browser->pageVisible());
    page->finishLoad(at("/hostcenter/current_session.php"));
    EXPECT_TRUE(browser->pageVisible());
    page->finishLoad(at("/hostcenter/end_show.php"));
    EXPECT_FALSE(browser->pageVisible());
    EXPECT_EQ(events,
              (QStringList{"ready:/hostcenter/start_screening.php", "navigation",
                           "ready:/hostcenter/current_session.php", "navigation", "navigation"}));
}

// Refused sign-in responses become fixed sentences for 404, 403 and 401, and a generic "HTTP
// <status>" sentence otherwise. A 204 from the session page is allowed and a foreign response is
// refused, and neither changes the last error. A load failure replaces the error with its own
// description.
TEST_F(BrowserTest, ResponseStatusesBecomeSentences) {
    make(Destination::console);
    const std::pair<int, QString> cases[] = {
        {404, "The session sign-in endpoint or selected session is unavailable."},
        {403, "Host access was denied for this session."},
        {401, "Your app login has expired. Sign out and sign in again."},
        {500, "Session sign-in returned HTTP 500."},
    };
    for (const auto &[status, text] : cases) {
        EXPECT_FALSE(delegate().allowResponse(at("/hostcenter/app-console.php"), status));
        EXPECT_EQ(error(), text);
    }
    EXPECT_TRUE(delegate().allowResponse(at("/hostcenter/current_session.php"), 204));
    EXPECT_FALSE(delegate().allowResponse(QUrl("https://elsewhere.example/"), 200));
    EXPECT_EQ(error(), "Session sign-in returned HTTP 500.");
    delegate().loadFailed(-2, "The server could not be found.");
    EXPECT_EQ(error(), "The server could not be found.");
}

// hostFocusVideo counts only when posted from the main frame of the session page; a subframe post
// and a post from end_show.php are ignored. hostShowEnded from a subframe counts only from
// end_show.php on this exact origin, carrying the numeric show ID. Another path, a string "7",
// show 8 or port 9443 are ignored, while the number 7.0 from the main frame counts.
TEST_F(BrowserTest, HooksAnswerOnlyTheirPagesAndThisShow) {
    make(Destination::console);
    page->currentUrl = at("/hostcenter/current_session.php");
    page->post("hostFocusVideo", {});
    page->post("hostFocusVideo", {}, false);
    page->currentUrl = at("/hostcenter/end_show.php");
    page->post("hostFocusVideo", {});
    EXPECT_EQ(events, QStringList{"focus"});
    events.clear();

    // A frame origin built from the base URL with no path, as the page would report it.
    const QUrl frameOrigin = at("");
    const QUrl endFrame = at("/hostcenter/end_show.php");
    page->currentUrl = at("/hostcenter/current_session.php");
    page->post("hostShowEnded", 7, false, frameOrigin, at("/hostcenter/other.php"));
    page->post("hostShowEnded", "7", false, frameOrigin, endFrame);
    page->post("hostShowEnded", 8, false, frameOrigin, endFrame);
    // The end page on the same host but another port is not the service.
    page->post("hostShowEnded", 7, false, QUrl("https://shows.example:9443"),
               QUrl("https://shows.example:9443/hostcenter/end_show.php"));
    EXPECT_TRUE(events.isEmpty());
    page->post("hostShowEnded", 7, false, frameOrigin, endFrame);
    page->currentUrl = endFrame;
    page->post("hostShowEnded", 7.0);
    EXPECT_EQ(events, (QStringList{"ended", "ended"}));
}

// Under console, a user's request for a screener page goes to the system browser and makes no
// window, and a script's request does nothing. Under screen, one window is made, titled from the
// show name, and its page gets the same handlers as the main page. The browser then offers a
// video-window action.
TEST_F(BrowserTest, ScreenerWindowOpensOnceWithItsTitleAndNotWhileNotScreening) {
    make(Destination::console);
    page->currentUrl = at("/hostcenter/current_session.php");
    EXPECT_EQ(page->requestWindow({at(videoScreener), false, true, {}, true}), nullptr);
    EXPECT_EQ(windowsMade, 0);
    EXPECT_EQ(opened, QList<QUrl>{at(videoScreener)});
    // A script's own request opens nothing at all.
    EXPECT_EQ(page->requestWindow({at(videoScreener), false, true, {}, false}), nullptr);
    EXPECT_EQ(opened.size(), 1);

    make(Destination::screen);
    FakeWebPage *screener = openScreener(videoScreener);
    ASSERT_NE(screener, nullptr);
    EXPECT_EQ(window->title, "Screen Video - Late Show");
    EXPECT_EQ(screener->handlers, page->handlers);
    EXPECT_EQ(events, QStringList{"videoWindow"});
    // Both the offered action and a second window request bring the existing window forward: two
    // raises, still one window, and the request returns nullptr.
    ASSERT_TRUE(videoWindowAction);
    videoWindowAction();
    EXPECT_EQ(openScreener(videoScreener), nullptr);
    EXPECT_EQ(windowsMade, 1);
    EXPECT_EQ(window->raises, 2);

    // Another show's or a non-screener page is no screener media page.
    EXPECT_FALSE(browser->isScreenerMediaPage(at("/hostcenter/video?mode=screener&showid=8")));
    EXPECT_FALSE(browser->isScreenerMediaPage(at("/hostcenter/video/?mode=screener&showid=7")));
    EXPECT_FALSE(browser->isScreenerMediaPage(at("/hostcenter/webrtc?showid=7")));

    // The host closes it: the page goes and the video-window action is withdrawn.
    window->closedByUser();
    EXPECT_FALSE(browser->screenerWindowOpen());
    EXPECT_EQ(events.last(), "videoWindow:none");
    // Lets the closed window's teardown finish before a new browser replaces this one; the audio
    // screener then gets a fixed title without the show name.
    settle();
    make(Destination::screen);
    openScreener(audioScreener);
    EXPECT_EQ(window->title, "Screener Connection");
}

// screenerMediaAction is heeded only from the screener page's main frame: a post from the session
// page or from a subframe does nothing. "callEnded" from the audio page leaves the window open,
// while "viewConsole" raises the console once. From the video page, "callEnded" closes the window
// and releases its content, one call each.
TEST_F(BrowserTest, ScreenerActionsComeOnlyFromTheScreenerPagesMainFrame) {
    make(Destination::screen);
    page->currentUrl = at("/hostcenter/current_session.php");
    page->post("screenerMediaAction", "viewConsole");
    FakeWebPage *audio = openScreener(audioScreener);
    audio->currentUrl = at(audioScreener);
    audio->post("screenerMediaAction", "viewConsole", false);
    audio->post("screenerMediaAction", "callEnded");
    EXPECT_EQ(consoleRaises, 0);
    EXPECT_TRUE(browser->screenerWindowOpen());
    audio->post("screenerMediaAction", "viewConsole");
    EXPECT_EQ(consoleRaises, 1);

    FakeScreenerWindow *audioWindow = window;
    audioWindow->closedByUser();
    settle();
    FakeWebPage *video = openScreener(videoScreener);
    video->currentUrl = at(videoScreener);
    FakeScreenerWindow *videoWindow = window;
    video->post("screenerMediaAction", "callEnded");
    EXPECT_FALSE(browser->screenerWindowOpen());
    EXPECT_EQ(videoWindow->closes, 1);
    EXPECT_EQ(videoWindow->releases, 1);
}

// The connect script runs once per screener window even when the page finishes loading twice. It
// receives the devices from screenerDevices, and its text result becomes the error; the window is
// revealed once after the outcome. The video page gets its own script, and a failed reply's
// message becomes the error in the same way.
TEST_F(BrowserTest, ScreenerConnectsOnceAndRevealsWithTheOutcome) {
    make(Destination::screen);
    FakeWebPage *screener = openScreener(audioScreener);
    screener->responder = [](const FakeWebPage::Call &) { return QJsonValue("Caller left."); };
    screener->finishLoad(at(audioScreener));
    screener->finishLoad(at(audioScreener));
    settle();
    ASSERT_EQ(screener->calls.size(), 1u);
    EXPECT_EQ(screener->calls.front().arguments,
              (QJsonObject{{"devices", QJsonObject{{"microphone", "Desk Mic"}}}}));
    EXPECT_TRUE(screener->calls.front().body.contains("button-ready"));
    EXPECT_EQ(error(), "Caller left.");
    EXPECT_EQ(window->reveals, 1);

    window->closedByUser();
    settle();
    screener = openScreener(videoScreener);
    // Returning nullopt leaves the reply pending, so the test can fail it explicitly through
    // reply.fail.
    screener->responder = [](const FakeWebPage::Call &) { return std::nullopt; };
    screener->finishLoad(at(videoScreener));
    ASSERT_EQ(screener->calls.size(), 1u);
    EXPECT_TRUE(screener->calls.front().body.contains("window.hostVRNConnectVideo = async"));
    screener->calls.front().reply.fail("Camera in use.");
    settle();
    EXPECT_EQ(error(), "Camera in use.");
    EXPECT_EQ(window->reveals, 1);
}

// The screener page may load its own URL and same-origin subframes, but a main-frame redirect
// elsewhere is cancelled, sets the error, and reveals the window. Only the screener page's alerts
// reach the window, and only one is shown until it is dismissed, so fifty repeated alerts add
// nothing.
TEST_F(BrowserTest, ScreenerPageGuardsAlertsAndEnds) {
    make(Destination::screen);
    FakeWebPage *screener = openScreener(videoScreener);
    WebPageDelegate &screenerDelegate = *screener->delegate();
    EXPECT_TRUE(screener->navigate(nav(at(videoScreener))));
    EXPECT_TRUE(screener->navigate(nav(at("/embedded/frame"), false)));
    EXPECT_FALSE(screener->navigate(nav(at("/hostcenter/login.php"))));
    EXPECT_EQ(error(), "The screener connection page redirected unexpectedly.");
    EXPECT_EQ(window->reveals, 1);

    screenerDelegate.alert("Allow the camera.");
    EXPECT_EQ(window->alerts, QStringList{"Allow the camera."});
    page->delegate()->alert("Ignored.");
    EXPECT_EQ(window->alerts.size(), 1);
    // One at a time: a page alerting in a loop stacks nothing while one is shown.
    for (int i = 0; i < 50; ++i)
        screenerDelegate.alert("Again.");
    EXPECT_EQ(window->alerts.size(), 1);
    window->dismissAlert();
    screenerDelegate.alert("Next.");
    EXPECT_EQ(window->alerts, QStringList({"Allow the camera.", "Next."}));

    // Capture: only the screener page, of this server with its port.
    WebMediaRequest capture{at(""), at(videoScreener), true, true, true};
    EXPECT_TRUE(screenerDelegate.allowMediaCapture(capture));
    capture.origin = QUrl("https://shows.example:9443");
    EXPECT_FALSE(screenerDelegate.allowMediaCapture(capture));
    EXPECT_FALSE(page->delegate()->allowMediaCapture({at(""), at(videoScreener), true, true}));
    // The audio screener page gets the microphone and never a camera.
    const struct {
        bool audio, video, granted;
    } audioPage[] = {{true, false, true}, {false, true, false}, {true, true, false}};
    for (const auto &c : audioPage)
        EXPECT_EQ(
            screenerDelegate.allowMediaCapture({at(""), at(audioScreener), true, c.audio, c.video}),
            c.granted)
            << c.audio << c.video;

    // A crashed screener process records an error, and the page's close request closes the window
    // exactly once.
    screenerDelegate.processTerminated();
    EXPECT_EQ(error(), "The screener page closed unexpectedly.");
    FakeScreenerWindow *open = window;
    screenerDelegate.closeRequested();
    EXPECT_FALSE(browser->screenerWindowOpen());
    EXPECT_EQ(open->closes, 1);
}

// dismantle() closes the screener window, withdraws the video-window action, removes every
// handler, detaches the delegate and stops the page.
TEST_F(BrowserTest, DismantlingClosesTheScreenerWindowAndDetaches) {
    make(Destination::screen);
    openScreener(videoScreener);
    FakeScreenerWindow *open = window;
    browser->dismantle();
    EXPECT_EQ(open->closes, 1);
    EXPECT_EQ(events.last(), "videoWindow:none");
    EXPECT_TRUE(page->handlers.isEmpty());
    EXPECT_EQ(page->delegate(), nullptr);
    EXPECT_GE(page->stops, 1);
}

// Only a page the service's response was accepted for speaks for it: what a page asks while
// its status is still unknown counts once that status is accepted, never if it is refused.
TEST_F(BrowserTest, APageSpeaksForTheServiceOnlyOnceItsResponseIsAccepted) {
    // Each round starts a fresh browser. The session navigation is cancelled at once whatever the
    // status, but "started" is emitted only after the document's response is accepted with 200;
    // after a 500 it never fires.
    const WebNavigation toSession = nav(at("/hostcenter/current_session.php?showid=7"));
    for (const int status : {500, 200}) {
        SCOPED_TRACE(status);
        events.clear();
        make(Destination::start);
        page->startDocument(at("/hostcenter/broken.php"));
        EXPECT_FALSE(page->navigate(toSession));
        EXPECT_FALSE(events.contains("started"));
        page->respond(status);
        EXPECT_EQ(events.contains("started"), status == 200);
    }

    // The screener window's page alerts, goes elsewhere and closes its window.
    make(Destination::screen);
    FakeWebPage *screener = openScreener(videoScreener);
    ASSERT_NE(screener, nullptr);
    const QString redirected = "The screener connection page redirected unexpectedly.";
    // Each round starts a new screener document whose alert, redirect and close request are held
    // while its status is unknown. The 500 round drops all three and records the status error. The
    // 200 round applies them after the loop's checks.
    for (const int status : {500, 200}) {
        SCOPED_TRACE(status);
        screener->startDocument(at(videoScreener + "&again=1"));
        screener->alert("Call the studio at 555-0100");
        screener->navigate(nav(at("/hostcenter/login.php")));
        screener->closeWindow();
        EXPECT_TRUE(window->alerts.isEmpty());
        // Holds in both rounds, because the redirect complaint is recorded only once the response
        // is accepted.
        EXPECT_NE(error(), redirected);
        EXPECT_EQ(window->closes, 0);
        screener->respond(status);
        if (status == 500) {
            EXPECT_TRUE(window->alerts.isEmpty());
            EXPECT_EQ(window->closes, 0);
            EXPECT_EQ(error(), "Session sign-in returned HTTP 500.");
        }
    }
    // The accepted one's alert was shown, its complaint written and its window closed (the
    // window went with the page).
    EXPECT_TRUE(events.contains("alert:Call the studio at 555-0100"));
    EXPECT_EQ(error(), redirected);
    EXPECT_FALSE(browser->screenerWindowOpen());
}
