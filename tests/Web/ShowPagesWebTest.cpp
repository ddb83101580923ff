/*
 * Drives AuthenticatedShowBrowser against a TrustedStandIn server through the console, end, start
 * and screen destinations. The fixture's open() builds a browser whose callbacks append names to
 * events, whose screener windows are RecordedWindow objects listed in windows, and whose outside
 * links land in opened. Each test sets the server's pages, opens a destination, and then checks
 * events, error(), the server's requests and the window counters. Because the browser reports into
 * fixture members, TearDown destroys it before those members go away.
 */
#include "Platform/Permissions/PermissionService.h"
#include "RunTask.h"
#include "Services/AuthenticatedShowBrowser.h"
#include "WebTestSupport.h"

#include <QImage>
#include <gtest/gtest.h>

namespace {

using Destination = AuthenticatedShowBrowser::Destination;

// Counts reveal, bringToFront and close calls and keeps the text of each alert. Only the latest
// dismissed callback is kept, so dismissAlert() answers the most recent alert.
struct RecordedWindow : ScreenerWindow {
    explicit RecordedWindow(QString t) : title(std::move(t)) {}
    QString title;
    int reveals = 0, raises = 0, closes = 0;
    void reveal() override { ++reveals; }
    void bringToFront() override { ++raises; }
    QStringList alerts;
    std::function<void()> dismissAlert;
    void showAlert(const QString &message, std::function<void()> dismissed) override {
        alerts << message;
        dismissAlert = std::move(dismissed);
    }
    void releaseContent() override {}
    void close() override { ++closes; }
};

// The service's pages as far as the show flows go; tests add the rest.
class ShowPagesWebTest : public testing::Test {
protected:
    TrustedStandIn standIn;
    std::unique_ptr<AuthenticatedShowBrowser> browser;
    // Each callback appends a fixed name, or "ready:" plus the page's path. Tests read order with
    // first() and last(), and repeats with count().
    QStringList events;
    QList<QUrl> opened;
    // Raw pointers to windows whose unique_ptr went back to the browser; they are valid only while
    // the browser lives. clear() drops the pointers only.
    std::vector<RecordedWindow *> windows;
    int consoleRaises = 0;

    // The browser reports into the members above until it is gone.
    void TearDown() override { browser.reset(); }

    // A 302 with no body and the target in Location, the way the service forwards after sign-in.
    void redirect(const QString &from, const QString &to) {
        standIn.server.setPage(
            from, ServiceStandIn::Page{302, {}, "text/html", {{"Location", to.toUtf8()}}});
    }

    // Replaces any earlier browser, so one test may open several times with new pages. showID
    // defaults to 7, the id the pages' query strings carry.
    void open(Destination destination, qint64 showID = 7) {
        AuthenticatedShowBrowser::Callbacks callbacks;
        callbacks.onNavigation = [this] { events << "navigation"; };
        callbacks.onStartCompleted = [this] { events << "started"; };
        callbacks.onReady = [this](WebPage &page) { events << "ready:" + page.url().path(); };
        // The host's devices. The test below finds microphone and volume 0.5 in the audio screener
        // form (the volume shows as "50"), and camera, width and height in the video one.
        callbacks.screenerDevices = [] {
            return QJsonObject{{"microphone", "Desk Mic"},
                               {"speaker", "Studio Monitors"},
                               {"volume", 0.5},
                               {"camera", "Front Camera"},
                               {"width", 1280},
                               {"height", 720}};
        };
        callbacks.onFocusVideo = [this] { events << "focus"; };
        // Records whether an action or an empty function came, so a test sees the video window
        // open ("videoWindow") and later cleared ("videoWindow:none").
        callbacks.onScreenerVideoWindow = [this](std::function<void()> action) {
            events << (action ? "videoWindow" : "videoWindow:none");
        };
        callbacks.onEnded = [this] { events << "ended"; };
        AuthenticatedShowBrowser::Environment environment;
        // Keeps a pointer to each window before ownership returns to the browser; title is what
        // the browser chose, checked by the screener tests.
        environment.makeScreenerWindow = [this](WebPage &, const QString &title,
                                                std::function<void()>) {
            auto window = std::make_unique<RecordedWindow>(title);
            windows.push_back(window.get());
            return window;
        };
        environment.raiseConsoleWindow = [this] { ++consoleRaises; };
        environment.openInBrowser = [this](const QUrl &url) { opened << url; };
        environment.permissions = std::make_shared<FakePermissionService>();
        // The show title "Late Show" reappears in the video window's title; "tok" is sent as the
        // Bearer token at sign-in.
        browser = std::make_unique<AuthenticatedShowBrowser>(
            AuthenticatedShowBrowser::Options{destination, showID, standIn.server.baseAddress(),
                                              "tok", "Late Show"},
            callbacks, environment);
        browser->open();
    }
    std::optional<QString> error() const { return browser->error(); }
    QJsonValue evaluate(const QString &expression) {
        return runTask(browser->page().evaluate(expression));
    }
};

// The ended message starts hidden and is shown 50 ms after load, so "ended" can come only from a
// change noticed after the page loaded.
const QByteArray endedPage =
    "<div id='message_showended' style='display:none'>The show has ended.</div>"
    "<script>setTimeout(() => document.getElementById('message_showended').style.display = "
    "'block', 50);</script>";

} // namespace

