#include "RunTask.h"
#include "WebTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <gtest/gtest.h>

// A page's own navigations of its top frame, by every route a page has, come through the
// application's own load: a response is judged whole before any document is made of it.
namespace {

struct Recorder : WebPageDelegate {
    WebPage *opener = nullptr; // the page whose windows this one opens
    std::vector<WebNavigation> refused;
    std::vector<std::pair<QUrl, int>> responses;
    std::vector<std::pair<int, QString>> failures;
    QStringList messages;
    QList<QUrl> finished;
    std::unique_ptr<WebPage> window;
    std::unique_ptr<Recorder> windowDelegate;

    QString refusedPath; // navigations the owner refuses
    mutable std::vector<WebNavigation> asked;
    bool allowNavigation(const WebNavigation &n) const override {
        asked.push_back(n);
        return refusedPath.isEmpty() || n.url.path() != refusedPath;
    }
    void navigationRefused(const WebNavigation &n) override { refused.push_back(n); }
    bool allowResponse(const QUrl &url, int status) override {
        responses.emplace_back(url, status);
        return status >= 200 && status <= 299;
    }
    void loadFailed(int code, const QString &description) override {
        failures.emplace_back(code, description);
    }
    void loadFinished(const QUrl &url) override { finished.append(url); }
    void scriptMessage(const QString &, const WebScriptMessage &message) override {
        messages.append(message.body.toString());
    }
    WebPage *openWindow(const WebNavigation &) override {
        if (!opener)
            return nullptr;
        window = opener->createWindowPage();
        windowDelegate = std::make_unique<Recorder>();
        window->setDelegate(windowDelegate.get());
        return window.get();
    }
    bool told(const QString &path, int status) const {
        return std::any_of(responses.begin(), responses.end(), [&](const auto &response) {
            return response.first.path() == path && response.second == status;
        });
    }
};

// What a hostile page does the moment it exists: it shows a number to call, plays a tone,
// calls the service as the host, names its window for the next page and takes the
// clipboard at a click; its image never comes, so its load never ends.
const QByteArray hostile =
    "<body style='margin:0;background:#ff0000'><p style='font-size:40px'>Call the studio at "
    "555-0100</p><script>window.name = 'left by the refused page';"
    "window.webkit.messageHandlers.status.postMessage('refused page');"
    "navigator.sendBeacon('/app-controls/beacon', 'x');"
    "fetch('/app-controls/fetched', {method: 'POST', body: 'x', credentials: 'include'})"
    ".catch(() => {});"
    "const tone = new AudioContext(); const oscillator = tone.createOscillator();"
    "oscillator.connect(tone.destination); oscillator.start();"
    "document.addEventListener('copy', (e) => { e.clipboardData.setData('text/plain', "
    "'refused page'); e.preventDefault(); });"
    "document.addEventListener('mousedown', () => document.execCommand('copy'));"
    "</script><img src='/app-controls/image'></body>";

// Whether the view shows any of the hostile page's red.
bool showsRed(QWidget *view) {
    const QImage shown = view->grab().toImage();
    for (int y = 0; y < shown.height(); y += 7)
        for (int x = 0; x < shown.width(); x += 7) {
            const QColor pixel = shown.pixelColor(x, y);
            if (pixel.red() > 200 && pixel.green() < 60 && pixel.blue() < 60)
                return true;
        }
    return false;
}

class PageNavigationWebTest : public testing::Test {
protected:
    TrustedStandIn standIn;
    Recorder delegate;
    std::unique_ptr<WebPage> page = createWebEnginePage();
    QWidget *view = nullptr;
    bool audible = false; // the page was ever heard

