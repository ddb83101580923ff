#pragma once

#include "Platform/Web/WebPage.h"
#include "ServiceStandIn.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QTimer>
#include <functional>

// Waits for a page-side effect; page loads and script round trips take tens of milliseconds.
// The engine's browser side runs on this thread: the wait sleeps only until the next event
// (QTest::qWaitFor sleeps 10 ms between rounds, and a page load is many rounds).
inline bool eventually(const std::function<bool()> &condition, int timeoutMs = 15000) {
    QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
    QTimer tick; // wakes the loop to look again and at the time
    tick.start(10);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// A stand-in whose certificate the page layer trusts for the test's lifetime.
struct TrustedStandIn {
    TrustedStandIn() { trustWebCertificateForTesting(ServiceStandIn::certificateDer()); }
    ~TrustedStandIn() { trustWebCertificateForTesting({}); }
    ServiceStandIn server;

    QUrl url(const QString &path) const { return QUrl(server.baseAddress() + path); }
    void page(const QString &path, const QByteArray &html, int status = 200) {
        server.setPage(path, ServiceStandIn::Page{status, html, "text/html; charset=utf-8", {}});
    }
};
