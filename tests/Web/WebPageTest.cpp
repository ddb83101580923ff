#include "Platform/Web/DocumentCharset.h"
#include "RunTask.h"
#include "Services/PageScripts.h"
#include "WebTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// Allows what the test says and writes down everything the page reports.
struct RecordingDelegate : WebPageDelegate {
    std::function<bool(const WebNavigation &)> navigationRule = [](const WebNavigation &) {
        return true;
    };
    bool responseAllowed = true;
    bool captureAllowed = false;
    mutable std::vector<WebNavigation> navigations; // every one asked about
    std::vector<WebNavigation> refused;             // those told as refused
    int closes = 0;
    std::vector<std::pair<QUrl, int>> responses;
    std::vector<std::pair<int, QString>> failures;
    std::vector<WebMediaRequest> captures;
    QStringList alerts;
    std::vector<std::pair<QString, WebScriptMessage>> messages;
    int starts = 0;
    QList<QUrl> finished;
    std::unique_ptr<WebPage> window;
    std::unique_ptr<RecordingDelegate> windowDelegate;

    bool allowNavigation(const WebNavigation &n) const override {
        navigations.push_back(n);
        return navigationRule(n);
    }
    void navigationRefused(const WebNavigation &n) override { refused.push_back(n); }
    void closeRequested() override { ++closes; }
    std::vector<WebNavigation> windows; // opened (into nothing)
    WebPage *openWindow(const WebNavigation &n) override {
        windows.push_back(n);
        return nullptr;
    }
    bool allowResponse(const QUrl &url, int status) override {
        responses.emplace_back(url, status);
        return responseAllowed && status >= 200 && status <= 299;
    }
    void loadFailed(int code, const QString &description) override {
        failures.emplace_back(code, description);
    }
    bool allowMediaCapture(const WebMediaRequest &request) override {
        captures.push_back(request);
        return captureAllowed;
    }
    void alert(const QString &message) override { alerts.append(message); }
    void loadStarted() override { ++starts; }
    void loadFinished(const QUrl &url) override { finished.append(url); }
    void scriptMessage(const QString &handler, const WebScriptMessage &message) override {
        messages.emplace_back(handler, message);
    }
};

// The stand-in has a request the page shown made after this point: what the engine had under
// way before it (a refused page's posts, requests, captures or windows) has come by then. (A
// page whose first load was refused shows a blank page that makes no such request.)
void engineCaughtUp(WebPage &page, TrustedStandIn &standIn) {
    const int marks = standIn.server.requestCount("mark");
    runTask(page.evaluate(QStringLiteral("fetch('%1', {mode: 'no-cors'}).catch(() => {}); true")
                              .arg(standIn.url("/app-controls/mark").toString())));
    EXPECT_TRUE(eventually([&] { return standIn.server.requestCount("mark") > marks; }));
}

class WebPageTest : public testing::Test {
protected:
    TrustedStandIn standIn;
    RecordingDelegate delegate;
    std::unique_ptr<WebPage> page = createWebEnginePage();

    void SetUp() override {
        ASSERT_TRUE(ServiceStandIn::certificateError().isEmpty());
        page->setDelegate(&delegate);
        page->addMessageHandler("status");
    }
    void TearDown() override { page->setDelegate(nullptr); }

    void post(const QString &path) {
        page->load({standIn.url(path),
                    "POST",
                    {{"Authorization", "Bearer abc"},
                     {"Content-Type", "application/x-www-form-urlencoded"}},
                    "show_id=7"});
    }
    // Loads a page that says when it is ready (after the test's own scripts).
    void loadAndWaitFor(const QString &path, const QByteArray &html) {
        standIn.page(path, html + "<script>addEventListener('load', () => "
                                  "window.webkit.messageHandlers.status.postMessage('ready'));"
                                  "</script>");
        post(path);
        ASSERT_TRUE(eventually([&] {
            return std::any_of(delegate.messages.begin(), delegate.messages.end(),
                               [](const auto &m) { return m.second.body == QJsonValue("ready"); });
        }));
    }
    // The page goes to /refused, which is refused and blanked, then loads an accepted /next.
    void goToRefusedThenNext() {
        runTask(page->call("location.href = '/refused';", {}));
        ASSERT_TRUE(eventually([&] {
            return !delegate.responses.empty() && delegate.responses.back().second == 403;
        }));
        ASSERT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
        delegate.messages.clear();
        loadAndWaitFor("/next", "<p>next</p>");
    }
};

} // namespace

TEST_F(WebPageTest, PostsTheRequestAndRelaysMessagesFromMainFrameAndSubframes) {
    standIn.page("/frame", "<script>window.webkit.messageHandlers.status.postMessage("
                           "{from: 'frame'});</script>");
    // Posted during parsing, before the channel is up: the post waits and arrives.
    standIn.page("/entry", "<html><body><script>"
                           "window.webkit.messageHandlers.status.postMessage({from: 'main'});"
                           "window.__other = typeof window.webkit.messageHandlers.other;"
                           "</script><iframe src='/frame'></iframe></body></html>");
    post("/entry");
    ASSERT_TRUE(eventually([&] { return delegate.messages.size() >= 2; }));

    ASSERT_EQ(standIn.server.requestCount("/entry"), 1);
    const auto &request = standIn.server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "show_id=7");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer abc");
    EXPECT_EQ(request.headers.value("content-type"), "application/x-www-form-urlencoded");

    QStringList seen;
    for (const auto &[handler, message] : delegate.messages) {
        EXPECT_EQ(handler, "status");
        const QString from = message.body.toObject().value("from").toString();
        seen.append(from);
        EXPECT_EQ(message.mainFrame, from == "main");
        EXPECT_EQ(message.origin.host(), "127.0.0.1");
        EXPECT_EQ(message.origin.scheme(), "https");
        EXPECT_EQ(message.origin.port(), standIn.url("/").port());
        if (from == "main") {
            EXPECT_EQ(message.origin.path(), "/entry"); // the page's own address
        }
    }
    seen.sort();
    EXPECT_EQ(seen, QStringList({"frame", "main"}));
    EXPECT_EQ(runTask(page->evaluate("window.__other")).toString(), "undefined");
}

TEST_F(WebPageTest, MessageBodiesArriveAsJsonAndOnesThatCannotBeSentAreDropped) {
    // Posted during parsing, before the channel is up: copied as it was when posted.
    loadAndWaitFor("/entry", "<script>const early = {n: 1};"
                             "window.webkit.messageHandlers.status.postMessage(early);"
                             "early.n = 2;</script>");
    EXPECT_EQ(delegate.messages.front().second.body, QJsonValue(QJsonObject{{"n", 1}}));
    struct Case {
        const char *posted;
        QJsonValue body; // undefined: nothing arrives
    };
    const Case cases[] = {
        {"undefined", QJsonValue()},
        {"1.5", 1.5},
        {"'text'", "text"},
        {"{a: [1, 'x', null], d: new Date(0), f() {}}",
         QJsonObject{{"a", QJsonArray{1, "x", QJsonValue()}}, {"d", "1970-01-01T00:00:00.000Z"}}},
        {"10n", QJsonValue(QJsonValue::Undefined)},
        {"(() => { const o = {}; o.self = o; return o; })()", QJsonValue(QJsonValue::Undefined)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.posted);
        delegate.messages.clear();
        runTask(
            page->evaluate(QStringLiteral("window.webkit.messageHandlers.status.postMessage(%1);"
                                          "window.webkit.messageHandlers.status.postMessage('"
                                          "after'), true")
                               .arg(c.posted)));
        ASSERT_TRUE(eventually([&] {
            return !delegate.messages.empty() && delegate.messages.back().second.body == "after";
        }));
        if (c.body.isUndefined()) {
            EXPECT_EQ(delegate.messages.size(), 1u);
        } else {
            ASSERT_EQ(delegate.messages.size(), 2u);
            EXPECT_EQ(delegate.messages.front().second.body, c.body);
        }
    }
}

TEST_F(WebPageTest, RunsScriptsInOrderAtDocumentEndInTheMainFrameOnly) {
    page->addUserScript("one", "window.__order = (window.__order || []).concat("
                               "['one:' + document.readyState + ':' + (window.top === window)]);");
    page->addUserScript("two", "window.__order = (window.__order || []).concat(['two']);");
    standIn.page("/frame", "<p>frame</p>");
    loadAndWaitFor("/entry", "<iframe src='/frame'></iframe>");
    EXPECT_EQ(runTask(page->evaluate("window.__order.join(',')")).toString(),
              "one:interactive:true,two");
    EXPECT_EQ(runTask(page->evaluate("document.querySelector('iframe').contentWindow.__order"))
                  .isUndefined(),
              true);
}

TEST_F(WebPageTest, CallsTakeJsonArgumentsAndReportRejections) {
    loadAndWaitFor("/entry", "<p>page</p>");

    EXPECT_EQ(runTask(page->call("return a;", {{"a", 1}})).toInt(), 1);
    const QString hostile = QStringLiteral("'); window.__hacked = true; ('\"\u2028</script>");
    const QJsonValue echoed =
        runTask(page->call("return {sum: a + b.x, text: text};",
                           {{"a", 1}, {"b", QJsonObject{{"x", 2}}}, {"text", hostile}}));
    EXPECT_EQ(echoed.toObject().value("sum").toInt(), 3);
    EXPECT_EQ(echoed.toObject().value("text").toString(), hostile);
    EXPECT_FALSE(runTask(page->evaluate("window.__hacked === true")).toBool());

    EXPECT_TRUE(runTask(page->call("await null;", {})).isNull());
    try {
        runTask(page->call("await null; throw new Error('The microphone is busy.');", {}));
        FAIL() << "expected a rejection";
    } catch (const WebPageError &error) {
        EXPECT_EQ(error.message(), "The microphone is busy.");
    }

    // A call the page never answers fails when the document goes.
    bool failed = false;
    auto waitForever = [&]() -> QCoro::Task<void> {
        try {
            co_await page->call("await new Promise(() => {});", {});
        } catch (const WebPageError &) {
            failed = true;
        }
    };
    auto pending = waitForever();
    standIn.page("/next", "<p>next</p>");
    page->load(WebRequest::get(standIn.url("/next")));
    EXPECT_TRUE(eventually([&] { return failed; }));
}