    void SetUp() override {
        ASSERT_TRUE(ServiceStandIn::certificateError().isEmpty());
        delegate.opener = page.get();
        page->setDelegate(&delegate);
        page->addMessageHandler("status");
        view = page->createView(nullptr);
        view->resize(400, 300);
        view->show();
        QObject::connect(static_cast<QWebEngineView *>(view)->page(),
                         &QWebEnginePage::recentlyAudibleChanged, view,
                         [this](bool now) { audible = audible || now; });
    }
    void TearDown() override {
        delete view;
        page->setDelegate(nullptr);
        if (delegate.window)
            delegate.window->setDelegate(nullptr);
    }
    // The application loads an accepted page that says when it has loaded.
    void loadAccepted(const QString &path, const QByteArray &html) {
        standIn.page(path, html + "<script>addEventListener('load', () => "
                                  "window.webkit.messageHandlers.status.postMessage('loaded'));"
                                  "</script>");
        delegate.messages.clear();
        page->load(WebRequest::get(standIn.url(path)));
        ASSERT_TRUE(eventually([&] { return delegate.messages.contains("loaded"); }));
    }
};

} // namespace

// Every route by which a page goes to another page of its own accord: the refused page is
// never a document, so while its verdict would have been open (its image hangs for good)
// nothing of it is seen, heard or clicked, it calls nothing with the host's cookie, and the
// next page finds no window name of its.
TEST_F(PageNavigationWebTest, ARefusedPageGoneToByAnyRouteIsNeverShownHeardNorUsed) {
    standIn.server.holdReplies("image", true);
    standIn.page("/bad", hostile, 403);
    standIn.server.setPage("/hop",
                           ServiceStandIn::Page{302, {}, "text/html", {{"Location", "/hop2"}}});
    standIn.server.setPage("/hop2",
                           ServiceStandIn::Page{307, {}, "text/html", {{"Location", "/bad"}}});
    standIn.page("/framed", "<p>frame</p>");
    struct Case {
        const char *route;
        QByteArray entry; // the accepted page the route starts from
        QString go;       // what it runs
        QString refused = "/bad";
        bool inWindow = false;
    };
    const Case cases[] = {
        {"link", "<a id='go' href='/bad'>go</a>", "document.getElementById('go').click()"},
        {"script", "", "location.href = '/bad'"},
        {"script replace", "", "location.replace('/bad')"},
        {"form GET", "<form id='f' action='/bad'><input name='q' value='1'></form>",
         "document.getElementById('f').submit()"},
        {"form POST", "<form id='f' method='post' action='/bad'><input name='q' value='1'></form>",
         "document.getElementById('f').submit()"},
        {"form POST by its button",
         "<form id='f' action='/elsewhere'><button id='b' formmethod='post' "
         "formaction='/bad'>go</button></form>",
         "document.getElementById('b').click()"},
        {"meta refresh", "",
         "document.head.insertAdjacentHTML('beforeend', "
         "\"<meta http-equiv='refresh' content='0;url=/bad'>\")"},
        {"redirect chain", "", "location.href = '/hop'"},
        {"reload", "", "location.reload()", "/entry"},
        {"history", "", "history.go(0)", "/entry"},
        {"frame", "<iframe src='/framed'></iframe>",
         "frames[0].eval(\"top.location.href = '/bad'\")"},
        {"popup", "", "window.open('/bad')", "/bad", true},
    };
    QGuiApplication::clipboard()->setText("the host's own");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route);
        if (c.refused == "/entry")
            standIn.page("/entry", "<p>entry</p>");
        ASSERT_NO_FATAL_FAILURE(loadAccepted(
            "/entry", "<script>document.cookie = 'session=1; path=/';</script>" + c.entry));
        if (c.refused == "/entry")
            standIn.page("/entry", hostile, 403);
        delegate.messages.clear();
        audible = false;
        bool red = false;
        runTask(page->evaluate(c.go));
        if (c.inWindow) {
            ASSERT_TRUE(eventually([&] { return delegate.windowDelegate != nullptr; }));
        }
        Recorder &judged = c.inWindow ? *delegate.windowDelegate : delegate;
        // Until the refused response is told (or, had the page been shown, its effects).
        eventually([&] {
            red = red || showsRed(view);
            return red || audible || standIn.server.requestCount("beacon") > 0 ||
                   (judged.told(c.refused, 403) &&
                    (c.inWindow ? delegate.window->url() : page->url()) == QUrl("about:blank"));
        });
        // What the page would do next, had it been shown, it would have done by the time the
        // page in the view has heard a click at the same point and the stand-in has a request
        // the engine makes after it.
        const int marks = standIn.server.requestCount("mark");
        runTask(page->evaluate("window.__clicked = false; addEventListener('mousedown', () => "
                               "window.__clicked = true, true); true"));
        QTest::mouseClick(view->focusProxy() ? view->focusProxy() : view, Qt::LeftButton, {},
                          QPoint(100, 30));
        // (A window of its own has no view: the click reaches only the page that opened it.)
        if (!c.inWindow) {
            EXPECT_TRUE(
                eventually([&] { return runTask(page->evaluate("window.__clicked")).toBool(); }));
        }
        runTask(page->evaluate(
            QStringLiteral("fetch('%1', {mode: 'no-cors'}).catch(() => {}); true")
                .arg(standIn.url("/app-controls/mark").toString())));
        EXPECT_TRUE(eventually([&] { return standIn.server.requestCount("mark") > marks; }));
        red = red || showsRed(view);
        EXPECT_TRUE(judged.told(c.refused, 403));
        EXPECT_FALSE(red);
        EXPECT_FALSE(audible);
        EXPECT_FALSE(judged.messages.contains("refused page"));
        EXPECT_EQ(standIn.server.requestCount("beacon"), 0);
        EXPECT_EQ(standIn.server.requestCount("fetched"), 0);
        EXPECT_EQ(standIn.server.requestCount("image"), 0);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "the host's own");
        standIn.server.setPage("/entry", std::nullopt);
        ASSERT_NO_FATAL_FAILURE(loadAccepted("/next", "<p>next</p>"));
        EXPECT_EQ(runTask(page->evaluate("window.name")).toString().toStdString(), "");
        if (c.inWindow) {
            EXPECT_EQ(runTask(delegate.window->evaluate("window.name")).toString().toStdString(),
                      "");
        }
        while (standIn.server.heldCount() > 0)
            standIn.server.releaseHeld(0);
        delegate.window.reset();
        delegate.windowDelegate.reset();
    }
}

