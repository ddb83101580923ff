#pragma once

#include <QDateTime>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;
class QWebEngineCookieStore;
class QWebEngineProfile;

// The application's own requests for a profile's pages, with the profile's cookies: the
// pages' store keeps them all, by its own rules, and tells what it keeps; the cookies a
// response sets go to the store as the response said them, and each request carries those
// the store told of.
class ProfileNetwork final : public QObject {
public:
    // The cookie store's filter: it is asked on each cookie a request sends or its response
    // sets (however late), with the address of the top document that made the request.
    struct RefusedDocuments;
    explicit ProfileNetwork(QWebEngineProfile &profile);
    static ProfileNetwork &of(QWebEngineProfile &profile);
    QNetworkAccessManager &manager() { return m_manager; }
    static QString name() { return QStringLiteral("hostvrn-page-network"); }
    // The cookies of a response whose status was accepted, or of a redirect (as a browser keeps
    // them, whatever becomes of the address it points to), handed to the store: nothing else
    // a response sets is kept. A response that clears its site's cookies (Clear-Site-Data)
    // clears them first.
    void share(const QNetworkReply &reply);
    // Calls then once the store has taken everything handed to it here so far and told what
    // it keeps of it, with what pages wrote themselves before that; not when context has
    // gone.
    void whenStored(QObject *context, std::function<void()> then);
    // The Cookie header the engine sends with a top-level request of this address, of the
    // cookies the store has told of (empty for none).
    QByteArray cookieHeader(const QUrl &url) const;
    // Whether the engine sends the cookie with a request of this address, and so whether a
    // document there reads it: its host (or one below a domain cookie's), its path, a secure
    // address for a secure cookie, not expired.
    static bool sentTo(const QNetworkCookie &cookie, const QUrl &url,
                       const QDateTime &now = QDateTime::currentDateTimeUtc());
    QList<QNetworkCookie> cookies() const;
    // Puts the cookies back as they were, in the store (those it has told of by now, or, in
    // full, all of them, which also undoes writes the store took and has not told yet).
    void restore(const QList<QNetworkCookie> &before, const QString &scheme, bool full);
    // Requests of a refused document at this address (the one it was loaded from, or one
    // it moved to) neither send nor set cookies, whenever they are answered; until the
    // page goes to that address again.
    void refuseCookiesOf(const QUrl &document);
    void allowCookiesOf(const QUrl &document);

    // A cookie whose raw form is this Set-Cookie line as the store reads it: the store reads
    // a cookie handed to it from its raw form, by its own rules, where Qt's reading would
    // lose one without a name and keep ones the store refuses.
    static QNetworkCookie carrying(const QByteArray &setCookieLine);

private:
    struct Kept {
        QNetworkCookie cookie;
        quint64 order = 0; // when the store made it, as the engine orders what it sends
    };
    void added(const QNetworkCookie &cookie);
    void removed(const QNetworkCookie &cookie);

    QWebEngineCookieStore *m_store;
    QNetworkAccessManager m_manager;
    QList<Kept> m_kept;
    quint64 m_made = 0;
    std::optional<Kept> m_lastRemoved; // an overwrite keeps the order of what it replaced
    struct Waiting {
        quint64 mark;
        QPointer<QObject> context;
        std::function<void()> then;
    };
    QList<Waiting> m_waiting;
    quint64 m_marks = 0;
    std::shared_ptr<RefusedDocuments> m_refused;
};
