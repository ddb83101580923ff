// In stand-in mode the pages' engine takes the stand-in's certificate at the stand-in's own
// servers only: the same certificate at another port of this computer is refused, for a
// page's own requests and for a navigation, as it is for the application's requests.
#include "Platform/Web/WebPage.h"
#include "RunTask.h"
#include "ServiceStandIn.h"
#include "StandInService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QTest>
#include <gtest/gtest.h>

namespace {

struct Recording : WebPageDelegate {
    QList<QUrl> finished;
    int failures = 0;
    bool allowNavigation(const WebNavigation &) const override { return true; }
    bool allowResponse(const QUrl &, int status) override { return status >= 200 && status < 300; }
    void loadFinished(const QUrl &url) override { finished.append(url); }
    void loadFailed(int, const QString &) override { ++failures; }
};

TEST(StandInWebTest, PagesTrustTheStandInsCertificateAtItsOwnServersOnly) {
    ASSERT_TRUE(ServiceStandIn::certificateError().isEmpty());
    ServiceStandIn standIn;
    ServiceStandIn elsewhere; // the same certificate at another port
    for (ServiceStandIn *server : {&standIn, &elsewhere}) {
        server->setPage("/entry", ServiceStandIn::Page{200, "<p>page</p>", "text/html", {}});
        server->setPage("/data", ServiceStandIn::Page{200, "data", "text/plain", {}});
    }
    const QString own = standIn.baseAddress();
    // Before the engine starts, as the application does.
    StandInService{own, own, own, 1,
                   QSslCertificate(ServiceStandIn::certificateDer(), QSsl::Der).toPem()}
        .apply();

    Recording delegate;
    auto page = createWebEnginePage();
    page->setDelegate(&delegate);
    page->load(WebRequest::get(QUrl(own + "/entry")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.finished.isEmpty(); }, 30'000));

    const QJsonValue fetched = runTask(page->call(
        "const get = async (u) => { try { await fetch(u, {mode: 'no-cors'}); return 'loaded'; }"
        " catch (e) { return 'refused'; } };"
        "return [await get(own + '/data'), await get(other + '/data')];",
        {{"own", own}, {"other", elsewhere.baseAddress()}}));
    EXPECT_EQ(fetched, QJsonValue(QJsonArray{"loaded", "refused"}));
    EXPECT_EQ(standIn.requestCount("/data"), 1);
    EXPECT_EQ(elsewhere.requestCount("/data"), 0);

    // The page going there itself ends in a failed load, and the server hears nothing.
    runTask(page->evaluate(
        "location.href = " +
        QString::fromLatin1(QJsonDocument(QJsonArray{elsewhere.baseAddress() + "/entry"})
                                .toJson(QJsonDocument::Compact)) +
        "[0]"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.failures > 0; }, 30'000));
    EXPECT_EQ(elsewhere.requestCount("/entry"), 0);
    EXPECT_EQ(delegate.finished.size(), 1);
    page->setDelegate(nullptr);
}

} // namespace