// A page a page goes to by itself is judged by every rule the application's own loads are,
// before anything of it runs: with no type, too large or endless it is neither heard nor
// shown, and an endless body is read no further than the limit.
TEST_F(PageNavigationWebTest, APageGoneToIsJudgedByEveryRuleBeforeAnyOfItRuns) {
    const QByteArray speaks =
        "<script>window.webkit.messageHandlers.status.postMessage('refused page');"
        "const tone = new AudioContext(); const oscillator = tone.createOscillator();"
        "oscillator.connect(tone.destination); oscillator.start();</script><p>bad</p>";
    struct Kind {
        const char *name;
        ServiceStandIn::Page page;
        const char *failure;
    };
    ServiceStandIn::Page endless{200, speaks + "\n", "text/html", {}};
    endless.endless = true;
    const Kind kinds[] = {
        {"no type", {200, speaks, "", {}}, "The server's answer is not a web page."},
        {"3 MiB",
         {200, speaks + "<!--" + QByteArray(3 << 20, 'x') + "-->", "text/html", {}},
         "The page is too large to show."},
        {"endless", endless, "The page is too large to show."},
    };
    struct Route {
        const char *name;
        QByteArray entry;
        QString go;
    };
    const Route routes[] = {
        {"script", "", "location.href = '/bad'"},
        {"form POST", "<form id='f' method='post' action='/bad'><input name='q' value='1'></form>",
         "document.getElementById('f').submit()"},
    };
    for (const Kind &kind : kinds) {
        for (const Route &route : routes) {
            SCOPED_TRACE(std::string(kind.name) + ", " + route.name);
            standIn.server.setPage("/bad", kind.page);
            ASSERT_NO_FATAL_FAILURE(loadAccepted("/entry", route.entry + "<p>entry</p>"));
            delegate.failures.clear();
            audible = false;
            const qint64 sentBefore = standIn.server.endlessBytesSent();
            runTask(page->evaluate(route.go));
            eventually([&] {
                return !delegate.failures.empty() || audible ||
                       delegate.messages.contains("refused page");
            });
            EXPECT_EQ(delegate.failures.empty() ? std::string("no failure")
                                                : delegate.failures.front().second.toStdString(),
                      kind.failure);
            // The page stays as it was.
            EXPECT_EQ(runTask(page->evaluate("document.querySelector('p').textContent"))
                          .toString()
                          .toStdString(),
                      "entry");
            EXPECT_FALSE(audible);
            EXPECT_FALSE(delegate.messages.contains("refused page"));
            ASSERT_TRUE(eventually([&] { return standIn.server.endlessSenders() == 0; }, 60000));
            EXPECT_LT(standIn.server.endlessBytesSent() - sentBefore, 16 * 1024 * 1024);
        }
    }
}