TEST_F(ShowPagesWebTest, ConsoleSignsInAndOutsideLinksGoToTheBrowser) {
    // The sign-in address forwards to the session page, and the first ready event names that
    // page's path.
    redirect("/hostcenter/app-console.php", "/hostcenter/current_session.php?showid=7");
    standIn.page("/hostcenter/current_session.php",
                 "<a id='out' href='https://help.example/page' target='_blank'>help</a>"
                 "<button id='button-focus-video'>Video</button>");
    open(Destination::console);
    ASSERT_TRUE(eventually([&] { return events.contains("navigation"); }));
    EXPECT_EQ(events.first(), "ready:/hostcenter/current_session.php");
    // The first request is the sign-in: a POST with show id and destination in the body and the
    // token in a Bearer header.
    const auto &request = standIn.server.requests().front();
    EXPECT_EQ(request.endpoint, "/hostcenter/app-console.php");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "show_id=7&destination=console");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer tok");

    // ConsoleChrome turns the console's video button into the focus hook.
    evaluate("document.getElementById('button-focus-video').click(), true");
    EXPECT_TRUE(eventually([&] { return events.contains("focus"); }));

    // A click on the outside link: the page stays, the link goes to the browser. The host
    // clicks what the view shows: a click that comes before the view has drawn the page
    // reaches nothing, so the test clicks once the link is drawn.
    auto *view = browser->page().createView(nullptr);
    view->resize(400, 300);
    view->show();
    ASSERT_TRUE(
        eventually([&] { return evaluate("document.readyState").toString() == "complete"; }));
    // The link's box in page coordinates; the short page does not scroll, so these match the
    // view's coordinates for the click.
    const QJsonArray box =
        evaluate("(() => { const r = document.getElementById('out').getBoundingClientRect();"
                 " return [r.x, r.y, r.width, r.height]; })()")
            .toArray();
    // toAlignedRect rounds outward to whole pixels, so the scan below covers the whole box.
    const QRect link = QRectF(box[0].toDouble(), box[1].toDouble(), box[2].toDouble(),
                              box[3].toDouble())
                           .toAlignedRect();
    ASSERT_FALSE(link.isEmpty());
    // Looks in the box for a bluish pixel (blue over 150, red and green under 100), taken as the
    // drawn link text. Until one shows, the view has not painted the link.
    ASSERT_TRUE(eventually([&] {
        const QImage shown = view->grab().toImage();
        for (int y = link.top(); y <= link.bottom(); ++y) {
            for (int x = link.left(); x <= link.right(); ++x) {
                const QColor pixel = shown.pixelColor(x, y);
                if (pixel.blue() > 150 && pixel.red() < 100 && pixel.green() < 100)
                    return true; // the link's text
            }
        }
        return false;
    }));
    // Mouse events go to the focus proxy when the view has one, since that child widget may be the
    // one that takes input.
    QWidget *target = view->focusProxy() ? view->focusProxy() : view;
    // Three pixels in from the top left keeps the click inside the link after rounding.
    QTest::mouseClick(target, Qt::LeftButton, {}, link.topLeft() + QPoint(3, 3));
    EXPECT_TRUE(eventually([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://help.example/page")});
    EXPECT_EQ(browser->page().url().path(), "/hostcenter/current_session.php");
    EXPECT_FALSE(error());
    // The view was made with no parent, so the test deletes it.
    delete view;
}

TEST_F(ShowPagesWebTest, FailedSignInsAndOutsideFramesAreReported) {
    // A 403 to the sign-in gives the access-denied text, and no navigation is reported.
    standIn.page("/hostcenter/app-console.php", "<p>denied</p>", 403);
    open(Destination::console);
    ASSERT_TRUE(eventually([&] { return error().has_value(); }));
    EXPECT_EQ(error(), "Host access was denied for this session.");
    EXPECT_FALSE(events.contains("navigation"));

    // The second open replaces the browser. A frame pointing off the server fails the flow with
    // the outside-navigation text, even though the top page is allowed.
    standIn.page("/hostcenter/app-console.php",
                 "<iframe src='https://127.0.0.2:1/elsewhere'></iframe>");
    open(Destination::console);
    ASSERT_TRUE(eventually([&] { return error().has_value(); }));
    EXPECT_EQ(error(), "Navigation outside this server was stopped.");
}

TEST_F(ShowPagesWebTest, EndFlowReportsTheEndedShowFromTheMainFrameAndFromASubframe) {
    // The end destination is reached through the sign-in's forward, and "ended" comes once the
    // hidden message shows.
    redirect("/hostcenter/app-console.php", "/hostcenter/end_show.php?showid=7");
    standIn.page("/hostcenter/end_show.php", endedPage);
    open(Destination::end);
    ASSERT_TRUE(eventually([&] { return events.contains("ended"); }));
    EXPECT_EQ(events.first(), "ready:/hostcenter/end_show.php");

    // The console embeds the end page in a frame of its own origin.
    events.clear();
    redirect("/hostcenter/app-console.php", "/hostcenter/current_session.php");
    standIn.page("/hostcenter/current_session.php",
                 "<iframe src='/hostcenter/end_show.php?showid=7'></iframe>");
    open(Destination::console);
    ASSERT_TRUE(eventually([&] { return events.contains("ended"); }));

    // Another show's end page says nothing to this one.
    events.clear();
    // Show 8 loads the same frame, whose query still says showid=7. The 300 ms wait runs well past
    // the page's 50 ms timer, so a wrong "ended" would have shown.
    open(Destination::console, 8);
    ASSERT_TRUE(eventually([&] { return events.contains("navigation"); }));
    QTest::qWait(300);
    EXPECT_FALSE(events.contains("ended"));
}

TEST_F(ShowPagesWebTest, StartFlowCompletesOnceAndHidesEverythingButTheForm) {
    redirect("/hostcenter/app-console.php", "/hostcenter/start_show.php");
    standIn.page("/hostcenter/start_show.php",
                 "<form><button id='go'>Start</button></form><script>"
                 "window.startShow = () => location.href = "
                 "'/hostcenter/current_session.php?showid=7';</script>");
    open(Destination::start);
    // pageVisible() being true means the start form is shown to the host.
    ASSERT_TRUE(eventually([&] { return events.contains("ready:/hostcenter/start_show.php"); }));
    EXPECT_TRUE(browser->pageVisible());
    // startShow() heads for show 7's session page. The browser reports "started" and stops that
    // navigation, as the zero request count and unchanged path below show.
    evaluate("window.startShow(), true");
    ASSERT_TRUE(eventually([&] { return events.contains("started"); }));
    // A second try reports nothing more; "started" comes once per open.
    evaluate("window.startShow(), true");
    QTest::qWait(300);
    EXPECT_EQ(events.count("started"), 1);
    EXPECT_EQ(standIn.server.requestCount("/hostcenter/current_session.php"), 0);
    EXPECT_EQ(browser->page().url().path(), "/hostcenter/start_show.php");
}

TEST_F(ShowPagesWebTest, ARefusedNavigationLeavesTheStartFormShown) {
    redirect("/hostcenter/app-console.php", "/hostcenter/start_show.php");
    standIn.page("/hostcenter/start_show.php", "<form><button>Start</button></form>");
    open(Destination::start);
    ASSERT_TRUE(eventually([&] { return events.contains("ready:/hostcenter/start_show.php"); }));
    ASSERT_TRUE(browser->pageVisible());
    // Leaving the server while the form shows raises the outside-navigation error, and the form
    // stays shown after it.
    evaluate("location.href = 'https://127.0.0.2:1/elsewhere', true");
    ASSERT_TRUE(eventually([&] { return error().has_value(); }));
    EXPECT_EQ(error(), "Navigation outside this server was stopped.");
    QTest::qWait(200);
    EXPECT_TRUE(browser->pageVisible());
}

TEST_F(ShowPagesWebTest, AShowPageMayGetTheSignInAddress) {
    // The sign-in is a POST; a show page's own GET to that address is not stopped.
    redirect("/hostcenter/app-console.php", "/hostcenter/current_session.php");
    standIn.page("/hostcenter/current_session.php", "<p>session</p>");
    open(Destination::console);
    ASSERT_TRUE(eventually([&] { return events.count("navigation") == 1; }));
    evaluate("location.href = '/hostcenter/app-console.php', true");
    ASSERT_TRUE(eventually([&] { return events.count("navigation") == 2; }));
    // Exactly one GET to the sign-in address, the page's own, beside the browser's POST.
    const auto &requests = standIn.server.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto &r) {
                                return r.endpoint == "/hostcenter/app-console.php" &&
                                       r.method == "GET";
                            }),
              1);
    EXPECT_FALSE(error());
}

