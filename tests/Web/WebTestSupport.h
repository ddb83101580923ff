#pragma once

#include "Platform/Web/WebPage.h"
#include "ServiceStandIn.h"

#include <QTest>
#include <functional>

// Waits for a page-side effect; page loads and script round trips take tens of milliseconds.
inline bool eventually(const std::function<bool()> &condition, int timeoutMs = 15000) {
    return QTest::qWaitFor(condition, timeoutMs);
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