// A document is judged by its main response, known before the document exists: its posts
// and calls do not wait for its images, nor for a load that it stops itself.
TEST_F(WebPageTest, CallsAndPostsWaitOnlyForTheNewMainDocument) {
    loadAndWaitFor("/entry", "<script>window.name = 'first';</script>");
    standIn.server.holdReplies("image", true);
    struct Case {
        const char *name;
        QByteArray page;
        const char *state; // the document's state when it first answers
    };
    const Case cases[] = {
        {"it stops its own load", "<script>window.stop();</script><p>stopped</p>", "complete"},
        {"its image hangs", "<img src='/app-controls/image'>", "interactive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standIn.page("/slow", "<script>window.name = 'second';"
                              "window.webkit.messageHandlers.status.postMessage('early');"
                              "</script>" +
                                  c.page);
        delegate.messages.clear();
        runTask(page->evaluate("window.name = 'first', true"));
        page->load(WebRequest::get(standIn.url("/slow")));
        // Made before the new document exists: answered by it once it is ready.
        EXPECT_EQ(runTask(page->call("return window.name;", {})).toString(), "second");
        EXPECT_EQ(runTask(page->call("return document.readyState;", {})).toString(), c.state);
        ASSERT_TRUE(eventually([&] { return !delegate.messages.empty(); }));
        EXPECT_EQ(delegate.messages.front().second.body, QJsonValue("early"));
    }
    // Still answering when the (last) load ends: the end of its own load fails no call.
    ASSERT_TRUE(eventually([&] { return standIn.server.heldCount() >= 1; }));
    delegate.finished.clear();
    auto slow = page->call("await new Promise((done) => setTimeout(done, 300));"
                           "return window.name;",
                           {});
    while (standIn.server.heldCount() > 0)
        standIn.server.releaseHeld(0);
    EXPECT_EQ(runTask(std::move(slow)).toString(), "second");

    // A load that fails replaces the document: a call that waited for it fails.
    page->load(WebRequest::get(QUrl("https://127.0.0.1:1/unreachable")));
    EXPECT_THROW(runTask(page->call("return 1;", {})), WebPageError);
}

TEST_F(WebPageTest, NothingARefusedDocumentPostsIsEverDelivered) {
    // It posts at once and keeps posting: long before the engine tells its status.
    const QByteArray posting =
        "<script>const post = (text) => window.webkit.messageHandlers.status.postMessage(text);"
        "post('first'); setInterval(() => post('again'), 30);</script>";
    for (const int status : {401, 403, 500}) {
        delegate.messages.clear();
        delegate.responses.clear();
        standIn.page("/entry", posting, status);
        delegate.responseAllowed = false;
        post("/entry");
        ASSERT_TRUE(eventually([&] { return !delegate.responses.empty(); })) << status;
        EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
        QTest::qWait(200);
        EXPECT_TRUE(delegate.messages.empty()) << status;
    }
    // The same page, accepted, is heard from its first post on.
    delegate.responseAllowed = true;
    standIn.page("/fine", posting);
    page->load(WebRequest::get(standIn.url("/fine")));
    ASSERT_TRUE(eventually([&] { return delegate.messages.size() >= 2; }));
    EXPECT_EQ(delegate.messages.front().second.body, QJsonValue("first"));
}

