#include "Platform/Web/ProfileNetwork.h"

#include <QMutex>
#include <QNetworkReply>
#include <QSet>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

// Addresses are kept without their fragment, which no request names.
struct ProfileNetwork::RefusedDocuments {
    QMutex mutex;
    QSet<QString> addresses;
    static QString key(const QUrl &url) {
        return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
    }
};

ProfileNetwork::ProfileNetwork(QWebEngineProfile &profile)
    : QObject(&profile), m_store(profile.cookieStore()), m_jar(new CookieMirror),
      m_refused(std::make_shared<RefusedDocuments>()) {
    // Called on the engine's threads.
    m_store->setCookieFilter([refused = m_refused](const QWebEngineCookieStore::FilterRequest &r) {
        QMutexLocker lock(&refused->mutex);
        return refused->addresses.isEmpty() ||
               !refused->addresses.contains(RefusedDocuments::key(r.firstPartyUrl));
    });
    m_manager.setCookieJar(m_jar);
    QObject::connect(m_store, &QWebEngineCookieStore::cookieAdded, this,
                     [this](const QNetworkCookie &cookie) { m_jar->insertCookie(cookie); });
    QObject::connect(m_store, &QWebEngineCookieStore::cookieRemoved, this,
                     [this](const QNetworkCookie &cookie) { m_jar->deleteCookie(cookie); });
    m_store->loadAllCookies();
}

ProfileNetwork &ProfileNetwork::of(QWebEngineProfile &profile) {
    // Found by name: the class has no meta-object of its own to be cast by.
    if (auto *network = profile.findChild<QObject *>(name(), Qt::FindDirectChildrenOnly))
        return *static_cast<ProfileNetwork *>(network);
    auto *network = new ProfileNetwork(profile);
    network->setObjectName(name());
    return *network;
}

namespace {

// Whether a response asks for its site's cookies to go (Clear-Site-Data), which the engine
// heeds only from a secure address.
bool clearsCookies(const QNetworkReply &reply) {
    const QUrl url = reply.url();
    if (url.scheme() != QLatin1String("https"))
        return false;
    for (const QByteArray &type : reply.rawHeader("Clear-Site-Data").split(','))
        if (type.trimmed() == "\"cookies\"" || type.trimmed() == "\"*\"")
            return true;
    return false;
}

// A cookie of the host or of a domain above or below it.
bool ofSite(const QNetworkCookie &cookie, const QString &host) {
    QString domain = cookie.domain().toLower();
    if (domain.startsWith(u'.'))
        domain.remove(0, 1);
    return domain == host || host.endsWith(u'.' + domain) || domain.endsWith(u'.' + host);
}

} // namespace

void ProfileNetwork::share(const QNetworkReply &reply) {
    // The engine clears them before it keeps those the response sets.
    if (clearsCookies(reply)) {
        const QString host = reply.url().host().toLower();
        for (const QNetworkCookie &cookie : m_jar->allCookies()) {
            if (!ofSite(cookie, host))
                continue;
            m_jar->deleteCookie(cookie);
            m_store->deleteCookie(cookie, reply.url());
        }
    }
    const auto cookies =
        reply.header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
    m_jar->setCookiesFromUrl(cookies, reply.url());
    for (const QNetworkCookie &cookie : cookies)
        m_store->setCookie(cookie, reply.url());
}

void ProfileNetwork::restore(const QList<QNetworkCookie> &before, const QString &scheme,
                             bool full) {
    const auto site = [&](const QNetworkCookie &cookie) {
        QString host = cookie.domain();
        if (host.startsWith(u'.'))
            host.remove(0, 1);
        QUrl url;
        url.setScheme(scheme);
        url.setHost(host);
        url.setPath(cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path());
        return url;
    };
    const QList<QNetworkCookie> now = full ? QList<QNetworkCookie>() : m_jar->allCookies();
    if (full) {
        m_store->deleteAllCookies();
        m_jar->setAllCookies({});
    }
    for (const QNetworkCookie &cookie : now) {
        if (before.contains(cookie))
            continue;
        m_jar->deleteCookie(cookie);
        m_store->deleteCookie(cookie, site(cookie));
    }
    for (const QNetworkCookie &cookie : before) {
        if (now.contains(cookie))
            continue;
        m_jar->insertCookie(cookie);
        // The store names a host-only cookie's host without a dot; handed back with that
        // domain it would widen to subdomains, and a "__Host-" cookie would be refused.
        QNetworkCookie restored = cookie;
        if (!restored.domain().startsWith(u'.'))
            restored.setDomain(QString());
        m_store->setCookie(restored, site(cookie));
    }
}

void ProfileNetwork::refuseCookiesOf(const QUrl &document) {
    if (document.scheme() != QLatin1String("https") && document.scheme() != QLatin1String("http"))
        return;
    QMutexLocker lock(&m_refused->mutex);
    m_refused->addresses.insert(RefusedDocuments::key(document));
}

void ProfileNetwork::allowCookiesOf(const QUrl &document) {
    QMutexLocker lock(&m_refused->mutex);
    m_refused->addresses.remove(RefusedDocuments::key(document));
}