// Back from a page the console went to returns to the page the sign-in opened, as a page
// of the service, not as an address outside it.
TEST_F(ShowPagesWebTest, BackReturnsToTheSignedInPage) {
    redirect("/hostcenter/app-console.php", "/hostcenter/current_session.php?showid=7");
    standIn.page("/hostcenter/current_session.php", "<p>session</p>");
    standIn.page("/hostcenter/help.php", "<p>help</p>");
    open(Destination::console);
    ASSERT_TRUE(eventually([&] { return events.count("navigation") == 1; }));
    evaluate("location.href = '/hostcenter/help.php', true");
    ASSERT_TRUE(eventually([&] { return events.count("navigation") == 2; }));
    events.clear();
    evaluate("history.back(), true");
    // Stops on either outcome, so a wrongly refused back navigation fails on its error text rather
    // than on a timeout.
    ASSERT_TRUE(eventually([&] { return events.contains("navigation") || error(); }));
    EXPECT_FALSE(error()) << error().value_or(QString()).toStdString();
    EXPECT_EQ(events.value(0), "ready:/hostcenter/current_session.php");
    // The text check shows the session page's content really came back, not only its address.
    EXPECT_EQ(evaluate("document.querySelector('p').textContent").toString(), "session");
}

TEST_F(ShowPagesWebTest, AScreenerPageAlertingInALoopShowsOneAlertAtATime) {
    redirect("/hostcenter/app-console.php", "/hostcenter/current_session.php");
    standIn.page("/hostcenter/current_session.php", "<p>session</p>");
    // Alerts every 10 ms, so many alerts queue while the first is shown.
    standIn.page("/hostcenter/webrtc", "<script>let n = 0; setInterval(() => alert('Alert ' + "
                                       "(++n)), 10);</script>");
    open(Destination::screen);
    ASSERT_TRUE(eventually([&] { return events.contains("navigation"); }));
    // window.open from a page of the screen flow with mode=screener makes the screener window
    // through makeScreenerWindow.
    evaluate("window.open('/hostcenter/webrtc?mode=screener&showid=7'), true");
    ASSERT_TRUE(eventually([&] { return !windows.empty() && !windows[0]->alerts.isEmpty(); }));
    // About 30 more alert attempts fall in this wait, yet only the first is shown.
    QTest::qWait(300);
    EXPECT_EQ(windows[0]->alerts, QStringList{"Alert 1"});
    // Dismissing lets exactly one more alert through, and it stays at two after a further wait.
    windows[0]->dismissAlert();
    ASSERT_TRUE(eventually([&] { return windows[0]->alerts.size() == 2; }));
    QTest::qWait(100);
    EXPECT_EQ(windows[0]->alerts.size(), 2);
}