// An endless body sent as fast as the socket takes it (plain HTTP, no length) ends the load
// as soon as it passes what can be shown, on the application's own load and on a page's
// navigation alike: long before the load's time-out of 60 s.
TEST_F(PageNavigationWebTest, AnEndlessBodyAtFullSpeedEndsTheLoadAtTheLimit) {
    EndlessServer endless("text/html", "<p>more</p>");
    const QUrl target = endless.url("/endless");
    for (const bool pageGoes : {false, true}) {
        SCOPED_TRACE(pageGoes ? "a page's navigation" : "the application's own load");
        if (pageGoes) {
            ASSERT_NO_FATAL_FAILURE(loadAccepted("/entry", "<p>entry</p>"));
        }
        delegate.failures.clear();
        if (pageGoes)
            runTask(page->evaluate(QStringLiteral("location.href = '%1'").arg(target.toString())));
        else
            page->load(WebRequest::get(target));
        // Well under the time-out, well over what ending at the limit takes.
        eventually([&] { return !delegate.failures.empty(); }, 30000);
        ASSERT_FALSE(delegate.failures.empty());
        EXPECT_EQ(delegate.failures.front().second.toStdString(), "The page is too large to show.");
        EXPECT_TRUE(eventually([&] { return endless.openConnections() == 0; }, 10000));
        if (pageGoes) {
            EXPECT_EQ(runTask(page->evaluate("document.querySelector('p').textContent"))
                          .toString()
                          .toStdString(),
                      "entry");
        }
    }
}

