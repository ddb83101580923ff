#include "Platform/Web/ProfileNetwork.h"

#include <QDateTime>
#include <QLocale>
#include <QMutex>
#include <QNetworkReply>
#include <QSet>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <algorithm>

// Addresses are kept without their fragment, which no request names.
struct ProfileNetwork::RefusedDocuments {
    QMutex mutex;
    QSet<QString> addresses;
    static QString key(const QUrl &url) {
        return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
    }
};

namespace {

// The store tells what it has taken in the order it took it: a cookie at an address no
// request goes to, set after the others, is told after them.
const QUrl markAddress(QStringLiteral("https://stored.hostvrn.invalid/"));
const QByteArray markPrefix = "hostvrn-stored-";

bool isMark(const QNetworkCookie &cookie) {
    return cookie.domain() == markAddress.host() && cookie.name().startsWith(markPrefix);
}

} // namespace

ProfileNetwork::ProfileNetwork(QWebEngineProfile &profile)
    : QObject(&profile), m_store(profile.cookieStore()),
      m_refused(std::make_shared<RefusedDocuments>()) {
    // Called on the engine's threads.
    m_store->setCookieFilter([refused = m_refused](const QWebEngineCookieStore::FilterRequest &r) {
        QMutexLocker lock(&refused->mutex);
        return refused->addresses.isEmpty() ||
               !refused->addresses.contains(RefusedDocuments::key(r.firstPartyUrl));
    });
    QObject::connect(m_store, &QWebEngineCookieStore::cookieAdded, this,
                     [this](const QNetworkCookie &cookie) { added(cookie); });
    QObject::connect(m_store, &QWebEngineCookieStore::cookieRemoved, this,
                     [this](const QNetworkCookie &cookie) { removed(cookie); });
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

void ProfileNetwork::added(const QNetworkCookie &cookie) {
    if (isMark(cookie)) {
        m_store->deleteCookie(cookie, markAddress);
        const quint64 mark = cookie.name().mid(markPrefix.size()).toULongLong();
        QList<Waiting> due;
        m_waiting.removeIf([&](const Waiting &waiting) {
            if (waiting.mark > mark)
                return false;
            due.append(waiting);
            return true;
        });
        for (const Waiting &waiting : due)
            if (waiting.context)
                waiting.then();
        return;
    }
    // Told again (the store's whole list read back): it keeps its place.
    const auto same = std::find_if(m_kept.begin(), m_kept.end(), [&](const Kept &kept) {
        return kept.cookie.hasSameIdentifier(cookie);
    });
    if (same != m_kept.end()) {
        same->cookie = cookie;
        return;
    }
    // The store keeps the age of a cookie written again with the same value.
    const auto last = std::exchange(m_lastRemoved, std::nullopt);
    const bool rewritten =
        last && last->cookie.hasSameIdentifier(cookie) && last->cookie.value() == cookie.value();
    m_kept.append({cookie, rewritten ? last->order : ++m_made});
}

void ProfileNetwork::removed(const QNetworkCookie &cookie) {
    if (isMark(cookie))
        return;
    for (qsizetype i = 0; i < m_kept.size(); ++i) {
        if (m_kept[i].cookie.hasSameIdentifier(cookie)) {
            m_lastRemoved = m_kept.takeAt(i);
            return;
        }
    }
}

void ProfileNetwork::whenStored(QObject *context, std::function<void()> then) {
    // A mark every time, also when nothing was handed over here: what a page wrote itself
    // just before it moved on reaches the store ahead of it and is told first.
    const quint64 mark = ++m_marks;
    m_waiting.append({mark, context, std::move(then)});
    m_store->setCookie(QNetworkCookie(markPrefix + QByteArray::number(mark), "1"), markAddress);
}

QList<QNetworkCookie> ProfileNetwork::cookies() const {
    QList<QNetworkCookie> all;
    for (const Kept &kept : m_kept)
        all.append(kept.cookie);
    return all;
}

bool ProfileNetwork::sentTo(const QNetworkCookie &cookie, const QUrl &url, const QDateTime &now) {
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    const QString domain = cookie.domain().toLower();
    const bool hostMatches =
        domain.startsWith(u'.') ? host == domain.mid(1) || host.endsWith(domain) : host == domain;
    if (!hostMatches)
        return false;
    if (cookie.isSecure() && url.scheme() != QLatin1String("https"))
        return false;
    if (!cookie.isSessionCookie() && cookie.expirationDate() <= now)
        return false;
    const QString path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    const QString at = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    return at == path ||
           (at.startsWith(path) && (path.endsWith(u'/') || at.at(path.size()) == u'/'));
}

QByteArray ProfileNetwork::cookieHeader(const QUrl &url) const {
    QList<const Kept *> sent;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const Kept &kept : m_kept)
        if (sentTo(kept.cookie, url, now))
            sent.append(&kept);
    // Longer paths first, then the older cookie first.
    std::stable_sort(sent.begin(), sent.end(), [](const Kept *a, const Kept *b) {
        const qsizetype pathA = a->cookie.path().size(), pathB = b->cookie.path().size();
        return pathA != pathB ? pathA > pathB : a->order < b->order;
    });
    QByteArray header;
    for (const Kept *kept : sent) {
        if (!header.isEmpty())
            header += "; ";
        // A cookie without a name is sent as its value alone.
        if (!kept->cookie.name().isEmpty())
            header += kept->cookie.name() + '=';
        header += kept->cookie.value();
    }
    return header;
}