// A page the page goes to by itself is judged by its own response before it exists: a
// refused one that would navigate on before its load ends (here while its image hangs, or
// at once) never runs, so it neither goes on nor is heard.
TEST_F(WebPageTest, ARefusedDocumentThatWouldNavigateOnNeverRuns) {
    standIn.server.holdReplies("image", true);
    standIn.page("/next", "<script>window.webkit.messageHandlers.status.postMessage('next');"
                          "</script>");
    struct Case {
        const char *name;
        QByteArray page;
    };
    const QByteArray posting = "<script>const post = (t) => window.webkit.messageHandlers.status"
                               ".postMessage(t); post('refused');";
    const Case cases[] = {
        {"while its image hangs",
         posting + "setTimeout(() => { post('refused'); location.href = '/next'; }, 50);"
                   "</script><img src='/app-controls/image'>"},
        {"before its load ends", posting + "location.href = '/next';</script>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delegate.messages.clear();
        delegate.responses.clear();
        standIn.page("/refused", c.page, 401);
        standIn.page("/start", "<script>location.href = '/refused';</script>");
        post("/start");
        ASSERT_TRUE(eventually([&] {
            return !delegate.responses.empty() && delegate.responses.back().second == 401;
        }));
        ASSERT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
        engineCaughtUp(*page, standIn);
        EXPECT_TRUE(delegate.messages.empty());
        EXPECT_EQ(standIn.server.requestCount("/next"), 0);
        EXPECT_EQ(standIn.server.requestCount("image"), 0);
    }
}

// The application's side of the page is out of the page scripts' reach: a page that
// brings its own channel code finds no channel, and answers to calls cannot be guessed.
TEST_F(WebPageTest, APageCanNeitherOpenTheChannelNorSettleCalls) {
    QFile channelCode(":/qtwebchannel/qwebchannel.js");
    ASSERT_TRUE(channelCode.open(QIODevice::ReadOnly));
    standIn.page("/forger",
                 "<script>" + channelCode.readAll() +
                     "</script><script>window.opened = typeof qt !== 'undefined' && "
                     "!!qt.webChannelTransport;"
                     "if (window.opened) new QWebChannel(qt.webChannelTransport, (c) => {"
                     "  const b = c.objects.hostvrnBridge;"
                     "  b.documentCreated('forged', 'hostvrn://local/LocalAudioSetup.html');"
                     "  b.post('status', 'forged', false, '', '', 'forged');"
                     "  b.post('status', '\"forged\"', false, '', '', 'forged');"
                     "});</script>",
                 401);
    post("/forger");
    ASSERT_TRUE(eventually([&] { return !delegate.responses.empty(); }));
    EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
    EXPECT_TRUE(delegate.messages.empty());

    loadAndWaitFor("/entry", "<p>page</p>");
    EXPECT_FALSE(runTask(page->evaluate("typeof qt !== 'undefined'")).toBool());
    bool settled = false;
    bool failed = false;
    auto waiting = [&]() -> QCoro::Task<void> {
        try {
            co_await page->call("await new Promise(() => {});", {});
            settled = true;
        } catch (const WebPageError &) {
            failed = true;
        }
    };
    auto pending = waiting();
    // Nor can the top frame pass its own posts off as a subframe's.
    runTask(page->evaluate("for (let i = 0; i < 2000; ++i) {"
                           "  window.__hostvrnSettle(i, true, 'forged');"
                           "  window.__hostvrnSettle(String(i), true, 'forged'); }"
                           "addEventListener('message', () => window.webkit.messageHandlers"
                           ".status.postMessage('tried'), {once: true});"
                           "window.postMessage({__hostvrnRelay: true, name: 'status', body: "
                           "'relayed', path: '/frame'}, '*'), true"));
    ASSERT_TRUE(eventually([&] {
        return !delegate.messages.empty() && delegate.messages.back().second.body == "tried";
    }));
    EXPECT_FALSE(settled);
    for (const auto &[handler, message] : delegate.messages)
        EXPECT_TRUE(message.mainFrame);
    standIn.page("/next", "<p>next</p>");
    page->load(WebRequest::get(standIn.url("/next")));
    EXPECT_TRUE(eventually([&] { return failed; }));
    EXPECT_FALSE(settled);
}

// Capture waits for the document's verdict; a refused document never captures.
TEST_F(WebPageTest, ARefusedDocumentCannotCaptureWhileItsVerdictIsOpen) {
    delegate.captureAllowed = true;
    standIn.server.holdReplies("image", true);
    standIn.page("/refused",
                 "<script>navigator.mediaDevices.getUserMedia({audio: true});</script>"
                 "<img src='/app-controls/image'>",
                 401);
    // The page itself goes there: the response is judged before any document is made of it.
    standIn.page("/start", "<script>location.href = '/refused';</script>");
    post("/start");
    EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
    engineCaughtUp(*page, standIn);
    EXPECT_TRUE(delegate.captures.empty());
    EXPECT_EQ(standIn.server.requestCount("image"), 0);
}

// The application loads an address while the page goes there itself and is refused: the
// refused document, told late, names the same address, and is still not the one the
// application's request brought. A document is matched to its own navigation.
TEST_F(WebPageTest, ARefusedDocumentAtTheAddressTheApplicationLoadsIsNotTakenForIt) {
    loadAndWaitFor("/start", "<p>start</p>");
    // The page's own request (GET) is refused; the application's (POST) accepted. The
    // refused response is never a document: nothing of it is heard.
    standIn.server.setPageMaker("/video", [](const ServiceStandIn::Request &request) {
        if (request.method == "POST")
            return ServiceStandIn::Page{
                200,
                "<script>window.webkit.messageHandlers.status.postMessage('accepted');</script>",
                "text/html; charset=utf-8",
                {}};
        return ServiceStandIn::Page{
            403,
            "<script>window.webkit.messageHandlers.status.postMessage('refused');"
            "const x = new XMLHttpRequest(); x.open('GET', '/app-controls/held', false);"
            "try { x.send(); } catch (e) {}"
            "for (const end = Date.now() + 1500; Date.now() < end;) {}</script>",
            "text/html; charset=utf-8",
            {}};
    });
    delegate.messages.clear();
    delegate.responses.clear();
    runTask(page->call("location.href = '/video';", {}));
    ASSERT_TRUE(eventually(
        [&] { return !delegate.responses.empty() && delegate.responses.back().second == 403; }));
    post("/video");
    ASSERT_TRUE(eventually([&] {
        return std::any_of(delegate.messages.begin(), delegate.messages.end(),
                           [](const auto &m) { return m.second.body == QJsonValue("accepted"); });
    }));
    engineCaughtUp(*page, standIn);
    for (const auto &[handler, message] : delegate.messages)
        EXPECT_EQ(message.body.toString().toStdString(), "accepted");
}

// A refused page the page goes to writes cookies and storage before its status is known,
// and again on its way out: the next accepted page finds what was there before it.
TEST_F(WebPageTest, ARefusedDocumentLeavesNoCookiesNorStorageBehind) {
    loadAndWaitFor("/entry", "<script>document.cookie = 'kept=1; path=/';"
                             "localStorage.setItem('kept', '1');"
                             "sessionStorage.setItem('kept', '1');</script>");
    standIn.server.setPage(
        "/refused",
        ServiceStandIn::Page{403,
                             "<script>const write = (name, value) => {"
                             "  document.cookie = name + '=' + value + '; path=/';"
                             "  localStorage.setItem(name, value);"
                             "  sessionStorage.setItem(name, value); };"
                             "write('kept', '2'); write('added', '1');"
                             "addEventListener('pagehide', () => write('late', '1'));</script>",
                             "text/html; charset=utf-8",
                             {{"Set-Cookie", "header=1; Path=/"}}});
    ASSERT_NO_FATAL_FAILURE(goToRefusedThenNext());
    const auto &sent = standIn.server.requests().back();
    EXPECT_EQ(sent.endpoint, "/next");
    EXPECT_EQ(sent.headers.value("cookie").toStdString(), "kept=1");
    const QJsonArray found =
        runTask(page->call("return [document.cookie, JSON.stringify(localStorage),"
                           "JSON.stringify(sessionStorage)];",
                           {}))
            .toArray();
    EXPECT_EQ(found.at(0).toString().toStdString(), "kept=1");
    EXPECT_EQ(found.at(1).toString().toStdString(), R"({"kept":"1"})");
    EXPECT_EQ(found.at(2).toString().toStdString(), R"({"kept":"1"})");
}

// What an accepted page writes as it leaves (in pagehide) is its own: it stays when the
// page it goes to is refused, while what the refused response and document wrote goes.
TEST_F(WebPageTest, WhatAnAcceptedPageWritesAsItLeavesOutlivesTheRefusedPageAfterIt) {
    loadAndWaitFor("/entry", "<script>document.cookie = 'kept=1; path=/';"
                             "document.cookie = 'gone=1; path=/';"
                             "addEventListener('pagehide', () => {"
                             "  document.cookie = 'left=1; path=/';"
                             "  document.cookie = 'kept=2; path=/';"
                             "  document.cookie = 'gone=; path=/; max-age=0';"
                             "  localStorage.setItem('left', '1'); });</script>");
    standIn.server.setPage("/refused",
                           ServiceStandIn::Page{403,
                                                "<script>document.cookie = 'added=1; path=/';"
                                                "document.cookie = 'left=2; path=/';"
                                                "localStorage.setItem('added', '1');</script>",
                                                "text/html; charset=utf-8",
                                                {{"Set-Cookie", "header=1; Path=/"}}});
    ASSERT_NO_FATAL_FAILURE(goToRefusedThenNext());
    const auto sorted = [](const QString &cookies) {
        QStringList list = cookies.split(QStringLiteral("; "), Qt::SkipEmptyParts);
        list.sort();
        return list.join(QStringLiteral("; ")).toStdString();
    };
    const QJsonArray found =
        runTask(page->call("return [document.cookie, JSON.stringify(localStorage)];", {}))
            .toArray();
    EXPECT_EQ(sorted(found.at(0).toString()), "kept=2; left=1");
    EXPECT_EQ(found.at(1).toString().toStdString(), R"({"left":"1"})");
    // The accepted page leaves only as the blank page replaces the refused response, just
    // before the next load: the application's requests carry what the engine has told it
    // of its cookies by then, and the one after carries its leaving writes.
    delegate.messages.clear();
    loadAndWaitFor("/after", "<p>after</p>");
    EXPECT_EQ(sorted(QString::fromLatin1(standIn.server.requests().back().headers.value("cookie"))),
              "kept=2; left=1");
}

// A refused page the page goes to never runs: the requests it would make are never made, so
// they neither send nor write a cookie, whatever address the refused page has. The cookies
// the accepted pages had stay, also where the refused page's address is the one the cookie
// is kept for.
TEST_F(WebPageTest, ARefusedPageMakesNoRequests) {
    struct Case {
        const char *sender;
        const char *refused; // the refused page's address
    };
    const Case cases[] = {
        {"fetch('/app-controls/late', {method: 'POST', body: 'x', keepalive: true});", "/refused"},
        {"navigator.sendBeacon('/app-controls/late', 'x');", "/"},
        {"history.pushState(null, '', '/elsewhere'); navigator.sendBeacon('/app-controls/late');",
         "/refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sender);
        delegate.messages.clear();
        delegate.responses.clear();
        loadAndWaitFor("/entry", "<script>document.cookie = 'kept=1; path=/';</script>");
        standIn.server.setPage(c.refused,
                               ServiceStandIn::Page{403,
                                                    QByteArray("<script>") + c.sender + "</script>",
                                                    "text/html; charset=utf-8",
                                                    {{"Set-Cookie", "late=1; Path=/"}}});
        runTask(page->call("location.href = address;", {{"address", c.refused}}));
        ASSERT_TRUE(eventually([&] {
            return !delegate.responses.empty() && delegate.responses.back().second == 403;
        }));
        ASSERT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
        delegate.messages.clear();
        loadAndWaitFor("/next", "<p>next</p>");
        EXPECT_EQ(standIn.server.requestCount("late"), 0);
        EXPECT_EQ(runTask(page->evaluate("document.cookie")).toString().toStdString(), "kept=1");
        EXPECT_EQ(standIn.server.requests().back().headers.value("cookie").toStdString(), "kept=1");
    }
    // The page going to a refused page's address again goes there with its cookies.
    standIn.page("/refused", "<p>again</p>");
    delegate.finished.clear();
    runTask(page->call("location.href = '/refused';", {}));
    ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/refused")); }));
    EXPECT_EQ(standIn.server.requests().back().endpoint, "/refused");
    EXPECT_EQ(standIn.server.requests().back().headers.value("cookie").toStdString(), "kept=1");
}

// A refused document leaves no history entry or state behind: an accepted page that goes
// back over the blank page shown in its place reaches neither.
TEST_F(WebPageTest, ARefusedDocumentLeavesNoHistoryBehind) {
    loadAndWaitFor("/entry", "<p>entry</p>");
    standIn.page("/landing", "<script>window.webkit.messageHandlers.status.postMessage("
                             "JSON.stringify(history.state));</script><p>landing</p>");
    standIn.page("/refused",
                 "<script>history.pushState({from: 'refused'}, '', '/landing');</script>", 403);
    ASSERT_NO_FATAL_FAILURE(goToRefusedThenNext());
    delegate.messages.clear();
    delegate.finished.clear();
    for (const char *back : {"history.go(-2);", "history.back();"}) {
        SCOPED_TRACE(back);
        runTask(page->evaluate(back));
        QTest::qWait(1500);
        EXPECT_NE(page->url(), standIn.url("/landing"));
        EXPECT_FALSE(delegate.finished.contains(standIn.url("/landing")));
        EXPECT_NE(runTask(page->evaluate("JSON.stringify(history.state)")).toString().toStdString(),
                  R"({"from":"refused"})");
        for (const auto &[handler, message] : delegate.messages)
            EXPECT_NE(message.body.toString().toStdString(), R"({"from":"refused"})");
    }
}

// A page a script forwards to while the first still loads is judged by its own response.
TEST_F(WebPageTest, APageForwardedToByScriptIsHeardOnceAccepted) {
    standIn.page("/next", "<script>window.webkit.messageHandlers.status.postMessage('next');"
                          "</script>");
    for (const char *forward : {"location.href = '/next';", "location.replace('/next');"}) {
        SCOPED_TRACE(forward);
        delegate.messages.clear();
        standIn.page("/entry", QByteArray("<script>") + forward + "</script><p>entry</p>");
        post("/entry");
        ASSERT_TRUE(eventually([&] {
            return std::any_of(delegate.messages.begin(), delegate.messages.end(),
                               [](const auto &m) { return m.second.body == QJsonValue("next"); });
        }));
        EXPECT_EQ(page->url(), standIn.url("/next"));
    }
}

// A page is judged by its own response even when its load handler tries a navigation that
// never happens (one the owner refuses, or a 204): the engine reports only that navigation.
TEST_F(WebPageTest, APageWhoseLoadHandlerTriesANavigationThatDoesNotHappenIsStillJudged) {
    standIn.page("/empty", "", 204);
    delegate.navigationRule = [](const WebNavigation &n) { return n.url.path() != "/refused"; };
    standIn.page("/frame/ok", "<p>frame</p>");
    standIn.page("/frame/missing", "<p>missing</p>", 404);
    struct Case {
        const char *name;
        QByteArray tries; // in the load handler
        int status;
        bool fetched = false;  // loaded by the application rather than gone to by the page
        QByteArray frame = {}; // a frame in the page, which makes a history entry of its own
    };
    const Case cases[] = {
        {"accepted, refused navigation", "location.href = '/refused';", 200},
        {"accepted, 204", "location.href = '/empty';", 200},
        {"refused, refused navigation", "location.href = '/refused';", 403},
        {"refused, 204", "location.href = '/empty';", 403},
        {"accepted, after a pushState",
         "history.pushState({}, '', '/moved'); location.href = '/refused';", 200},
        {"refused, after a pushState",
         "history.pushState({}, '', '/moved'); location.href = '/refused';", 403},
        {"refused, stops itself", "window.stop(); location.href = '/empty';", 403},
        {"fetched, 204", "location.href = '/empty';", 200, true},
        {"fetched, refused navigation", "location.href = '/refused';", 200, true},
        // A frame's own history entry changes nothing: the page was judged before it was
        // made.
        {"refused, a frame of a good page makes an entry",
         "frames[0].history.pushState(null, ''); location.href = '/refused';", 403, false,
         "/frame/ok"},
        {"accepted, a frame of a missing page makes an entry",
         "frames[0].history.pushState(null, ''); location.href = '/refused';", 200, false,
         "/frame/missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delegate.messages.clear();
        delegate.finished.clear();
        standIn.page(
            "/landing",
            "<script>addEventListener('load', () => { " + c.tries +
                " setTimeout(() => window.webkit.messageHandlers.status"
                ".postMessage('loaded'), 0); });</script><p>landing</p>" +
                (c.frame.isEmpty() ? QByteArray() : "<iframe src='" + c.frame + "'></iframe>"),
            c.status);
        standIn.page("/start", "<script>location.href = '/landing';</script>");
        post(c.fetched ? "/landing" : "/start");
        if (c.status == 200) {
            ASSERT_TRUE(eventually([&] { return !delegate.messages.empty(); }));
            EXPECT_EQ(delegate.messages.front().second.body, QJsonValue("loaded"));
            EXPECT_EQ(runTask(page->call("return document.querySelector('p').textContent;", {})),
                      QJsonValue("landing"));
            // Finished at the address it was loaded from (it may have moved since).
            EXPECT_TRUE(
                eventually([&] { return delegate.finished.contains(standIn.url("/landing")); }));
        } else {
            EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
            QTest::qWait(200);
            EXPECT_TRUE(delegate.messages.empty());
        }
    }
}

// A page the page goes to is accepted before it exists: what it posts is not held for its
// images (one hangs here), and a flood of 40 MiB of large bodies arrives within the bounds of
// what waits for a verdict, every small (state) message kept, in order.
TEST_F(WebPageTest, PostsOfAPageGoneToDoNotWaitForItsImages) {
    standIn.server.holdReplies("image", true);
    standIn.page("/flood",
                 "<script>const post = (b) => window.webkit.messageHandlers.status.postMessage(b);"
                 "post('first'); const big = 'x'.repeat(1 << 20);"
                 "for (let i = 0; i < 40; ++i) post({n: i, big}); post('last');"
                 "</script><img src='/app-controls/image'>");
    standIn.page("/start", "<script>location.href = '/flood';</script>");
    post("/start");
    // Handing 40 MiB over takes a while on a busy machine.
    ASSERT_TRUE(eventually(
        [&] {
            return !delegate.messages.empty() && delegate.messages.back().second.body == "last";
        },
        60000));
    // The image may be asked for after the last post: all the posts came while it is held,
    // unanswered, whenever its request arrives.
    ASSERT_TRUE(eventually([&] { return standIn.server.heldCount() == 1; }))
        << "the page's image was never asked for";
    ASSERT_GE(delegate.messages.size(), 3u);
    EXPECT_LE(delegate.messages.size(), 42u);
    EXPECT_EQ(delegate.messages.front().second.body, QJsonValue("first"));
    EXPECT_EQ(delegate.messages[delegate.messages.size() - 2].second.body.toObject().value("n"),
              QJsonValue(39));
    standIn.server.releaseHeld(0);
}

TEST_F(WebPageTest, OnlyANavigationLetThroughCountsAsStarted) {
    loadAndWaitFor("/entry", "<p>page</p>");
    const int before = delegate.starts;
    delegate.navigationRule = [](const WebNavigation &n) { return n.url.path() != "/refused"; };
    runTask(page->call("location.href = '/refused';", {}));
    ASSERT_TRUE(eventually([&] {
        return std::any_of(delegate.navigations.begin(), delegate.navigations.end(),
                           [](const WebNavigation &n) { return n.url.path() == "/refused"; });
    }));
    engineCaughtUp(*page, standIn);
    EXPECT_EQ(delegate.starts, before);
    standIn.page("/next", "<p>next</p>");
    runTask(page->call("location.href = '/next';", {}));
    ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/next")); }));
    EXPECT_EQ(delegate.starts, before + 1);
}

TEST_F(WebPageTest, ReportsStatusesAlertsAndBlankedPages) {
    standIn.page("/entry", "<script>alert('Mic unavailable');</script>", 404);
    delegate.responseAllowed = false;
    post("/entry");
    ASSERT_TRUE(eventually([&] { return !delegate.responses.empty(); }));
    EXPECT_EQ(delegate.responses.front().second, 404);
    EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));

    delegate.responseAllowed = true;
    standIn.page("/fine", "<script>alert('Mic unavailable');</script>");
    page->load(WebRequest::get(standIn.url("/fine")));
    EXPECT_TRUE(eventually([&] { return delegate.alerts == QStringList{"Mic unavailable"}; }));
}

// A page the application fetched keeps what its response says about it, as it would had
// the engine loaded the response itself; a body that does not say it is HTML never runs.
TEST_F(WebPageTest, AFetchedPageKeepsWhatItsResponseSays) {
    delegate.captureAllowed = true;
    const QByteArray script =
        "<script>window.webkit.messageHandlers.status.postMessage('ran');</script><p>shown</p>";
    const QByteArray capture =
        "<script>navigator.mediaDevices.getUserMedia({audio: true}).then("
        "() => window.webkit.messageHandlers.status.postMessage('captured'),"
        "() => window.webkit.messageHandlers.status.postMessage('denied'));</script>";
    const QString notAPage = "The server's answer is not a web page.";
    struct Case {
        const char *name;
        QByteArray contentType;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        const char *heard; // the one message the page gets out, if any
        QString failure;   // the load's failure, if it fails
    };
    const Case cases[] = {
        {"no policy", "text/html", {}, script, "ran", {}},
        {"scripts refused",
         "text/html; charset=utf-8",
         {{"Content-Security-Policy", "script-src 'none'"}},
         "<!DOCTYPE html>" + script,
         nullptr,
         {}},
        {"scripts refused by the second of two policies",
         "text/html",
         {{"Content-Security-Policy", "default-src * 'unsafe-inline'"},
          {"Content-Security-Policy", "img-src 'self', script-src 'none'"}},
         script,
         nullptr,
         {}},
        {"a policy that tries to close its element",
         "text/html",
         {{"Content-Security-Policy", "default-src *\"><script>window.webkit.messageHandlers"
                                      ".status.postMessage('ran')</script>"}},
         "<p>shown</p>",
         nullptr,
         {}},
        // Past the comma is a second type, which the engine would take: not a page.
        {"a type that tries to put text before the policy",
         "text/html;charset=utf-8,<script>window.webkit.messageHandlers.status.postMessage("
         "'ran')</script>",
         {{"Content-Security-Policy", "script-src 'none'"}},
         "<p>shown</p>",
         nullptr,
         notAPage},
        {"a policy that would sandbox the page",
         "text/html",
         {{"Content-Security-Policy", "sandbox allow-scripts"}},
         script,
         nullptr,
         "The page's security policy cannot be applied."},
        {"microphone refused",
         "text/html",
         {{"Permissions-Policy", "camera=(), microphone=()"}},
         capture,
         "denied",
         {}},
        {"microphone for the page's own origin",
         "text/html",
         {{"Permissions-Policy", "microphone=(self \"https://elsewhere.example\")"}},
         capture,
         "captured",
         {}},
        {"no type", "", {}, script, nullptr, notAPage},
        {"a download", "application/octet-stream", {}, script, nullptr, notAPage},
        {"plain text", "text/plain", {}, script, nullptr, notAPage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delegate.messages.clear();
        delegate.failures.clear();
        delegate.finished.clear();
        delegate.captures.clear();
        standIn.server.setPage("/entry",
                               ServiceStandIn::Page{200, c.body, c.contentType, c.headers});
        post("/entry");
        if (!c.failure.isEmpty()) {
            ASSERT_TRUE(eventually([&] { return !delegate.failures.empty(); }));
            EXPECT_EQ(delegate.failures.front().second, c.failure);
            EXPECT_TRUE(delegate.finished.empty());
            EXPECT_TRUE(delegate.messages.empty());
            continue;
        }
        ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/entry")); }));
        if (c.heard) {
            ASSERT_TRUE(eventually([&] { return !delegate.messages.empty(); }));
            EXPECT_EQ(delegate.messages.front().second.body, QJsonValue(c.heard));
        } else {
            // An answer comes the way posts do: whatever the page posted is in before it.
            EXPECT_EQ(runTask(page->call("return document.querySelector('p').textContent;", {}))
                          .toString(),
                      "shown");
            EXPECT_TRUE(delegate.messages.empty());
        }
        EXPECT_EQ(delegate.captures.size(), QByteArray(c.heard) == "captured" ? 1u : 0u);
        EXPECT_TRUE(delegate.failures.empty());
    }
    // Its referrer policy (the last one known counts): its requests name no page.
    standIn.server.setPage("/entry", ServiceStandIn::Page{200,
                                                          "<img src='/app-controls/pixel'>",
                                                          "text/html",
                                                          {{"Referrer-Policy", "unsafe-url"},
                                                           {"Referrer-Policy", "no-referrer, x"}}});
    post("/entry");
    ASSERT_TRUE(eventually([&] { return standIn.server.requestCount("pixel") == 1; }));
    const auto &requests = standIn.server.requests();
    const auto pixel = std::find_if(requests.begin(), requests.end(),
                                    [](const auto &r) { return r.endpoint == "pixel"; });
    EXPECT_FALSE(pixel->headers.contains("referer")) << pixel->headers.value("referer").data();
}

// A policy goes into the page's own text: only where the engine reads that text as ASCII
// (an encoding on the list, by the type's label or else the page's own declaration) does it
// apply, and a page whose policy cannot be applied fails instead of running without it.
TEST_F(WebPageTest, APolicyIsStatedOnlyInPagesReadAsAscii) {
    const QString html = "<!DOCTYPE html><script>window.webkit.messageHandlers.status."
                         "postMessage('ran');</script><p>shown</p>";
    const auto utf16 = [](const QString &text, bool bigEndian) {
        QByteArray bytes;
        for (const char16_t unit : text.toStdU16String()) {
            const char low = char(unit & 0xff), high = char(unit >> 8);
            // Not QByteArray{a, b}: that is a copies of b.
            bytes.append(bigEndian ? high : low).append(bigEndian ? low : high);
        }
        return bytes;
    };
    // EBCDIC (code page 37) of printable ASCII.
    const QByteArray ebcdicOfAscii = QByteArray::fromHex(
        "405a7f7b5b6c507d4d5d5c4e6b604b61f0f1f2f3f4f5f6f7f8f97a5e4c7e6e6f7cc1c2c3c4c5c6c7c8c9d1d2"
        "d3d4d5d6d7d8d9e2e3e4e5e6e7e8e9bae0bbb06d79818283848586878889919293949596979899a2a3a4a5"
        "a6a7a8a9c04fd0a1");
    QByteArray ebcdic;
    for (const char c : html.toLatin1())
        ebcdic += ebcdicOfAscii[c - 0x20];
    enum class Text { ascii, little, big, escaped, ebcdic, littleDeclared };
    struct Case {
        const char *charset;
        QByteArray declaration; // what the body starts with
        Text text;
        bool applies;
    };
    const QByteArray ebcdicDeclared = "<meta charset=\"ibm037\">";
    const Case cases[] = {
        {"utf-16", "", Text::little, false},
        {"UTF-16LE", "", Text::little, false},
        {"unicode", "", Text::little, false},
        {"ucs-2", "", Text::little, false},
        {"csunicode", "", Text::little, false},
        {"iso-10646-ucs-2", "", Text::little, false},
        {"unicodefeff", "", Text::little, false},
        {"\"Unicode\"", "", Text::little, false},
        {"x-utf-16le", "", Text::little, false},
        {"utf16_littleendian", "", Text::little, false},
        {"utf-16be", "", Text::big, false},
        {"unicodefffe", "", Text::big, false},
        {"ibm-1200", "", Text::big, false},
        {"cp1201", "", Text::big, false},
        {"x-utf-16be", "", Text::big, false},
        {"utf-32", "", Text::ascii, false},
        {"ibm037", "", Text::ebcdic, false},
        {"ebcdic-cp-us", "", Text::ebcdic, false},
        {"iso-2022-jp", "", Text::ascii, false},
        {"iso-2022-jp-2", "", Text::escaped, false},
        {"jis_encoding", "", Text::escaped, false},
        {"scsu", "", Text::ascii, false},
        {"utf-7", "", Text::ascii, false},
        {"no-such-charset", "", Text::ascii, false},
        {"utf-8", "", Text::ascii, true},
        {"\"UTF8\"", "", Text::ascii, true},
        {"iso-8859-1", "", Text::ascii, true},
        {"windows-1252", "", Text::ascii, true},
        {"shift_jis", "", Text::ascii, true},
        {"gb18030", "", Text::ascii, true},
        // The type's charset decides over the page's own.
        {"utf-8", ebcdicDeclared, Text::ascii, true},
        // None named, and a switch to a stateful encoding's other characters before the
        // doctype, where the engine may take that encoding from the page.
        {"", "", Text::escaped, false},
        // None named: the page's own declaration decides, wherever it stands.
        {"", ebcdicDeclared, Text::ebcdic, false},
        {"", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ibm037\">",
         Text::ebcdic, false},
        {"", "<meta content=\"text/html; ch&#97;rset=ibm037\" http-equiv=content&#45;type>",
         Text::ebcdic, false},
        {"", "<title><a title='</title>" + ebcdicDeclared + "'></title>", Text::ebcdic, false},
        {"", "<?xml version=\"1.0\" encoding=\"ibm037\"?>", Text::ebcdic, false},
        {"", "", Text::littleDeclared, false}, // UTF-16 without a mark, taken for it
        {"", "<meta charset=\"utf-8\">", Text::ascii, true},
        {"", "<meta charset=\"Shift_JIS\">", Text::ascii, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((QByteArray(c.charset) + " " + c.declaration).toStdString());
        delegate.messages.clear();
        delegate.failures.clear();
        delegate.finished.clear();
        QByteArray text = html.toLatin1();
        if (c.text == Text::escaped)
            text = "<!-- \x1b$B --><!DOCTYPE html>\x1b(B -->" + text.mid(15);
        else if (c.text == Text::ebcdic)
            text = ebcdic;
        else if (c.text == Text::little || c.text == Text::big)
            text = utf16(html, c.text == Text::big);
        else if (c.text == Text::littleDeclared)
            text = utf16("<?xml version='1.0'?>" + html, false);
        standIn.server.setPage(
            "/entry",
            ServiceStandIn::Page{200,
                                 c.declaration + text,
                                 *c.charset ? QByteArray("text/html; charset=") + c.charset
                                            : QByteArray("text/html"),
                                 {{"Content-Security-Policy", "script-src 'none'"}}});
        post("/entry");
        if (!c.applies) {
            EXPECT_TRUE(eventually([&] { return !delegate.failures.empty(); }));
            if (delegate.failures.empty())
                continue;
            EXPECT_EQ(delegate.failures.front().second,
                      "The page's security policy cannot be applied.");
            QTest::qWait(200);
            EXPECT_TRUE(delegate.finished.empty());
            EXPECT_TRUE(delegate.messages.empty());
            continue;
        }
        ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/entry")); }));
        EXPECT_EQ(
            runTask(page->call("return document.querySelector('p').textContent;", {})).toString(),
            "shown");
        EXPECT_TRUE(delegate.messages.empty());
    }
}

// The type's charset decides only when the engine knows it: every label on the list is one
// it reads as the encoding the list names, not as its default nor as the page's own.
TEST_F(WebPageTest, TheEngineReadsEveryLabelOnTheListAsTheEncodingItNames) {
    loadAndWaitFor("/labels", "<p>labels</p>");
    QJsonArray labels;
    for (const QByteArray &label : asciiCompatibleLabels())
        labels.append(QString::fromLatin1(label));
    // Each label as a document's type names it, the page declaring another encoding.
    const QJsonObject read =
        runTask(page->call("return Object.fromEntries(await Promise.all(labels.map(label => "
                           "new Promise(done => { const request = new XMLHttpRequest(); "
                           "request.open('GET', 'data:text/html,<meta charset=ibm437><p>read'); "
                           "request.overrideMimeType('text/html; charset=' + label); "
                           "request.responseType = 'document'; request.onload = () => done("
                           "[label, request.response.characterSet]); request.send(); }))));",
                           {{"labels", labels}}))
            .toObject();
    for (const QJsonValue &label : labels) {
        const QByteArray name = label.toString().toLatin1();
        EXPECT_EQ(read.value(label.toString()).toString().toLower().toStdString(),
                  asciiCompatibleEncoding(name).toLower().toStdString())
            << name.constData();
    }
}

// The policy goes where the engine keeps the page in standards mode: after a doctype, also
// one that comments or an XML declaration come before.
TEST_F(WebPageTest, AStatedPolicyKeepsThePageInStandardsMode) {
    struct Case {
        const char *name;
        QByteArray before;
        QList<QPair<QByteArray, QByteArray>> headers;
    };
    const QList<QPair<QByteArray, QByteArray>> security = {
        {"Content-Security-Policy", "script-src 'none'"}};
    const Case cases[] = {
        {"nothing", "", security},
        {"a comment", "<!-- made by hand -->\n", security},
        {"an XML declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", security},
        {"comments of every form", "\xEF\xBB\xBF <!--> <!---> <!-- a -- b --!> <!bogus> ",
         security},
        {"a referrer policy alone", "<!-- made by hand -->", {{"Referrer-Policy", "no-referrer"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delegate.messages.clear();
        delegate.finished.clear();
        standIn.server.setPage(
            "/entry", ServiceStandIn::Page{200,
                                           c.before + "<!DOCTYPE html><script>window.webkit."
                                                      "messageHandlers.status.postMessage('ran');"
                                                      "</script><p>shown</p>",
                                           "text/html; charset=utf-8", c.headers});
        post("/entry");
        ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/entry")); }));
        const QJsonArray found =
            runTask(page->call("return [document.compatMode, document.querySelector('p')"
                               ".textContent, document.querySelectorAll('head meta').length];",
                               {}))
                .toArray();
        EXPECT_EQ(found.at(0).toString(), "CSS1Compat");
        EXPECT_EQ(found.at(1).toString(), "shown");
        EXPECT_EQ(found.at(2).toInt(), 1);
        const bool scriptsRefused = c.headers == security;
        EXPECT_EQ(delegate.messages.empty(), scriptsRefused);
    }
}

// A body past what can be shown is not read on: the load fails at once, not at its time-out.
TEST_F(WebPageTest, AnEndlessBodyFailsAsSoonAsItIsTooLarge) {
    for (const int status : {200, 403}) {
        SCOPED_TRACE(status);
        delegate.failures.clear();
        delegate.responses.clear();
        ServiceStandIn::Page endless{status, "<p>more</p>\n", "text/html", {}};
        endless.endless = true;
        standIn.server.setPage("/endless", endless);
        const qint64 before = standIn.server.endlessBytesSent();
        post("/endless");
        ASSERT_TRUE(eventually([&] { return !delegate.responses.empty(); }));
        EXPECT_EQ(delegate.responses.front().second, status);
        if (status == 200) {
            ASSERT_TRUE(eventually([&] { return !delegate.failures.empty(); }));
            EXPECT_EQ(delegate.failures.front().second, "The page is too large to show.");
        } else {
            EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
            EXPECT_TRUE(delegate.failures.empty());
        }
        // The server was made to stop as soon as the limit was passed, and nothing read
        // ahead of the check: what was sent is the limit, the sockets' buffers and the
        // server's own few pieces ahead.
        ASSERT_TRUE(eventually([&] { return standIn.server.endlessSenders() == 0; }, 60000));
        EXPECT_LT(standIn.server.endlessBytesSent() - before, 16 * 1024 * 1024);
    }
    EXPECT_TRUE(delegate.messages.empty());
}

// A refused response keeps none of its cookies: neither the pages nor the application's
// next request see them; an accepted one's are kept for both.
TEST_F(WebPageTest, ARefusedResponseKeepsNoCookies) {
    standIn.server.setPage(
        "/refused", ServiceStandIn::Page{
                        403, "<p>refused</p>", "text/html", {{"Set-Cookie", "refused=1; Path=/"}}});
    delegate.responseAllowed = false;
    post("/refused");
    ASSERT_TRUE(eventually([&] { return !delegate.responses.empty(); }));
    ASSERT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
    delegate.responseAllowed = true;
    standIn.server.setPage("/kept", ServiceStandIn::Page{200,
                                                         "<script>window.webkit.messageHandlers"
                                                         ".status.postMessage('kept');</script>",
                                                         "text/html",
                                                         {{"Set-Cookie", "kept=1; Path=/"}}});
    post("/kept");
    ASSERT_TRUE(eventually([&] { return !delegate.messages.empty(); }));
    loadAndWaitFor("/entry", "<p>entry</p>");
    EXPECT_EQ(runTask(page->evaluate("document.cookie")).toString(), "kept=1");
    EXPECT_EQ(standIn.server.requests().back().endpoint, "/entry");
    EXPECT_EQ(standIn.server.requests().back().headers.value("cookie"), "kept=1");
}

// Going back to a page the application fetched visits its own address again (the owner is
// asked about that, never about the data address it was handed over as) and is heard.
TEST_F(WebPageTest, GoingBackToAFetchedPageShowsItAgain) {
    delegate.navigationRule = [](const WebNavigation &n) { return n.url.scheme() == "https"; };
    loadAndWaitFor("/entry", "<p>entry</p>");
    standIn.page("/next", "<p>next</p>");
    runTask(page->call("location.href = '/next';", {}));
    ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/next")); }));
    delegate.messages.clear();
    delegate.finished.clear();
    runTask(page->call("history.back();", {}));
    ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/entry")); }));
    ASSERT_TRUE(eventually([&] {
        return !delegate.messages.empty() && delegate.messages.back().second.body == "ready";
    }));
    EXPECT_EQ(page->url(), standIn.url("/entry"));
    EXPECT_EQ(runTask(page->call("return document.querySelector('p').textContent;", {})).toString(),
              "entry");
    for (const WebNavigation &n : delegate.navigations)
        EXPECT_EQ(n.url.scheme(), "https") << n.url.toString().left(60).toStdString();
    EXPECT_TRUE(delegate.failures.empty());
}

// A fetched page that goes back at once, before the application has found its document,
// shows the older page as itself (its address asked about and counted as a navigation of
// its own): that page is never taken for the one handed over.
TEST_F(WebPageTest, GoingBackBeforeAFetchedPageIsFoundIsNotTakenForIt) {
    delegate.navigationRule = [](const WebNavigation &n) { return n.url.scheme() == "https"; };
    loadAndWaitFor("/first", "<p>first</p>");
    delegate.messages.clear();
    loadAndWaitFor("/second", "<p>second</p>");
    standIn.page("/third", "<script>history.back();</script><p>third</p>");
    delegate.finished.clear();
    page->load(WebRequest::get(standIn.url("/third")));
    ASSERT_TRUE(eventually([&] { return !delegate.finished.isEmpty(); }));
    QTest::qWait(1000);
    const QString shown =
        runTask(page->call("return document.querySelector('p').textContent;", {})).toString();
    EXPECT_EQ(shown.toStdString(), "second");
    // The visit of its own address was asked about, as any going back to a fetched page is.
    ASSERT_FALSE(delegate.navigations.empty());
    EXPECT_EQ(delegate.navigations.back().url, standIn.url("/second"));
    EXPECT_EQ(delegate.finished.back(), standIn.url("/" + shown));
    EXPECT_EQ(page->url(), standIn.url("/" + shown));
}

// The first page a page shows runs visible, its timers at full speed (by its own clock).
TEST(WebPageVisibility, TheFirstPageFetchedRunsVisible) {
    TrustedStandIn standIn;
    RecordingDelegate delegate;
    auto page = createWebEnginePage();
    page->setDelegate(&delegate);
    page->addMessageHandler("status");
    standIn.page("/entry", "<script>window.ticks = [];"
                           "const tick = setInterval(() => { ticks.push(performance.now());"
                           "  if (ticks.length === 10) { clearInterval(tick);"
                           "    window.webkit.messageHandlers.status.postMessage("
                           "      [document.visibilityState, ticks[9] - ticks[0]]); } }, 20);"
                           "</script>");
    page->load({standIn.url("/entry"), "POST", {}, "show_id=7"});
    ASSERT_TRUE(eventually([&] { return !delegate.messages.empty(); }, 30000));
    const QJsonArray seen = delegate.messages.front().second.body.toArray();
    EXPECT_EQ(seen.at(0).toString(), "visible");
    // Nine periods of 20 ms; a hidden page's timers run about once a second.
    EXPECT_LT(seen.at(1).toDouble(), 1500);
    page->setDelegate(nullptr);
}

TEST_F(WebPageTest, ARedirectThatTurnsThePostIntoAGetIsBlocked) {
    standIn.server.setPage("/entry",
                           ServiceStandIn::Page{302, {}, "text/html", {{"Location", "/entry"}}});
    WebRequest request{standIn.url("/entry"), "POST", {}, "show_id=7"};
    request.keepsMethod = true;
    page->load(request);
    ASSERT_TRUE(eventually([&] {
        return std::any_of(delegate.refused.begin(), delegate.refused.end(),
                           [](const WebNavigation &n) { return n.method == "GET"; });
    }));
    EXPECT_TRUE(delegate.failures.empty());
    // Refused before it was followed: the engine sends a redirect's request before its
    // request check can block it, and on a busy machine that GET reached the server. So the
    // owner is asked about the load alone, never about a redirect that then went out.
    EXPECT_EQ(std::count_if(delegate.navigations.begin(), delegate.navigations.end(),
                            [](const WebNavigation &n) { return !n.method; }),
              1);
    // The network stack may resend a POST on a fresh connection; only a GET is wrong here.
    const auto &requests = standIn.server.requests();
    EXPECT_GE(standIn.server.requestCount("/entry"), 1);
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const auto &r) {
        return r.endpoint == "/entry" && r.method != "POST";
    }));
}

TEST_F(WebPageTest, OnlyALoadThatKeepsItsMethodRefusesAGetToItsAddress) {
    standIn.page("/entry", "<p>entry</p>");
    for (const bool keeps : {true, false}) {
        delegate.navigations.clear();
        delegate.refused.clear();
        delegate.finished.clear();
        WebRequest request{standIn.url("/entry"), "POST", {}, "show_id=7"};
        request.keepsMethod = keeps;
        page->load(request);
        ASSERT_TRUE(eventually([&] { return delegate.finished.size() == 1; }));
        const auto gets = [&] {
            const auto &all = standIn.server.requests();
            return std::count_if(all.begin(), all.end(), [](const auto &r) {
                return r.endpoint == "/entry" && r.method == "GET";
            });
        };
        const auto getsBefore = gets();
        runTask(page->call("location.href = '/entry?again';", {}));
        if (keeps) {
            // Blocked, and told to the owner with its method so that it can say so.
            ASSERT_TRUE(eventually([&] {
                return std::any_of(delegate.refused.begin(), delegate.refused.end(),
                                   [](const WebNavigation &n) { return n.method == "GET"; });
            }));
            EXPECT_EQ(gets(), getsBefore);
        } else {
            ASSERT_TRUE(eventually([&] { return delegate.finished.size() == 2; }));
            EXPECT_EQ(gets(), getsBefore + 1);
        }
    }
}

TEST_F(WebPageTest, AsksBeforeMicrophoneCapture) {
    loadAndWaitFor("/entry", "<script>window.capture = () => navigator.mediaDevices"
                             ".getUserMedia({audio: true}).then(() => 'granted', e => e.name);"
                             "</script>");
    EXPECT_EQ(runTask(page->call("return await window.capture();", {})).toString(),
              "NotAllowedError");
    ASSERT_EQ(delegate.captures.size(), 1u);
    EXPECT_TRUE(delegate.captures.front().audio);
    EXPECT_FALSE(delegate.captures.front().video);
    EXPECT_EQ(delegate.captures.front().pageUrl, standIn.url("/entry"));
}

// Opens the new window into a page of the opener's profile with a recorder of its own.
struct WindowOpeningDelegate : RecordingDelegate {
    WebPage *opener = nullptr;
    WebPage *openWindow(const WebNavigation &) override {
        window = opener->createWindowPage();
        windowDelegate = std::make_unique<RecordingDelegate>();
        window->setDelegate(windowDelegate.get());
        return window.get();
    }
};

// A page that asks for any microphone captures the one the host chose, not the default.
TEST_F(WebPageTest, APageAskingForAnyMicrophoneCapturesTheChosenOne) {
    delegate.captureAllowed = true;
    const QByteArray capture =
        "<script>window.capture = (audio) => navigator.mediaDevices.getUserMedia({audio})"
        ".then((s) => { const t = s.getAudioTracks()[0]; const l = t.label; t.stop(); return l; },"
        " (e) => e.name);"
        "window.inputs = () => navigator.mediaDevices.enumerateDevices().then((all) => all"
        ".filter((d) => d.kind === 'audioinput' && d.deviceId !== 'default')"
        ".map((d) => d.label));</script>";
    loadAndWaitFor("/entry", capture);
    const QString byDefault =
        runTask(page->call("return await window.capture(true);", {})).toString();
    const QJsonArray inputs = runTask(page->call("return await window.inputs();", {})).toArray();
    QString chosen;
    for (const QJsonValue &input : inputs)
        if (input.toString() != byDefault)
            chosen = input.toString();
    if (chosen.isEmpty())
        GTEST_SKIP() << "the browser offers one microphone only";

    const std::optional<QString> script = PageScripts::chosenMicrophone(chosen);
    ASSERT_TRUE(script);
    page->addDocumentStartScript("ChosenMicrophone", *script);
    delegate.messages.clear();
    loadAndWaitFor("/entry", capture);
    EXPECT_EQ(runTask(page->call("return await window.capture(true);", {})).toString(), chosen);
    EXPECT_EQ(runTask(page->call("return await window.capture({echoCancellation: false});", {}))
                  .toString(),
              chosen);
}

TEST(PageScriptsTest, TheChosenMicrophoneGoesInAsTextNeverAsCode) {
    EXPECT_FALSE(PageScripts::chosenMicrophone(QString()));
    const std::optional<QString> script =
        PageScripts::chosenMicrophone("Mic\"];alert(1);//</script>");
    ASSERT_TRUE(script);
    EXPECT_TRUE(
        script->startsWith(R"(var hostVRNChosenMicrophone = ["Mic\"];alert(1);//</script>"][0];)"))
        << script->left(80).toStdString();
}

// The program tap reads a track's chunks with the timestamps of the clock that made them,
// which come late at times, never early. Where their earliest steps up and stays up, the
// samples were held back: the stamps carry the step, the index runs on. A track the page
// makes loses nothing however long it was held back (its renders come late, part of them
// at once, as the engine's do when the page's process is stopped). Only a capture device's
// step of more than 300 ms is a stall: the samples are counted as lost, in the blocks'
// indices, so the application leaves a gap exactly as long. A clock's drift, a cadence of
// late timestamps or a burst of them moves no index.
TEST_F(WebPageTest, TheAudioTapStampsATimestampStepAndCountsOnlyACaptureStallAsLost) {
    const std::optional<QString> tap = PageScripts::text("PageAudioTap");
    ASSERT_TRUE(tap);
    page->addUserScript("tap", *tap);
    ASSERT_NO_FATAL_FAILURE(loadAndWaitFor("/tap", "<p>tap</p>"));
    if (!runTask(page->evaluate("typeof MediaStreamTrackGenerator === 'function'")).toBool())
        GTEST_SKIP() << "this browser cannot make a track of its own chunks";
    // 12 s of 10 ms chunks, written as a source would make them (the track is read as fast
    // as it comes); timestamps in microseconds.
    const QString body = R"(
        const generator = new MediaStreamTrackGenerator({ kind: 'audio' });
        // As the engine reports a capture device's track: with the device's group.
        if (captured) {
            const settings = generator.getSettings();
            generator.getSettings = () => ({ ...settings, groupId: 'test-device' });
        }
        const writer = generator.writable.getWriter();
        const stream = new MediaStream([generator]);
        const frames = [];
        const stop = window.__hostvrnAudioTap(() => new AudioContext({ sampleRate: 48000 }),
            stream, (pcm, time, frame) => frames.push([frame, atob(pcm).length / 4, time]));
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const chunks = 1200;
        let t = 1e6;
        for (let n = 0; n < chunks; ++n) {
            if (n === stallAt) t += stallMs * 1000;
            const late = (n % 16) * 330 + (n >= burstAt && n < burstAt + 20 ? 30000 : 0);
            await writer.write(new AudioData({ format: 'f32-planar', sampleRate: 48000,
                numberOfFrames: 480, numberOfChannels: 1, timestamp: Math.round(t + late),
                data: new Float32Array(480).fill(0.25) }));
            // A render held back comes in part at once, stamped as it arrives.
            if (n < stallAt || n >= stallAt + burst) t += 10000 * (1 + drift);
            // No further ahead of the reader than its queue holds.
            while (n * 480 / 4096 - frames.length > 40) await sleep(2);
        }
        const blocks = Math.floor(chunks * 480 / 4096);
        for (let i = 0; i < 5000 && frames.length < blocks; ++i) await sleep(2);
        stop();
        return { lost: (window.__hostvrnAudioTapLost || {})[stream.id] || 0, frames,
                 kind: window.__hostvrnAudioTapKind };
    )";
    struct Case {
        const char *name;
        double drift;       // of the source's clock: its chunks' times run that much longer
        int stallAt;        // the chunk before which the timestamps went ahead (-1: none)
        double stallMs;     // by so much
        int burst;          // of the chunks from there on, so many more stamped at once
        bool captured;      // the track is a capture device's
        int burstAt;        // 20 chunks from here come 30 ms late (-1: none)
        double lostSamples; // as counted: only a capture's stall of more than 300 ms loses any
        double within;
        double steppedMs; // what the stamps carry beyond the samples and the clock's drift
        // What they move by at once (none: steppedMs): a long step of a page's own track,
        // less what of the burst came in the same block.
        std::optional<double> jumpMs = std::nullopt;
    };
    const Case cases[] = {
        {"steady, with a cadence of late timestamps", 0, -1, 0, 0, false, -1, 0, 0, 0},
        {"timestamps 25 ms ahead six seconds in", 0, 600, 25, 0, false, -1, 0, 0, 25},
        {"a render made late", 0, 500, 10.667, 0, false, -1, 0, 0, 10.667},
        {"a card's clock 0.1 % slow", 0.001, -1, 0, 0, false, -1, 0, 0, 0},
        {"a card's clock 0.1 % fast, timestamps 40 ms ahead", -0.001, 700, 40, 0, false, -1, 0, 0,
         40},
        {"a burst of late timestamps", 0, -1, 0, 0, false, 600, 0, 0, 0},
        {"timestamps 250 ms ahead", 0, 600, 250, 0, false, -1, 0, 0, 250},
        // The page's process stopped: the timestamps step as long, and of what was held back
        // 220 ms come at once (for 2 s, 970 ms), the rest never made.
        {"a render held back 400 ms, its samples whole", 0, 600, 400, 22, false, -1, 0, 0, 180,
         350},
        {"a render held back two seconds", 0, 600, 2000, 97, false, -1, 0, 0, 1030, 1950},
        {"timestamps 600 ms ahead", 0, 600, 600, 0, false, -1, 0, 0, 600},
        {"a capture's clock read 250 ms late", 0, 600, 250, 0, true, -1, 0, 0, 250},
        {"a capture's stall of 600 ms", 0, 800, 600, 0, true, -1, 28800, 264, 0},
        {"a capture's stall of two seconds", 0, 800, 2000, 0, true, -1, 96000, 264, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject result = runTask(page->call(body, {{"drift", c.drift},
                                                             {"stallAt", c.stallAt},
                                                             {"stallMs", c.stallMs},
                                                             {"burst", c.burst},
                                                             {"captured", c.captured},
                                                             {"burstAt", c.burstAt}}))
                                       .toObject();
        EXPECT_EQ(result["kind"].toString(), "track");
        EXPECT_NEAR(result["lost"].toDouble(), c.lostSamples, c.within);
        const QJsonArray blocks = result["frames"].toArray();
        ASSERT_GE(blocks.size(), 100);
        const auto at = [&](qsizetype i, int member) {
            return blocks[i].toArray()[member].toDouble();
        };
        // Every block follows on from the one before but where samples were lost.
        double skipped = 0;
        // A step of the timestamps moves the stamps at once, between two blocks; drift and
        // late timestamps move them by far less.
        double largestJump = 0;
        for (qsizetype i = 1; i < blocks.size(); ++i) {
            const double step = at(i, 0) - at(i - 1, 0);
            EXPECT_GE(step, at(i - 1, 1)) << "block " << i;
            skipped += step - at(i - 1, 1);
            largestJump = std::max(largestJump, at(i, 2) - at(i - 1, 2) - step / 48000);
        }
        EXPECT_EQ(skipped, result["lost"].toDouble());
        // (A long step of a page's own track comes into the stamps with its timestamps' cadence.)
        EXPECT_NEAR(largestJump * 1000, c.jumpMs.value_or(c.steppedMs),
                    c.steppedMs > 0 && !c.jumpMs ? 1.5 : 3);
        // From three seconds in (the drift is measured from two) to the end, the stamps run
        // with the source's clock (followed over seconds: a drifting clock's stamps lag by a
        // few milliseconds) and carry the step whole.
        qsizetype from = 0;
        while (at(from, 0) < 3 * 48000)
            ++from;
        const qsizetype last = blocks.size() - 1;
        const double carried =
            at(last, 2) - at(from, 2) - (at(last, 0) - at(from, 0)) / 48000 * (1 + c.drift);
        EXPECT_NEAR(carried * 1000, c.steppedMs, 4 + 5000 * std::fabs(c.drift));
    }
}

TEST_F(WebPageTest, StartScriptsReachEveryFrameAndSubframesReportTheirOwnPath) {
    page->addMessageHandler("ended");
    page->addDocumentStartScript(
        "early", "window.__early = true; addEventListener('load', () => "
                 "window.webkit.messageHandlers.ended.postMessage(location.search === '?x'));");
    standIn.page("/frame/end", "<p>frame</p>");
    loadAndWaitFor("/entry", "<iframe src='/frame/end?x'></iframe>");
    ASSERT_TRUE(eventually([&] {
        return std::count_if(delegate.messages.begin(), delegate.messages.end(),
                             [](const auto &m) { return m.first == "ended"; }) == 2;
    }));
    for (const auto &[handler, message] : delegate.messages) {
        if (handler != "ended")
            continue;
        if (message.mainFrame) {
            EXPECT_EQ(message.frameUrl, standIn.url("/entry"));
        } else {
            EXPECT_EQ(message.body, QJsonValue(true));
            EXPECT_EQ(message.frameUrl, standIn.url("/frame/end"));
        }
    }
    EXPECT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/entry")); }));
}

TEST(WebPageWindows, ANewWindowOpensInThePageTheOwnerHandsOverWithTheOpenersScripts) {
    TrustedStandIn standIn;
    WindowOpeningDelegate delegate;
    auto page = createWebEnginePage();
    delegate.opener = page.get();
    page->setDelegate(&delegate);
    page->addMessageHandler("status");
    page->addUserScript("mark", "window.__marked = 'yes';");
    standIn.page("/popup", "<script>addEventListener('load', () => "
                           "window.webkit.messageHandlers.status.postMessage(window.__marked));"
                           "</script>");
    standIn.page("/entry", "<a id='go' href='/popup' target='_blank'>go</a>");
    page->load(WebRequest::get(standIn.url("/entry")));
    ASSERT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/entry")); }));
    runTask(page->evaluate("window.name = 'console'; window.open('/popup', '_blank'), true"));
    ASSERT_TRUE(eventually(
        [&] { return delegate.windowDelegate && !delegate.windowDelegate->messages.empty(); }));
    EXPECT_EQ(delegate.windowDelegate->messages.front().second.body, QJsonValue("yes"));
    const WebNavigation &asked = delegate.navigations.back();
    EXPECT_TRUE(asked.newWindow);
    EXPECT_EQ(asked.url, standIn.url("/popup"));
    delegate.window->setDelegate(nullptr);
    page->setDelegate(nullptr);
    delegate.window.reset();
}

// Another document of the origin posts only as itself, under its own address: a window the
// page opened reaches neither its opener's handlers nor its relay, a frame's path is its own
// whatever it names, and a document whose verdict is still open opens no window at all.
TEST(WebPageWindows, OtherWindowsAndFramesPostOnlyAsThemselves) {
    TrustedStandIn standIn;
    WindowOpeningDelegate delegate;
    auto page = createWebEnginePage();
    delegate.opener = page.get();
    page->setDelegate(&delegate);
    page->addMessageHandler("status");
    standIn.page("/popup", "<p>popup</p>");
    standIn.page("/frame", "<script>top.postMessage({__hostvrnRelay: true, name: 'status', "
                           "body: 'frame', path: '/claimed'}, '*');</script>");
    standIn.page("/entry", "<iframe src='/frame'></iframe>");
    page->load(WebRequest::get(standIn.url("/entry")));
    ASSERT_TRUE(eventually([&] { return !delegate.messages.empty(); }));
    EXPECT_EQ(delegate.messages.front().second.frameUrl, standIn.url("/frame"));

    runTask(page->evaluate("window.name = 'console'; window.open('/popup', '_blank'), true"));
    ASSERT_TRUE(eventually(
        [&] { return delegate.windowDelegate && delegate.windowDelegate->finished.size() == 1; }));
    const char *forgeries[] = {
        "opener.webkit.messageHandlers.status.postMessage('forged')",
        "opener.postMessage({__hostvrnRelay: true, name: 'status', body: 'forged', path: "
        "'/entry'}, '*')",
        "window.open('', 'console').webkit.messageHandlers.status.postMessage('forged')",
    };
    for (const char *forgery : forgeries) {
        SCOPED_TRACE(forgery);
        delegate.messages.clear();
        delegate.windowDelegate->messages.clear();
        runTask(delegate.window->call(QStringLiteral("try { %1; } catch (e) {}"
                                                     "window.webkit.messageHandlers.status"
                                                     ".postMessage('own');")
                                          .arg(forgery),
                                      {}));
        ASSERT_TRUE(eventually([&] { return !delegate.windowDelegate->messages.empty(); }));
        // The opener's own post after it comes after any forgery through its channel.
        runTask(page->evaluate("window.webkit.messageHandlers.status.postMessage('mark'), true"));
        ASSERT_TRUE(eventually([&] { return !delegate.messages.empty(); }));
        EXPECT_EQ(delegate.messages.front().second.body, QJsonValue("mark"));
        EXPECT_EQ(delegate.messages.size(), 1u);
    }

    // The page goes to a refused page that would open a window while its image hangs: it
    // never runs.
    standIn.server.holdReplies("image", true);
    standIn.page("/refused",
                 "<script>window.open('/popup', '_blank');</script><img src='/app-controls/image'>",
                 403);
    delegate.navigations.clear();
    runTask(page->evaluate("location.href = '/refused', true"));
    EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
    engineCaughtUp(*page, standIn);
    EXPECT_EQ(standIn.server.requestCount("image"), 0);
    EXPECT_TRUE(std::none_of(delegate.navigations.begin(), delegate.navigations.end(),
                             [](const WebNavigation &n) { return n.newWindow; }));
    delegate.window->setDelegate(nullptr);
    page->setDelegate(nullptr);
    delegate.window.reset();
}

TEST(WebPageCertificates, AnUntrustedCertificateIsRefused) {
    ServiceStandIn server;
    server.setPage("/entry", ServiceStandIn::Page{200, "<p>x</p>", "text/html", {}});
    RecordingDelegate delegate;
    auto page = createWebEnginePage();
    page->setDelegate(&delegate);
    page->load(WebRequest::get(QUrl(server.baseAddress() + "/entry")));
    ASSERT_TRUE(eventually([&] { return !delegate.failures.empty(); }));
    EXPECT_EQ(server.requestCount("/entry"), 0);
    page->setDelegate(nullptr);
}

// Every way a document's script can make the application do something, by a document the
// page was forwarded to and only judges once its load has ended: from a refused one nothing
// arrives, from the same document accepted all of it does (what it asked while its verdict
// was open arrives once it is accepted).
TEST_F(WebPageTest, WhatARefusedDocumentAsksByAnyRouteGoesNowhere) {
    struct Route {
        const char *name;
        QByteArray script;
        std::function<bool(const RecordingDelegate &)> arrived;
    };
    const Route routes[] = {
        {"alert", "alert('Call the studio');",
         [](const RecordingDelegate &d) { return d.alerts == QStringList{"Call the studio"}; }},
        {"close", "window.close();", [](const RecordingDelegate &d) { return d.closes == 1; }},
        {"window", "window.open('/popup');",
         [](const RecordingDelegate &d) { return d.windows.size() == 1; }},
        {"refused navigation", "location.href = '/refused';",
         [](const RecordingDelegate &d) { return d.refused.size() == 1; }},
        {"a frame's alert", "document.write(\"<iframe src='/frame-alert'></iframe>\");",
         [](const RecordingDelegate &d) { return d.alerts == QStringList{"1"}; }},
        {"a frame's refused navigation", "document.write(\"<iframe src='/refused'></iframe>\");",
         [](const RecordingDelegate &d) { return d.refused.size() == 1; }},
    };
    delegate.navigationRule = [](const WebNavigation &n) { return n.url.path() != "/refused"; };
    standIn.page("/frame-alert", "<script>alert(1);</script>");
    for (const Route &route : routes) {
        for (const int status : {403, 200}) {
            SCOPED_TRACE(std::string(route.name) + " " + std::to_string(status));
            // A page of its own, with one history entry: its window may close itself.
            page->setDelegate(nullptr);
            page = createWebEnginePage();
            page->setDelegate(&delegate);
            delegate.alerts.clear();
            delegate.closes = 0;
            delegate.windows.clear();
            delegate.refused.clear();
            delegate.responses.clear();
            // A page whose load ends only later: the verdict on it does not wait for that.
            standIn.server.holdReplies("slow", true);
            standIn.page("/asks",
                         "<script>" + route.script + "</script><img src='/app-controls/slow'>",
                         status);
            post("/asks");
            const auto judged = [&] {
                return std::any_of(delegate.responses.begin(), delegate.responses.end(),
                                   [](const auto &r) { return r.first.path() == "/asks"; });
            };
            // A page that closes its window may end its own load before its image is asked
            // for, and with it get its verdict.
            ASSERT_TRUE(eventually([&] { return standIn.server.heldCount() == 1 || judged(); }));
            QTest::qWait(200);
            if (!judged()) {
                EXPECT_FALSE(route.arrived(delegate)) << "before its verdict";
            }
            if (standIn.server.heldCount() > 0)
                standIn.server.releaseHeld(0);
            standIn.server.holdReplies("slow", false);
            ASSERT_TRUE(eventually([&] {
                return !delegate.responses.empty() && delegate.responses.back().second == status;
            }));
            if (status == 200) {
                EXPECT_TRUE(eventually([&] { return route.arrived(delegate); }));
            } else {
                ASSERT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
                QTest::qWait(200);
                EXPECT_TRUE(delegate.alerts.isEmpty());
                EXPECT_EQ(delegate.closes, 0);
                EXPECT_TRUE(delegate.windows.empty());
                EXPECT_TRUE(delegate.refused.empty());
            }
        }
    }
}

// A page the host has clicked may ask before it is left: it is always left, so no page keeps
// itself shown over the application's own next load (or the blank page of a refused one).
TEST_F(WebPageTest, APageThatAsksBeforeItIsLeftIsLeft) {
    loadAndWaitFor("/stay", "<script>addEventListener('beforeunload', (e) => {"
                            " e.preventDefault(); e.returnValue = 'stay'; });</script>"
                            "<div style='width:400px;height:300px'>stay</div>");
    std::unique_ptr<QWidget> view(page->createView(nullptr));
    view->resize(400, 300);
    view->show();
    QWidget *target = view->focusProxy() ? view->focusProxy() : view.get();
    // The engine asks only for a page the user has used.
    ASSERT_TRUE(eventually([&] {
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(50, 50));
        QTest::qWait(100);
        return runTask(page->evaluate("navigator.userActivation.hasBeenActive")).toBool();
    }));
    standIn.page("/next", "<p>next</p>");
    delegate.finished.clear();
    page->load(WebRequest::get(standIn.url("/next")));
    EXPECT_TRUE(eventually([&] { return delegate.finished.contains(standIn.url("/next")); }));
    EXPECT_EQ(runTask(page->evaluate("document.body.textContent")).toString(), "next");
}
