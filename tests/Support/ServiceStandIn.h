#pragma once

#include <QAbstractHttpServer>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QMap>
#include <QPointer>
#include <QTcpSocket>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A local stand-in of the show service on 127.0.0.1 over HTTPS, speaking its JSON API
// with a few accounts and their shows. The certificate is generated at first use with
// the openssl command and trusted by this process only.
class ServiceStandIn : public QAbstractHttpServer {
public:
    struct Request {
        QByteArray method;
        QString endpoint;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QString query; // the address's query, as sent
    };
    struct Reply {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
    };
    // A page served at a path (any method), in place of the service's own.
    struct Page {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "text/html; charset=utf-8"; // empty: no such header
        QList<QPair<QByteArray, QByteArray>> headers;
        // The body is sent again and again, with no length, until the client goes (or
        // 1 GiB has gone).
        bool endless = false;
    };
    struct AccountEntry {
        QString login;
        QString password;
        qint64 id;
        QString name;
        QString email;
        QString token;
    };

    ServiceStandIn();
    ~ServiceStandIn() override;

    // "https://127.0.0.1:PORT"
    QString baseAddress() const { return m_baseAddress; }

    void addAccount(const AccountEntry &account) { m_accounts.push_back(account); }
    void setShows(const QString &token, const QJsonArray &shows) { m_shows[token] = shows; }
    // A fixed answer for an endpoint, replacing the service's own.
    void setReply(const QString &endpoint, std::optional<Reply> reply);
    // Keeps the answers of an endpoint until released, to reorder or delay them.
    void holdReplies(const QString &endpoint, bool hold);
    int heldCount() const { return int(m_held.size()); }
    // Sends a held answer, or the replacement in its place (nothing once its client went).
    void releaseHeld(int index, std::optional<Reply> replacement = std::nullopt);

    void setPage(const QString &path, std::optional<Page> page);
    // A fixture page shipped with the stand-in (Pages/<file>), for pages of the service.
    static QByteArray fixturePage(const QString &file);
    // A page made for each request at a path (any method); none removes it.
    using PageMaker = std::function<Page(const Request &)>;
    void setPageMaker(const QString &path, PageMaker maker);
    const QJsonArray shows(const QString &token) const { return m_shows.value(token); }
    // The account a request's bearer token belongs to, if any.
    std::optional<AccountEntry> accountFor(const Request &request) const;

    const std::vector<Request> &requests() const { return m_requests; }
    int requestCount(const QString &endpoint) const;
    // What endless bodies have sent so far, and how many are still being sent.
    qint64 endlessBytesSent() const { return m_endless->sent; }
    int endlessSenders() const { return m_endless->senders; }

    static QString certificateError();
    // The certificate the stand-in serves, DER, for clients that need to trust it by hand.
    static QByteArray certificateDer();

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Held {
        std::unique_ptr<QHttpServerResponder> responder;
        Reply reply;
        QPointer<QTcpSocket> socket; // gone when the client went away meanwhile
    };
    Reply answer(const Request &request) const;
    void sendEndlessly(std::shared_ptr<QHttpServerResponder> responder, QTcpSocket *socket,
                       const QByteArray &piece);
    const AccountEntry *accountForToken(const QByteArray &authorization) const;

    QString m_baseAddress;
    std::vector<AccountEntry> m_accounts;
    QMap<QString, QJsonArray> m_shows;
    QMap<QString, Reply> m_fixedReplies;
    QMap<QString, Page> m_pages;
    QMap<QString, PageMaker> m_pageMakers;
    QSet<QString> m_holding;
    std::vector<Held> m_held;
    std::vector<Request> m_requests;
    struct Endless {
        qint64 sent = 0;
        int senders = 0;
    };
    std::shared_ptr<Endless> m_endless = std::make_shared<Endless>();
};

// A server that accepts connections and never answers.
std::unique_ptr<class QTcpServer> startSilentServer();

// A plain-HTTP server on 127.0.0.1 that answers every request with status 200, a type and no
// length, then sends a body without end, as fast as the socket takes it (a few MiB always
// queued), until the client goes.
class EndlessServer {
public:
    explicit EndlessServer(QByteArray contentType, QByteArray piece = "x");
    ~EndlessServer();
    QUrl url(const QString &path) const;
    qint64 bytesSent() const { return m_state->sent; }
    int openConnections() const { return m_state->open; }

private:
    struct State {
        qint64 sent = 0;
        int open = 0;
    };
    std::unique_ptr<class QTcpServer> m_server;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

#include "RunTask.h"