TEST_F(ShowPagesWebTest, ScreenerAudioWindowOpensOnceAndConnectsWithTheHostsDevices) {
    redirect("/hostcenter/app-console.php", "/hostcenter/current_session.php");
    standIn.page("/hostcenter/current_session.php",
                 "<script>window.openScreener = () => window.open("
                 "'/hostcenter/webrtc?mode=screener&showid=7');</script>");
    // Ready hides itself and shows Call; Call sets window.opened after 150 ms, so call.status()
    // turns from 'new' to 'open' only later.
    standIn.page("/hostcenter/webrtc",
                 "<button id='button-ready' onclick=\"this.hidden = true;"
                 " document.getElementById('button-call').hidden = false\">Ready</button>"
                 "<button id='button-call' hidden onclick=\"setTimeout(() => window.opened = "
                 "true, 150)\">Call</button>"
                 "<select id='input-devices'><option value='a'>Default - desk mic (Built-in)"
                 "</option></select><select id='output-devices'><option value='s'>Studio "
                 "Monitors</option></select><input id='output-volume' value='100'>"
                 "<script>window.call = { status: () => window.opened ? 'open' : 'new' };"
                 "</script>");
    open(Destination::screen);
    ASSERT_TRUE(
        eventually([&] { return events.contains("ready:/hostcenter/current_session.php"); }));
    EXPECT_TRUE(browser->pageVisible());
    evaluate("window.openScreener(), true");
    // reveals > 0 marks the window as shown to the host.
    ASSERT_TRUE(eventually([&] { return !windows.empty() && windows[0]->reveals > 0; }));
    EXPECT_EQ(windows[0]->title, "Screener Connection");
    EXPECT_FALSE(error());
    ASSERT_NE(browser->screenerPage(), nullptr);
    // "a" is the only input option, whose label holds the microphone's name in other letter case,
    // and "50" is the host's volume 0.5.
    EXPECT_EQ(runTask(browser->screenerPage()->evaluate(
                          "[document.getElementById('input-devices').value,"
                          " document.getElementById('output-volume').value].join()"))
                  .toString(),
              "a,50");

    // A second open brings the existing window to front instead of making another.
    evaluate("window.openScreener(), true");
    ASSERT_TRUE(eventually([&] { return windows[0]->raises > 0; }));
    EXPECT_EQ(windows.size(), 1u);
}