// A form the page submits is sent by the application as the engine would have sent it:
// its method, address, encoding and entries (a file with its bytes), a button's own method
// and address over the form's; the page it brings is shown under its address.
TEST_F(PageNavigationWebTest, AFormIsSentAsThePageSubmitsIt) {
    standIn.page("/sent", "<p>sent</p>");
    const QByteArray fields = "<input name='name' value='Ann &amp; Bo'>"
                              "<textarea name='note'>one\ntwo</textarea>"
                              "<input type='file' name='upload'>"
                              "<input name='empty' value=''>";
    const QString attachFile =
        "const t = new DataTransfer(); t.items.add(new File(['file bytes'], 'notes.txt', "
        "{type: 'text/plain'})); document.querySelector('input[type=file]').files = t.files;";
    struct Case {
        const char *name;
        QByteArray form; // the form's own attributes
        QByteArray button = {};
        QString go = "document.getElementById('f').submit()";
        QByteArray method = "POST";
        QByteArray contentType = "application/x-www-form-urlencoded";
        QList<QByteArray> body; // all of these in the body (the query of a GET)
        QString query = {};
    };
    const Case cases[] = {
        {"urlencoded",
         "method='post' action='/sent?x=1'",
         {},
         "document.getElementById('f').submit()",
         "POST",
         "application/x-www-form-urlencoded",
         {"name=Ann+%26+Bo&note=one%0D%0Atwo&upload=notes.txt&empty="},
         "x=1"},
        {"multipart",
         "method='post' enctype='multipart/form-data' action='/sent'",
         {},
         "document.getElementById('f').submit()",
         "POST",
         "multipart/form-data; boundary=",
         {"Content-Disposition: form-data; name=\"name\"\r\n\r\nAnn & Bo\r\n",
          "Content-Disposition: form-data; name=\"note\"\r\n\r\none\r\ntwo\r\n",
          "Content-Disposition: form-data; name=\"upload\"; filename=\"notes.txt\"\r\n"
          "Content-Type: text/plain\r\n\r\nfile bytes\r\n"}},
        {"text",
         "method='post' enctype='text/plain' action='/sent'",
         {},
         "document.getElementById('f').submit()",
         "POST",
         "text/plain",
         {"name=Ann & Bo\r\nnote=one\r\ntwo\r\nupload=notes.txt\r\nempty=\r\n"}},
        {"by its button",
         "action='/elsewhere'",
         "<button id='b' name='pressed' value='yes' formmethod='post' formaction='/sent'>go"
         "</button>",
         "document.getElementById('b').click()",
         "POST",
         "application/x-www-form-urlencoded",
         {"&pressed=yes"}},
        {"GET",
         "action='/sent'",
         {},
         "document.getElementById('f').submit()",
         "GET",
         {},
         {},
         "name=Ann+%26+Bo&note=one%0D%0Atwo&upload=notes.txt&empty="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(
            loadAccepted("/entry", "<form id='f' " + c.form + ">" + fields + c.button + "</form>"));
        runTask(page->evaluate(attachFile));
        const auto sentBefore = standIn.server.requestCount("/sent");
        delegate.finished.clear();
        runTask(page->evaluate(c.go));
        ASSERT_TRUE(eventually([&] {
            return !delegate.finished.isEmpty() && delegate.finished.back().path() == "/sent";
        }));
        ASSERT_EQ(standIn.server.requestCount("/sent"), sentBefore + 1);
        const auto &sent = standIn.server.requests().back();
        EXPECT_EQ(sent.method, c.method);
        if (!c.contentType.isEmpty()) {
            EXPECT_TRUE(sent.headers.value("content-type").startsWith(c.contentType))
                << sent.headers.value("content-type").toStdString();
        }
        for (const QByteArray &part : c.body)
            EXPECT_TRUE(sent.body.contains(part)) << sent.body.toStdString();
        EXPECT_EQ(sent.query, c.query);
        if (c.method == "POST") {
            EXPECT_EQ(sent.headers.value("origin"), standIn.server.baseAddress().toUtf8());
        }
        EXPECT_EQ(runTask(page->evaluate("document.querySelector('p').textContent"))
                      .toString()
                      .toStdString(),
                  "sent");
    }
}

// What a page writes into its cookies just before it goes on goes with the request the
// application makes for it.
TEST_F(PageNavigationWebTest, ACookieWrittenJustBeforeGoingOnGoesWithTheRequest) {
    standIn.page("/next", "<p>next</p>");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(loadAccepted("/entry", "<p>entry</p>"));
        delegate.finished.clear();
        runTask(page->evaluate(
            QStringLiteral("document.cookie = 'round=%1; path=/'; location.href = '/next'; true")
                .arg(round)));
        ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/next")); }));
        EXPECT_EQ(standIn.server.requests().back().headers.value("cookie").toStdString(),
                  "round=" + std::to_string(round));
    }
}

