/*
 * Keeps a profile's cookie snapshot from the moment a main-frame navigation is let through, and
 * the storage a refused document found. When a document is refused, its addresses stop sending and
 * setting cookies. The snapshot is restored in part at once, and in full once the page goes on. An
 * accepted document drops the snapshot unless that later restore is still due. leavingWrites edits
 * the snapshot so cookies an accepted document wrote while leaving survive the restore.
 */
#include "Platform/Web/RefusedWritesUndo.h"

#include "Platform/Web/ProfileNetwork.h"

QString originOf(const QUrl &url) {
    const int port = url.port(-1);
    const bool usual = port == -1 || (url.scheme() == QLatin1String("https") && port == 443) ||
                       (url.scheme() == QLatin1String("http") && port == 80);
    return url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded) +
           (usual ? QString() : QStringLiteral(":%1").arg(port));
}

void RefusedWritesUndo::contentHandedOver(const QUrl &address) {
    m_network.allowCookiesOf(address);
    m_lastAddress = address;
}

void RefusedWritesUndo::navigationLetThrough(const QUrl &address) {
    m_network.allowCookiesOf(address);
    m_lastAddress = address;
    // Only the first navigation since the snapshot was last dropped takes it, so a chain of
    // navigations restores to before the first one.
    if (!m_cookiesBefore)
        m_cookiesBefore = m_network.cookies();
}

void RefusedWritesUndo::pageGoesOn() {
    // exchange clears the flag, so the full restore runs once for each refusal.
    if (std::exchange(m_restoreCookies, false) && m_cookiesBefore)
        m_network.restore(*m_cookiesBefore, m_refusedScheme, true);
}

void RefusedWritesUndo::documentAccepted(const QUrl &address) {
    m_network.allowCookiesOf(address);
    // The snapshot is kept while a refused document's full restore still waits for pageGoesOn.
    if (!m_restoreCookies)
        m_cookiesBefore.reset();
}

void RefusedWritesUndo::documentRefused(const QUrl &url, const QUrl &shownAt) {
    // Its requests name the address it was made at, which moving its address leaves.
    m_network.refuseCookiesOf(m_lastAddress);
    m_network.refuseCookiesOf(url);
    m_network.refuseCookiesOf(shownAt);
    // Without a snapshot no navigation was let through since the last acceptance: the addresses
    // are still refused, but nothing is put back.
    if (!m_cookiesBefore)
        return;
    // A partial restore compares only cookies the store has told of; pageGoesOn repeats it in
    // full.
    m_network.restore(*m_cookiesBefore, url.scheme(), false);
    m_restoreCookies = true;
    m_refusedScheme = url.scheme();
}

namespace {

// The name and value pairs of a document.cookie text.
QList<QPair<QString, QString>> cookiePairs(const QString &text) {
    QList<QPair<QString, QString>> pairs;
    // "a=1; b" gives ("a","1") and ("","b"): a part without '=' is a value with an empty name.
    for (const QString &part : text.split(QStringLiteral("; "), Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(u'=');
        pairs.append(equals < 0 ? qMakePair(QString(), part)
                                : qMakePair(part.left(equals), part.mid(equals + 1)));
    }
    return pairs;
}

} // namespace

void RefusedWritesUndo::leavingWrites(const QUrl &address, const QString &before,
                                      const QString &after) {
    if (!m_cookiesBefore)
        return; // no page is on its way: nothing will be put back
    const auto was = cookiePairs(before);
    const auto now = cookiePairs(after);
    const QList<QNetworkCookie> known = m_network.cookies();
    QList<QNetworkCookie> &kept = *m_cookiesBefore;
    const auto named = [&](const QNetworkCookie &cookie, const QString &name) {
        return QString::fromUtf8(cookie.name()) == name && ProfileNetwork::sentTo(cookie, address);
    };
    // Gone: those no longer read, by name, unless written again under another value.
    for (const auto &[name, value] : was) {
        if (now.contains(qMakePair(name, value)))
            continue;
        // Example: before "a=1", after "a=2" counts as rewritten, so removal is skipped and the
        // loop below replaces the cookie.
        const bool rewritten = std::any_of(now.begin(), now.end(), [&](const auto &pair) {
            return pair.first == name && !was.contains(pair);
        });
        // Drops every snapshot cookie of that name that would be sent to the address now.
        if (!rewritten)
            kept.removeIf([&](const QNetworkCookie &cookie) { return named(cookie, name); });
    }
    // Written: as the store holds it by now, else as a cookie of the document's host.
    for (const auto &[name, value] : now) {
        if (was.contains(qMakePair(name, value)))
            continue;
        // The store's copy, matched by name, address and value, supplies the real domain, path and
        // flags.
        const auto found = std::find_if(known.begin(), known.end(), [&](const auto &cookie) {
            return named(cookie, name) && QString::fromUtf8(cookie.value()) == value;
        });
        QNetworkCookie written;
        if (found != known.end()) {
            written = *found;
        } else {
            written = QNetworkCookie(name.toUtf8(), value.toUtf8());
            written.setDomain(address.host());
            written.setPath(QStringLiteral("/"));
        }
        // Any snapshot cookie with the same name, domain and path is replaced, so the snapshot
        // holds one of each.
        kept.removeIf([&](const QNetworkCookie &cookie) { return cookie.hasSameIdentifier(written); });
        kept.append(written);
    }
}

bool RefusedWritesUndo::storageFound(const QJsonObject &before, const QUrl &refused) {
    // On a mismatch it returns false and any storage already kept stays as it was.
    if (before.value(QStringLiteral("origin")).toString() != originOf(refused))
        return false;
    m_storageBefore = before;
    return true;
}

bool RefusedWritesUndo::storageWrittenBackBy(const QUrl &address) {
    // An empty object means nothing is pending; clearing it after the first document of that
    // origin keeps later documents from writing it back again.
    if (m_storageBefore.isEmpty() ||
        originOf(address) != m_storageBefore.value(QStringLiteral("origin")).toString())
        return false;
    m_storageBefore = {};
    return true;
}