TEST_F(ShowPagesWebTest, ScreenerAudioOutcomesAreWrittenAsTheyCome) {
    struct Case {
        QByteArray page;
        QString error;
    };
    // Ready hidden and Call shown: the form as it stands once Ready has been pressed.
    const QByteArray common = "<button id='button-ready' hidden>Ready</button>"
                              "<button id='button-call'>Call</button>";
    // No controls at all; an input list without the host's microphone; and the microphone present
    // with a disconnect message, whose text is reported with its spaces trimmed.
    const Case cases[] = {
        {"<p>nothing here</p>", "The screener connection controls are unavailable."},
        {common + "<select id='input-devices'><option>Other Mic</option></select>",
         "Selected device is unavailable: Desk Mic"},
        {common + "<select id='input-devices'><option>Desk Mic</option></select>"
                  "<div id='calldisconnect_msg'>  The caller left.  </div>",
         "The caller left."},
    };
    for (const Case &c : cases) {
        // Drops only the pointers; each open below replaces the browser and its windows.
        windows.clear();
        // Here the sign-in goes straight to the screener address.
        redirect("/hostcenter/app-console.php", "/hostcenter/webrtc?mode=screener&showid=7");
        standIn.page("/hostcenter/webrtc", c.page);
        open(Destination::screen);
        ASSERT_TRUE(eventually([&] { return events.contains("navigation"); }));
        events.clear();
        evaluate("window.open('/hostcenter/webrtc?mode=screener&showid=7'), true");
        // The expected text is printed if no error comes.
        ASSERT_TRUE(eventually([&] { return error().has_value(); })) << c.error.toStdString();
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(windows.size(), 1u);
    }
}