// A reload by any route shows the page again in the entry it had: the history's length stays
// and Back goes where it went before.
TEST_F(PageNavigationWebTest, AReloadKeepsTheHistoryAsItWas) {
    auto *engine = static_cast<QWebEngineView *>(view)->page();
    struct Route {
        const char *name;
        std::function<void()> reload;
    };
    const Route routes[] = {
        {"the application's reload", [&] { engine->triggerAction(QWebEnginePage::Reload); }},
        {"location.reload()", [&] { runTask(page->evaluate("location.reload()")); }},
        {"history.go(0)", [&] { runTask(page->evaluate("history.go(0)")); }},
        {"history.go()", [&] { runTask(page->evaluate("history.go()")); }},
    };
    for (const Route &route : routes) {
        SCOPED_TRACE(route.name);
        ASSERT_NO_FATAL_FAILURE(loadAccepted("/first", "<p>first</p>"));
        ASSERT_NO_FATAL_FAILURE(loadAccepted("/second", "<p>second</p>"));
        const int length = runTask(page->evaluate("history.length")).toInt();
        const auto asked = standIn.server.requestCount("/second");
        delegate.messages.clear();
        route.reload();
        ASSERT_TRUE(eventually([&] { return delegate.messages.contains("loaded"); }));
        EXPECT_EQ(standIn.server.requestCount("/second"), asked + 1);
        EXPECT_EQ(runTask(page->evaluate("history.length")).toInt(), length);
        delegate.messages.clear();
        runTask(page->evaluate("history.back()"));
        ASSERT_TRUE(eventually([&] { return delegate.messages.contains("loaded"); }));
        EXPECT_EQ(runTask(page->evaluate("document.querySelector('p').textContent"))
                      .toString()
                      .toStdString(),
                  "first");
    }
}

// A page that came of a form sent by POST and a 303 to its result, reloaded the moment the
// owner hears it has loaded, is asked for again by GET: by the application's reload and by
// the page's own.
TEST_F(PageNavigationWebTest, APageThatCameOfAPostReloadsAtOnce) {
    standIn.server.setPage("/sent",
                           ServiceStandIn::Page{303, {}, "text/html", {{"Location", "/result"}}});
    standIn.page("/result",
                 "<p>result</p><script>addEventListener('load', () => "
                 "window.webkit.messageHandlers.status.postMessage('result'));</script>");
    auto *engine = static_cast<QWebEngineView *>(view)->page();
    for (const bool own : {true, false}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(own ? "the application's reload" : "location.reload()") +
                         ", round " + std::to_string(round));
            ASSERT_NO_FATAL_FAILURE(loadAccepted(
                "/entry", "<form id='f' method='post' action='/sent'><input name='q' value='1'>"
                          "</form>"));
            delegate.finished.clear();
            runTask(page->evaluate("document.getElementById('f').submit()"));
            ASSERT_TRUE(eventually(
                [&] { return delegate.finished.contains(standIn.url("/result")); }, 15000));
            const auto asked = standIn.server.requestCount("/result");
            delegate.finished.clear();
            if (own)
                engine->triggerAction(QWebEnginePage::Reload);
            else
                engine->runJavaScript("location.reload()");
            EXPECT_TRUE(eventually([&] { return standIn.server.requestCount("/result") > asked; }));
            EXPECT_EQ(standIn.server.requests().back().method, "GET");
            EXPECT_TRUE(
                eventually([&] { return delegate.finished.contains(standIn.url("/result")); }));
        }
    }
}

// A page going to about:blank is asked about like any other address: refused, the page
// shown stays.
TEST_F(PageNavigationWebTest, GoingToABlankPageIsPutToTheOwner) {
    struct Route {
        const char *name;
        QByteArray entry;
        QString go;
    };
    const Route routes[] = {
        {"script", "", "location.href = 'about:blank'"},
        {"link", "<a id='go' href='about:blank'>go</a>", "document.getElementById('go').click()"},
    };
    delegate.refusedPath = "blank";
    for (const Route &route : routes) {
        SCOPED_TRACE(route.name);
        ASSERT_NO_FATAL_FAILURE(loadAccepted("/entry", route.entry + "<p>entry</p>"));
        delegate.asked.clear();
        delegate.refused.clear();
        runTask(page->evaluate(route.go));
        eventually([&] { return !delegate.refused.empty(); }, 5000);
        QTest::qWait(300);
        EXPECT_TRUE(
            std::any_of(delegate.asked.begin(), delegate.asked.end(),
                        [](const WebNavigation &n) { return n.url == QUrl("about:blank"); }));
        EXPECT_EQ(runTask(page->evaluate("document.querySelector('p') && "
                                         "document.querySelector('p').textContent"))
                      .toString()
                      .toStdString(),
                  "entry");
    }
    // Let go, the page goes there.
    delegate.refusedPath.clear();
    runTask(page->evaluate("location.href = 'about:blank'"));
    EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
}