QNetworkCookie ProfileNetwork::carrying(const QByteArray &setCookieLine) {
    // Qt writes a cookie's raw form as its name, '=' and its value, unchanged (attributes
    // follow only where they are set, and none is): split anywhere at an '=', the line comes
    // back whole. A line with nothing before its first '=', or with no '=' at all, is a cookie
    // without a name: the store reads it the same with a blank before it.
    const qsizetype equals = setCookieLine.indexOf('=');
    if (equals > 0)
        return QNetworkCookie(setCookieLine.left(equals), setCookieLine.mid(equals + 1));
    return QNetworkCookie(" ", equals == 0 ? setCookieLine.mid(1) : setCookieLine);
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

// Each Set-Cookie line of a response, as the server wrote it (Qt joins several by line ends).
QList<QByteArray> setCookieLines(const QNetworkReply &reply) {
    QList<QByteArray> lines;
    for (const auto &[name, value] : reply.rawHeaderPairs()) {
        if (name.compare("Set-Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &line : value.split('\n'))
            if (!line.trimmed().isEmpty())
                lines.append(line.trimmed());
    }
    return lines;
}

} // namespace

void ProfileNetwork::share(const QNetworkReply &reply) {
    // The engine clears them before it keeps those the response sets.
    if (clearsCookies(reply)) {
        const QString host = reply.url().host().toLower();
        for (const QNetworkCookie &cookie : cookies())
            if (ofSite(cookie, host))
                m_store->deleteCookie(cookie, reply.url());
    }
    for (const QByteArray &line : setCookieLines(reply))
        m_store->setCookie(carrying(line), reply.url());
}

namespace {

// A cookie the store told of, as a Set-Cookie line it reads back into the same cookie.
QByteArray lineOf(const QNetworkCookie &cookie) {
    QByteArray line = cookie.name() + '=' + cookie.value();
    // The store names a host-only cookie's host without a dot; named as a domain it would
    // widen to subdomains, and a "__Host-" cookie would be refused.
    if (cookie.domain().startsWith(u'.'))
        line += "; Domain=" + cookie.domain().toUtf8();
    line += "; Path=" + (cookie.path().isEmpty() ? QByteArray("/") : cookie.path().toUtf8());
    if (cookie.isSecure())
        line += "; Secure";
    if (cookie.isHttpOnly())
        line += "; HttpOnly";
    if (!cookie.isSessionCookie())
        line += "; Expires=" + QLocale::c()
                                   .toString(cookie.expirationDate().toUTC(),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                   .toLatin1();
    switch (cookie.sameSitePolicy()) {
    case QNetworkCookie::SameSite::Default:
        break;
    case QNetworkCookie::SameSite::None:
        line += "; SameSite=None";
        break;
    case QNetworkCookie::SameSite::Lax:
        line += "; SameSite=Lax";
        break;
    case QNetworkCookie::SameSite::Strict:
        line += "; SameSite=Strict";
        break;
    }
    return line;
}

} // namespace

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
    const QList<QNetworkCookie> now = full ? QList<QNetworkCookie>() : cookies();
    if (full)
        m_store->deleteAllCookies();
    for (const QNetworkCookie &cookie : now)
        if (!before.contains(cookie))
            m_store->deleteCookie(cookie, site(cookie));
    for (const QNetworkCookie &cookie : before)
        if (!now.contains(cookie))
            m_store->setCookie(carrying(lineOf(cookie)), site(cookie));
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