TEST_F(ShowPagesWebTest, ScreenerVideoWindowConnectsAndClosesWhenTheCallEnds) {
    redirect("/hostcenter/app-console.php", "/hostcenter/current_session.php");
    standIn.page("/hostcenter/current_session.php", "<p>session</p>");
    standIn.page("/hostcenter/video",
                 "<select id='video-devices'><option value='f'>Front Camera</option></select>"
                 "<button id='button-call' onclick='window.opened = true'>Join</button>"
                 "<button id='button-cancel'>View Console</button>"
                 "<div id='calldisconnect_msg' style='display:none'>Ended</div>"
                 "<script>window.call = { status: () => window.opened ? 'open' : 'new' };"
                 "</script>");
    open(Destination::screen);
    ASSERT_TRUE(eventually([&] { return events.contains("navigation"); }));
    evaluate("window.open('/hostcenter/video?mode=screener&showid=7'), true");
    ASSERT_TRUE(eventually([&] { return !windows.empty() && windows[0]->reveals > 0; }));
    // The title joins "Screen Video - " and the show title passed in Options.
    EXPECT_EQ(windows[0]->title, "Screen Video - Late Show");
    EXPECT_FALSE(error());
    EXPECT_TRUE(events.contains("videoWindow"));
    WebPage *screener = browser->screenerPage();
    ASSERT_NE(screener, nullptr);
    // "f" is the Front Camera option, and hostVRNCaptureSize carries the 1280 by 720 from
    // screenerDevices.
    EXPECT_EQ(runTask(screener->evaluate("JSON.stringify([document.getElementById("
                                         "'video-devices').value, window.hostVRNCaptureSize])"))
                  .toString(),
              R"(["f",{"width":1280,"height":720}])");

    // View Console reaches raiseConsoleWindow once.
    runTask(screener->evaluate("document.getElementById('button-cancel').click(), true"));
    ASSERT_TRUE(eventually([&] { return consoleRaises == 1; }));
    // Showing the disconnect message ends the call: the window is closed once, and the video
    // window callback gets an empty action.
    runTask(screener->evaluate(
        "document.getElementById('calldisconnect_msg').style.display = 'block', true"));
    ASSERT_TRUE(eventually([&] { return !browser->screenerWindowOpen(); }));
    EXPECT_EQ(windows[0]->closes, 1);
    EXPECT_EQ(events.last(), "videoWindow:none");
}

// A refused page of the start flow does not speak for the service: its own navigation to the
// started show's session page completes no start, whether the start page forwarded to it
// while loading or went to it later.
TEST_F(ShowPagesWebTest, ARefusedPageCannotCompleteTheStart) {
    const struct {
        const char *name;
        QByteArray start;
    } cases[] = {
        {"forwarded while loading", "<script>location.href = '/hostcenter/broken.php';</script>"},
        {"gone to", "<form><button>Start</button></form><script>addEventListener('load', () => "
                    "setTimeout(() => location.href = '/hostcenter/broken.php', 100));</script>"},
    };
    // broken.php answers 500 and then forwards to the session page; the zero count below shows
    // that forward never ran.
    standIn.page("/hostcenter/broken.php",
                 "<script>location.href = '/hostcenter/current_session.php?showid=7';</script>",
                 500);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        redirect("/hostcenter/app-console.php", "/hostcenter/start_show.php");
        standIn.page("/hostcenter/start_show.php", c.start);
        // Taken before open, since the server's count for broken.php carries over from case to
        // case.
        const int brokenBefore = standIn.server.requestCount("/hostcenter/broken.php");
        open(Destination::start);
        ASSERT_TRUE(eventually([&] { return error().has_value(); }));
        // The 500 that the start page reached is reported with the sign-in error text.
        EXPECT_EQ(error(), "Session sign-in returned HTTP 500.");
        EXPECT_EQ(standIn.server.requestCount("/hostcenter/broken.php"), brokenBefore + 1);
        // The refused page is replaced by about:blank before the wait for a late start.
        ASSERT_TRUE(eventually([&] { return browser->page().url() == QUrl("about:blank"); }));
        QTest::qWait(300);
        EXPECT_FALSE(events.contains("started")) << events.join(" ").toStdString();
        EXPECT_EQ(standIn.server.requestCount("/hostcenter/current_session.php"), 0);
    }
}