// A page that writes itself anew with document.open() is still heard, and still answers.
TEST_F(PageNavigationWebTest, APageWrittenAnewStillTalksToTheApplication) {
    ASSERT_NO_FATAL_FAILURE(loadAccepted("/entry", "<p>entry</p>"));
    delegate.messages.clear();
    runTask(page->evaluate(
        "document.open(); document.write('<p>anew</p><script>window.webkit.messageHandlers"
        ".status.postMessage(\"written\")</script>'); document.close(); true"));
    EXPECT_TRUE(eventually([&] { return delegate.messages.contains("written"); }, 5000));
    runTask(page->evaluate("window.webkit.messageHandlers.status.postMessage('after'); true"));
    EXPECT_TRUE(eventually([&] { return delegate.messages.contains("after"); }, 5000));
    bool answered = false;
    QString text;
    auto asked = [&]() -> QCoro::Task<void> {
        try {
            const QJsonValue value =
                co_await page->call("return document.querySelector('p').textContent;", {});
            text = value.toString();
        } catch (const std::exception &) {
            text = "failed";
        }
        answered = true;
    };
    auto task = asked();
    EXPECT_TRUE(eventually([&] { return answered; }, 5000));
    EXPECT_EQ(text.toStdString(), "anew");
    // A form in the new content is still sent (submitted once the new content stands: in the
    // very script that empties the document, its entries are built before the application's
    // side listens again, so such a submission is refused).
    standIn.page("/sent", "<p>sent</p>");
    delegate.finished.clear();
    runTask(page->evaluate("document.open(); document.write('<form id=f method=post action=/sent>"
                           "<input name=q value=1></form>'); document.close(); "
                           "setTimeout(() => document.getElementById('f').submit(), 0); true"));
    EXPECT_TRUE(eventually([&] {
        return !delegate.finished.isEmpty() && delegate.finished.back().path() == "/sent";
    }));
}

// A redirect's cookie is kept as a browser keeps it, wherever the chain ends: at a page whose
// response is refused, or at an address the owner refuses to go to.
TEST_F(PageNavigationWebTest, ARedirectsCookieIsKeptWhereverTheChainEnds) {
    standIn.page("/bad", "<p>bad</p>", 403);
    standIn.page("/next", "<p>next</p>");
    struct Case {
        const char *name;
        QByteArray to;
    };
    const Case cases[] = {{"a refused response", "/bad"}, {"a refused address", "/refused"}};
    delegate.refusedPath = "/refused";
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray cookie = "hop" + QByteArray::number(++round) + "=1";
        standIn.server.setPage(
            "/hop",
            ServiceStandIn::Page{
                302, {}, "text/html", {{"Location", c.to}, {"Set-Cookie", cookie + "; Path=/"}}});
        ASSERT_NO_FATAL_FAILURE(loadAccepted("/entry", "<p>entry</p>"));
        delegate.refused.clear();
        delegate.responses.clear();
        runTask(page->evaluate("location.href = '/hop'"));
        ASSERT_TRUE(
            eventually([&] { return !delegate.refused.empty() || delegate.told("/bad", 403); }));
        delegate.finished.clear();
        page->load(WebRequest::get(standIn.url("/next")));
        ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/next")); }));
        EXPECT_TRUE(standIn.server.requests().back().headers.value("cookie").contains(cookie))
            << standIn.server.requests().back().headers.value("cookie").toStdString();
    }
}
