#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QObject>
#include <memory>

class QNetworkReply;
class QWebEngineCookieStore;
class QWebEngineProfile;

// The profile's cookies as the store last told them.
class CookieMirror final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;
};

// The application's own requests for a profile's pages, with the profile's cookies: those
// the pages' store holds are mirrored here, and those a response sets go to the store.
class ProfileNetwork final : public QObject {
public:
    // The cookie store's filter: it is asked on each cookie a request sends or its response
    // sets (however late), with the address of the top document that made the request.
    struct RefusedDocuments;
    explicit ProfileNetwork(QWebEngineProfile &profile);
    static ProfileNetwork &of(QWebEngineProfile &profile);
    QNetworkAccessManager &manager() { return m_manager; }
    static QString name() { return QStringLiteral("hostvrn-page-network"); }
    // The cookies of a response whose status was accepted (or a redirect that is followed):
    // nothing else a response sets is kept. The jar at once, for the next request. A
    // response that clears its site's cookies (Clear-Site-Data) clears them first.
    void share(const QNetworkReply &reply);
    QList<QNetworkCookie> cookies() const { return m_jar->allCookies(); }
    // Puts the cookies back as they were (the mirror at once, the store in order): those the
    // mirror knows of by now, or, in full, all of them, which also undoes writes the store
    // took and has not told yet.
    void restore(const QList<QNetworkCookie> &before, const QString &scheme, bool full);
    // Requests of a refused document at this address (the one it was loaded from, or one
    // it moved to) neither send nor set cookies, whenever they are answered; until the
    // page goes to that address again.
    void refuseCookiesOf(const QUrl &document);
    void allowCookiesOf(const QUrl &document);

private:
    QWebEngineCookieStore *m_store;
    QNetworkAccessManager m_manager;
    CookieMirror *m_jar; // the manager's
    std::shared_ptr<RefusedDocuments> m_refused;
};
