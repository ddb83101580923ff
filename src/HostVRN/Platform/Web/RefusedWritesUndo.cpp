#include "Platform/Web/RefusedWritesUndo.h"

#include "Platform/Web/ProfileNetwork.h"

QString originOf(const QUrl &url) {
    const int port = url.port(-1);
    const bool usual = port == -1 || (url.scheme() == QLatin1String("https") && port == 443) ||
                       (url.scheme() == QLatin1String("http") && port == 80);
    return url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded) +
           (usual ? QString() : QStringLiteral(":%1").arg(port));
}

void RefusedWritesUndo::navigationLetThrough() {
    if (!m_cookiesBefore)
        m_cookiesBefore = m_network.cookies();
}

void RefusedWritesUndo::pageGoesOn() {
    if (std::exchange(m_restoreCookies, false) && m_cookiesBefore)
        m_network.restore(*m_cookiesBefore, m_refusedScheme, true);
}

void RefusedWritesUndo::documentAccepted() {
    if (!m_restoreCookies)
        m_cookiesBefore.reset();
}

void RefusedWritesUndo::documentRefused(const QUrl &url) {
    if (!m_cookiesBefore)
        return;
    m_network.restore(*m_cookiesBefore, url.scheme(), false);
    m_restoreCookies = true;
    m_refusedScheme = url.scheme();
}

bool RefusedWritesUndo::storageFound(const QJsonObject &before, const QUrl &refused) {
    if (before.value(QStringLiteral("origin")).toString() != originOf(refused))
        return false;
    m_storageBefore = before;
    return true;
}

bool RefusedWritesUndo::storageWrittenBackBy(const QUrl &address) {
    if (m_storageBefore.isEmpty() ||
        originOf(address) != m_storageBefore.value(QStringLiteral("origin")).toString())
        return false;
    m_storageBefore = {};
    return true;
}