// A page the start page goes to by itself is judged by every rule before it runs: one with no
// type, too large or endless never goes on to the started show's session page.
TEST_F(ShowPagesWebTest, APageThatIsNoWebPageCannotCompleteTheStart) {
    const QByteArray goesOn =
        "<script>location.href = '/hostcenter/current_session.php?showid=7';</script>";
    // endless marks a page the server keeps sending after goesOn and a newline.
    ServiceStandIn::Page endless{200, goesOn + "\n", "text/html", {}};
    endless.endless = true;
    const struct {
        const char *name;
        ServiceStandIn::Page page;
        const char *error;
    } cases[] = {
        {"no type", {200, goesOn, "", {}}, "The server's answer is not a web page."},
        {"3 MiB",
         {200, goesOn + "<!--" + QByteArray(3 << 20, 'x') + "-->", "text/html", {}},
         "The page is too large to show."},
        {"endless", endless, "The page is too large to show."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        redirect("/hostcenter/app-console.php", "/hostcenter/start_show.php");
        standIn.page("/hostcenter/start_show.php",
                     "<form><button>Start</button></form><script>addEventListener('load', () => "
                     "setTimeout(() => location.href = '/hostcenter/broken.php', 100));</script>");
        standIn.server.setPage("/hostcenter/broken.php", c.page);
        open(Destination::start);
        // Stops on either outcome, so a case that wrongly starts fails on the checks below rather
        // than on a timeout.
        ASSERT_TRUE(eventually([&] { return error().has_value() || events.contains("started"); }));
        EXPECT_EQ(error(), c.error);
        QTest::qWait(300);
        EXPECT_FALSE(events.contains("started")) << events.join(" ").toStdString();
        EXPECT_EQ(standIn.server.requestCount("/hostcenter/current_session.php"), 0);
        // Waits up to 60000 ms until no endless sender remains, so the next case starts with none.
        ASSERT_TRUE(eventually([&] { return standIn.server.endlessSenders() == 0; }, 60000));
    }
}

// The screener window hears nothing from a refused page of its own: no alert panel, no
// close, no complaint about where it went; an accepted page still closes its window.
TEST_F(ShowPagesWebTest, ARefusedScreenerPageNeitherAlertsNorClosesTheWindow) {
    redirect("/hostcenter/app-console.php", "/hostcenter/current_session.php");
    standIn.page("/hostcenter/current_session.php", "<p>session</p>");
    // The "again" query marks the second request, which the page maker answers with 500.
    const QString again = "/hostcenter/webrtc?mode=screener&showid=7&again=1";
    const struct {
        const char *name;
        QByteArray first;
    } cases[] = {
        {"forwarded while loading", "<script>location.href = '" + again.toUtf8() + "';</script>"},
        {"gone to", "<script>addEventListener('load', () => setTimeout(() => location.href = '" +
                        again.toUtf8() + "', 100));</script>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        windows.clear();
        events.clear();
        // The first request gets the case's page. Any request with "again" gets a 500 page that
        // alerts, closes its window and goes to login.php, none of which may take effect.
        standIn.server.setPageMaker("/hostcenter/webrtc", [&](const ServiceStandIn::Request &r) {
            if (!r.query.contains("again"))
                return ServiceStandIn::Page{200, c.first, "text/html; charset=utf-8", {}};
            return ServiceStandIn::Page{500,
                                        "<script>alert('Call the studio at 555-0100');"
                                        "window.close();"
                                        "location.href = '/hostcenter/login.php';</script>",
                                        "text/html; charset=utf-8",
                                        {}};
        });
        open(Destination::screen);
        // Keeps every error text in order, since a later error could replace the one the test
        // looks for.
        QStringList errors;
        QObject::connect(browser.get(), &AuthenticatedShowBrowser::errorChanged,
                         [&] { errors << error().value_or(QString()); });
        ASSERT_TRUE(eventually([&] { return events.contains("navigation"); }));
        evaluate("window.open('/hostcenter/webrtc?mode=screener&showid=7'), true");
        ASSERT_TRUE(
            eventually([&] { return errors.contains("Session sign-in returned HTTP 500."); }));
        ASSERT_NE(browser->screenerPage(), nullptr);
        ASSERT_TRUE(
            eventually([&] { return browser->screenerPage()->url() == QUrl("about:blank"); }));
        QTest::qWait(300);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0]->alerts, QStringList());
        EXPECT_EQ(windows[0]->closes, 0);
        EXPECT_TRUE(browser->screenerWindowOpen());
        // The refused page's own navigation is not reported as a screener redirect.
        EXPECT_FALSE(errors.contains("The screener connection page redirected unexpectedly."))
            << errors.join(" | ").toStdString();
        EXPECT_EQ(standIn.server.requestCount("/hostcenter/login.php"), 0);
    }

    // The accepted case: a plain 200 screener page that closes itself 100 ms after load does close
    // the window.
    windows.clear();
    events.clear();
    // The empty maker clears the one above, so the plain page set next serves this path.
    standIn.server.setPageMaker("/hostcenter/webrtc", {});
    standIn.page("/hostcenter/webrtc", "<script>addEventListener('load', () => "
                                       "setTimeout(() => window.close(), 100));</script>");
    open(Destination::screen);
    ASSERT_TRUE(eventually([&] { return events.contains("navigation"); }));
    evaluate("window.open('/hostcenter/webrtc?mode=screener&showid=7'), true");
    ASSERT_TRUE(eventually([&] { return !windows.empty() && windows[0]->closes == 1; }));
    EXPECT_FALSE(browser->screenerWindowOpen());
}
