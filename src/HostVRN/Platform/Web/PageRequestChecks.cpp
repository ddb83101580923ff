/*
 * Holds two request interceptors. MethodCheck keeps one address and method under a mutex, shared
 * between require() and the engine's request thread, and ProfileRequestCheck blocks service
 * workers and what StandInTrust::refusesForPages names.
 */
#include "Platform/Web/PageRequestChecks.h"

#include "Services/StandInTrust.h"

#include <QMutexLocker>

namespace {

bool sameAddress(const QUrl &a, const QUrl &b) {
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(-1) == b.port(-1) && a.path() == b.path();
}

} // namespace

void MethodCheck::require(const QUrl &url, const QByteArray &method) {
    QMutexLocker lock(&m_mutex);
    m_url = url;
    m_method = method;
}

bool MethodCheck::refusesRedirectTo(const QUrl &url) {
    QMutexLocker lock(&m_mutex);
    // Unlike refuses(), the method asked does not matter: any redirect onto the address is refused
    // while the kept method is not GET.
    return !m_method.isEmpty() && m_method != "GET" && sameAddress(url, m_url);
}

bool MethodCheck::refuses(const QUrl &url, const QByteArray &method) {
    QMutexLocker lock(&m_mutex);
    return !m_method.isEmpty() && sameAddress(url, m_url) && method != m_method;
}

std::optional<QByteArray> MethodCheck::takeBlocked() {
    QMutexLocker lock(&m_mutex);
    return std::exchange(m_blocked, std::nullopt);
}

void MethodCheck::interceptRequest(QWebEngineUrlRequestInfo &info) {
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        return;
    QMutexLocker lock(&m_mutex);
    if (m_method.isEmpty() || !sameAddress(info.requestUrl(), m_url) ||
        info.requestMethod() == m_method)
        return;
    // Kept for takeBlocked() before blocking.
    m_blocked = info.requestMethod();
    info.block(true);
}

void ProfileRequestCheck::interceptRequest(QWebEngineUrlRequestInfo &info) {
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeServiceWorker ||
        StandInTrust::refusesForPages(info.requestUrl()))
        info.block(true);
}
