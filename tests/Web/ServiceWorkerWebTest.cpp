/*
 * Checks that a page cannot register a service worker that would answer the profile's later
 * navigations. Recorder keeps each response status, finished load and script message of one page.
 * The test loads an entry page, tries to register /worker.js from it, and then goes to a page the
 * server refuses with 403. If it ran, the worker would answer every navigation with a 200 page
 * that posts "worker". The test expects the script never to be fetched, no message from any page,
 * and the refused page replaced by about:blank.
 */
#include "RunTask.h"
#include "WebTestSupport.h"

#include <gtest/gtest.h>

namespace {

struct Recorder : WebPageDelegate {
    std::vector<std::pair<QUrl, int>> responses;
    QList<QUrl> finished;
    QList<QJsonValue> messages;
    bool allowNavigation(const WebNavigation &) const override { return true; }
    bool allowResponse(const QUrl &url, int status) override {
        responses.emplace_back(url, status);
        // Every response is recorded first, refused or not; only 2xx statuses are allowed, so the
        // 403 of /refused is refused.
        return status >= 200 && status <= 299;
    }
    void loadFinished(const QUrl &url) override { finished.append(url); }
    void scriptMessage(const QString &, const WebScriptMessage &message) override {
        messages.append(message.body);
    }
};

} // namespace

// This program's engine takes the stand-in's certificate as valid, as it takes a real
// service's, so that a page could register a worker: a worker that answered navigations with
// 200 would make every refused page of the profile heard.
TEST(ServiceWorkerWebTest, APageCannotPutAWorkerInTheServicesPlace) {
    TrustedStandIn standIn;
    Recorder delegate;
    auto page = createWebEnginePage();
    page->setDelegate(&delegate);
    page->addMessageHandler("status");
    standIn.server.setPage(
        "/worker.js",
        ServiceStandIn::Page{
            200,
            "self.addEventListener('install', () => self.skipWaiting());"
            "self.addEventListener('activate', (e) => e.waitUntil(clients.claim()));"
            "self.addEventListener('fetch', (e) => { if (e.request.mode === 'navigate')"
            "  e.respondWith(new Response('<script>window.webkit.messageHandlers.status"
            ".postMessage(\"worker\")</script>', {status: 200, headers: {'Content-Type': "
            "'text/html'}})); });",
            "text/javascript",
            {}});
    standIn.page("/entry", "<p>entry</p>");
    standIn.page("/refused",
                 "<script>window.webkit.messageHandlers.status.postMessage('refused')</script>",
                 403);
    page->load(WebRequest::get(standIn.url("/entry")));
    ASSERT_TRUE(eventually([&] { return delegate.finished.size() == 1; }));
    // A page the engine loads itself may register workers (the one handed over may not).
    runTask(page->call("location.href = '/entry?own';", {}));
    ASSERT_TRUE(eventually([&] { return delegate.finished.size() == 2; }));
    const QString registration =
        runTask(page->call("try { await navigator.serviceWorker.register('/worker.js');"
                           "  await navigator.serviceWorker.ready; return 'registered'; }"
                           "catch (e) { return e.name; }",
                           {}))
            .toString();
    EXPECT_NE(registration.toStdString(), "registered");
    // A count of zero shows the script was never fetched at all, not only that the registration
    // failed after fetching it.
    EXPECT_EQ(standIn.server.requestCount("/worker.js"), 0);

    // Cleared so that front() below is the answer to /refused, not an earlier answer to /entry.
    delegate.responses.clear();
    runTask(page->call("location.href = '/refused';", {}));
    ASSERT_TRUE(eventually([&] { return !delegate.responses.empty(); }));
    EXPECT_EQ(delegate.responses.front().second, 403);
    EXPECT_TRUE(eventually([&] { return page->url() == QUrl("about:blank"); }));
    // Gives a late script message from the refused page time to arrive before the check that none
    // came.
    QTest::qWait(200);
    EXPECT_TRUE(delegate.messages.empty());
    // Detaches the recorder so no delegate call reaches it after the test.
    page->setDelegate(nullptr);
}
