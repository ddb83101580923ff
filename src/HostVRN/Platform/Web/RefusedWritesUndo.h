#pragma once

#include <QJsonObject>
#include <QList>
#include <QNetworkCookie>
#include <QString>
#include <QUrl>
#include <optional>

class ProfileNetwork;

// An address's origin as a page's location.origin writes it.
QString originOf(const QUrl &url);

// What a document may write before its verdict is put back when it is refused: the
// profile's cookies as they were when the page's own navigation began (again once the
// page has gone on, for what it wrote on its way out), and its storage as it was when it
// was created, written back by the next document of its origin before its scripts run.
// Main thread only.
class RefusedWritesUndo {
public:
    explicit RefusedWritesUndo(ProfileNetwork &network) : m_network(network) {}

    // A main-frame navigation to this address was let through: its document may write
    // before its status is known. Its requests have the cookies (even where a refused
    // document was at this address before).
    void navigationLetThrough(const QUrl &address);
    // The body of an accepted response at this address is handed over: its document's
    // requests have the cookies.
    void contentHandedOver(const QUrl &address);
    // The page goes on from a refused document: what that wrote on its way out goes too.
    void pageGoesOn();
    // A document at this address was accepted: what was written since is its own (unless
    // a refused one's is still to be undone when the page goes on), and its requests have
    // the cookies.
    void documentAccepted(const QUrl &address);
    // A refused document is being replaced by a blank page: the cookies it (or its
    // response) wrote are undone now and once more when the page goes on, and its requests
    // still under way (made at the address the last navigation went to, at url the engine
    // reports, or at shownAt, where it moved its address) take none and leave none,
    // however late they are answered.
    void documentRefused(const QUrl &url, const QUrl &shownAt);
    // An accepted document at this address read these cookies as it began to leave and
    // these once its pagehide listeners had run: what they wrote is its own and stays,
    // whatever the page it goes to is judged.
    void leavingWrites(const QUrl &address, const QString &before, const QString &after);
    // The storage the refused document at this address found, as its application side
    // read it: kept to be written back when it is of that document's origin (true then).
    bool storageFound(const QJsonObject &before, const QUrl &refused);
    // The storage the next document of its origin writes back before its scripts run.
    const QJsonObject &storageBefore() const { return m_storageBefore; }
    // A document was created at this address: true when it was of the storage's origin,
    // so it wrote the storage back and no later one does.
    bool storageWrittenBackBy(const QUrl &address);

private:
    ProfileNetwork &m_network;
    std::optional<QList<QNetworkCookie>> m_cookiesBefore;
    bool m_restoreCookies = false; // a refused document's, at the next navigation
    QString m_refusedScheme;
    QUrl m_lastAddress; // of the last main-frame navigation let through
    QJsonObject m_storageBefore;
};
