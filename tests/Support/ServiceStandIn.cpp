#include "ServiceStandIn.h"

#include <QDir>
#include <QFile>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

namespace {

struct Credentials {
    QSslCertificate certificate;
    QSslKey key;
    QString error;
};

// Built on first use and kept for the process; if openssl fails, only the error is set and the
// certificate is never added to the trusted set.
const Credentials &credentials() {
    static const Credentials made = [] {
        Credentials c;
        QTemporaryDir dir;
        QProcess openssl;
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                       dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
        // Waits up to 30 seconds for openssl; a timeout is reported like a nonzero exit.
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
            c.error = "openssl failed: " + QString::fromLocal8Bit(openssl.readAllStandardError());
            return c;
        }
        QFile certFile(dir.filePath("cert.pem"));
        QFile keyFile(dir.filePath("key.pem"));
        certFile.open(QIODevice::ReadOnly);
        keyFile.open(QIODevice::ReadOnly);
        c.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
        c.key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
        if (c.certificate.isNull() || c.key.isNull())
            c.error = "generated certificate could not be loaded";
        // Trust it in this process only, through the default TLS configuration.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Without this, clients in the process using the default configuration would reject the
        // self-signed certificate.
        configuration.addCaCertificate(c.certificate);
        QSslConfiguration::setDefaultConfiguration(configuration);
        return c;
    }();
    return made;
}

// Content-Type is written only for a non-empty body, so an empty 404 goes out with just its status
// and Content-Length 0. Extra headers from the reply follow and can add to it.
void send(QHttpServerResponder &responder, const ServiceStandIn::Reply &reply) {
    responder.writeStatusLine(QHttpServerResponder::StatusCode(reply.status));
    if (!reply.body.isEmpty())
        responder.writeHeader("Content-Type", "application/json");
    for (const auto &[name, value] : reply.headers)
        responder.writeHeader(name, value);
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    responder.writeBody(reply.body);
}

// Only POST, HEAD and PUT are told apart; every other method is recorded as "GET".
QByteArray methodName(QHttpServerRequest::Method method) {
    switch (method) {
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    default:
        return "GET";
    }
}

QByteArray json(const QJsonObject &object) {
    return QJsonDocument(object).toJson();
}

QJsonObject userJson(const ServiceStandIn::AccountEntry &account) {
    return {{"id", account.id}, {"name", account.name}, {"email", account.email}};
}

} // namespace

QString ServiceStandIn::certificateError() {
    return credentials().error;
}

QByteArray ServiceStandIn::certificateDer() {
    return credentials().certificate.toDer();
}

ServiceStandIn::ServiceStandIn() {
    sslSetup(credentials().certificate, credentials().key);
    const quint16 port = listen(QHostAddress::LocalHost, 0);
    m_baseAddress = QStringLiteral("https://127.0.0.1:%1").arg(port);
}

ServiceStandIn::~ServiceStandIn() = default;

// Passing no reply removes the fixed one, so the endpoint falls back to answer().
void ServiceStandIn::setReply(const QString &endpoint, std::optional<Reply> reply) {
    if (reply)
        m_fixedReplies.insert(endpoint, *reply);
    else
        m_fixedReplies.remove(endpoint);
}

void ServiceStandIn::holdReplies(const QString &endpoint, bool hold) {
    if (hold)
        m_holding.insert(endpoint);
    else
        m_holding.remove(endpoint);
}

// Held replies are indexed in arrival order, and erasing one shifts the later ones down by one. If
// the client's socket is already gone, the reply is dropped.
void ServiceStandIn::releaseHeld(int index, std::optional<Reply> replacement) {
    Held held = std::move(m_held.at(size_t(index)));
    m_held.erase(m_held.begin() + index);
    if (held.socket)
        send(*held.responder, replacement.value_or(held.reply));
}

void ServiceStandIn::setPage(const QString &path, std::optional<Page> page) {
    if (page)
        m_pages.insert(path, *page);
    else
        m_pages.remove(path);
}

QByteArray ServiceStandIn::fixturePage(const QString &file) {
    QFile page(QStringLiteral(":/StandIn/Pages/") + file);
    return page.open(QIODevice::ReadOnly) ? page.readAll() : QByteArray();
}

void ServiceStandIn::setPageMaker(const QString &path, PageMaker maker) {
    if (maker)
        m_pageMakers.insert(path, std::move(maker));
    else
        m_pageMakers.remove(path);
}

std::optional<ServiceStandIn::AccountEntry>
ServiceStandIn::accountFor(const Request &request) const {
    const AccountEntry *account = accountForToken(request.headers.value("authorization"));
    return account ? std::optional(*account) : std::nullopt;
}

int ServiceStandIn::requestCount(const QString &endpoint) const {
    return int(std::count_if(m_requests.begin(), m_requests.end(),
                             [&](const Request &r) { return r.endpoint == endpoint; }));
}

// Returning false leaves the request to other handling, so paths outside /app-controls/ that are
// not registered pages end up at missingHandler.
bool ServiceStandIn::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    const QString prefix = QStringLiteral("/app-controls/");
    const QString path = request.url().path();
    const bool isPage = m_pages.contains(path) || m_pageMakers.contains(path);
    if (!path.startsWith(prefix) && !isPage)
        return false;
    Request recorded;
    recorded.method = methodName(request.method());
    // An API endpoint is the path after the prefix, e.g. "/app-controls/app-me.ajax.php" becomes
    // "app-me.ajax.php", while a page keeps its full path.
    recorded.endpoint = isPage ? path : path.mid(prefix.size());
    for (const auto &[name, value] : request.headers())
        recorded.headers.insert(name.toLower(), value);
    recorded.body = request.body();
    recorded.query = request.url().query(QUrl::FullyEncoded);
    m_requests.push_back(recorded);
    if (isPage) {
        const Page page =
            m_pageMakers.contains(path) ? m_pageMakers.value(path)(recorded) : m_pages.value(path);
        // Shared because an endless page's timer keeps writing through it after this call returns.
        auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
        responder->writeStatusLine(QHttpServerResponder::StatusCode(page.status));
        if (!page.contentType.isEmpty())
            responder->writeHeader("Content-Type", page.contentType);
        for (const auto &[name, value] : page.headers)
            responder->writeHeader(name, value);
        if (page.endless) {
            sendEndlessly(responder, socket, page.body);
            return true;
        }
        responder->writeHeader("Content-Length", QByteArray::number(page.body.size()));
        responder->writeBody(page.body);
        return true;
    }

    // The reply is worked out on arrival, so a held reply reflects the accounts as they stood
    // then, not at release.
    Reply reply = m_fixedReplies.contains(recorded.endpoint)
                      ? m_fixedReplies.value(recorded.endpoint)
                      : answer(recorded);
    auto responder = std::make_unique<QHttpServerResponder>(makeResponder(request, socket));
    if (m_holding.contains(recorded.endpoint)) {
        m_held.push_back({std::move(responder), reply, socket});
        return true;
    }
    send(*responder, reply);
    return true;
}

void ServiceStandIn::sendEndlessly(std::shared_ptr<QHttpServerResponder> responder,
                                   QTcpSocket *socket, const QByteArray &piece) {
    responder->writeHeader("Connection", "close");
    // Sent in pieces of about 1 MiB, never more than a few MiB ahead of the client.
    QByteArray chunk;
    // The piece is repeated until the chunk reaches 1 MiB, e.g. a 300-byte piece gives 3496
    // copies, 1,048,800 bytes. An empty piece is replaced with "x" so the loop ends.
    while (chunk.size() < 1024 * 1024)
        chunk += piece.isEmpty() ? QByteArray("x") : piece;
    // Parented to the socket so the timer dies with it even if it never stops on its own.
    auto *timer = new QTimer(socket);
    ++m_endless->senders;
    // Counted as stopped once it stops, or with the socket if that goes first.
    auto stopped =
        std::shared_ptr<void>(nullptr, [endless = m_endless](void *) { --endless->senders; });
    // The only lasting copy of stopped lives in this connection, which goes away when the timer is
    // destroyed, and that runs the decrement.
    QObject::connect(timer, &QTimer::destroyed, [stopped] {});
    QObject::connect(timer, &QTimer::timeout, socket,
                     [responder, socket, timer, chunk, endless = m_endless]() mutable {
                         constexpr qint64 most = qint64(1) << 30;
                         if (socket->state() != QAbstractSocket::ConnectedState ||
                             endless->sent >= most) {
                             timer->deleteLater();
                             socket->disconnectFromHost();
                             return;
                         }
                         // Over TLS what waits is mostly already encrypted, and counted apart.
                         const auto *tls = qobject_cast<QSslSocket *>(socket);
                         // Sending pauses while more than four chunks (about 4 MiB) wait to be
                         // written.
                         if (socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0) >
                             4 * chunk.size())
                             return;
                         responder->writeBody(chunk);
                         endless->sent += chunk.size();
                     });
    // Ticks every millisecond; most ticks return early while the queue drains.
    timer->start(1);
}

void ServiceStandIn::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

const ServiceStandIn::AccountEntry *
ServiceStandIn::accountForToken(const QByteArray &authorization) const {
    for (const AccountEntry &account : m_accounts) {
        // Exact match on "Bearer " plus the token; the first matching account wins.
        if (authorization == "Bearer " + account.token.toUtf8())
            return &account;
    }
    return nullptr;
}

// Login needs no token. Every other endpoint without a known token gets 401 with {"ok":false}, and
// an unknown endpoint with a known token gets 404 with no body.
ServiceStandIn::Reply ServiceStandIn::answer(const Request &request) const {
    const Reply rejected{401, json({{"ok", false}}), {}};
    if (request.endpoint == "app-login.ajax.php") {
        // A body that is not a JSON object gives an empty object, so username and password compare
        // as empty strings.
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        for (const AccountEntry &account : m_accounts) {
            if (body.value("username").toString() == account.login &&
                body.value("password").toString() == account.password)
                return {200,
                        json({{"ok", true}, {"token", account.token}, {"user", userJson(account)}}),
                        {}};
        }
        return rejected;
    }
    const AccountEntry *account = accountForToken(request.headers.value("authorization"));
    if (!account)
        return rejected;
    if (request.endpoint == "app-me.ajax.php")
        return {200, json({{"ok", true}, {"user", userJson(*account)}}), {}};
    if (request.endpoint == "app-host-shows.ajax.php")
        return {200, json({{"ok", true}, {"shows", m_shows.value(account->token)}}), {}};
    return {404, {}, {}};
}

// Lets a test see how a client copes with a server that accepts connections but never replies.
std::unique_ptr<QTcpServer> startSilentServer() {
    auto server = std::make_unique<QTcpServer>();
    server->listen(QHostAddress::LocalHost, 0);
    // Accepted sockets stay open and unanswered, children of the server.
    QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [s = server.get()] {
        // Reparenting keeps each socket alive, unread and unanswered, until the server is
        // destroyed.
        while (QTcpSocket *socket = s->nextPendingConnection())
            socket->setParent(s);
    });
    return server;
}

// Plain HTTP, no TLS: every connection gets one 200 response whose body is the piece repeated
// without end. Open connections and bytes sent are tallied in the shared state.
EndlessServer::EndlessServer(QByteArray contentType, QByteArray piece)
    : m_server(std::make_unique<QTcpServer>()) {
    m_server->listen(QHostAddress::LocalHost, 0);
    QByteArray chunk;
    while (chunk.size() < 1024 * 1024)
        chunk += piece;
    const QByteArray header =
        "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nConnection: close\r\n\r\n";
    QTcpServer *server = m_server.get();
    QObject::connect(server, &QTcpServer::newConnection, server, [=, state = m_state] {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            socket->setParent(server);
            ++state->open;
            auto answered = std::make_shared<bool>(false);
            auto asked = std::make_shared<QByteArray>();
            // Writes whole chunks until four are queued or the socket is no longer connected, so
            // memory stays bounded however slowly the client reads.
            const auto topUp = [socket, chunk, state] {
                while (socket->state() == QAbstractSocket::ConnectedState &&
                       socket->bytesToWrite() < 4 * chunk.size()) {
                    socket->write(chunk);
                    state->sent += chunk.size();
                }
            };
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [=] {
                // The request is read to its blank line; its body, if any, is not waited for.
                *asked += socket->readAll();
                // Bytes arriving after the answer, or before the blank line that ends the headers,
                // trigger nothing.
                if (*answered || !asked->contains("\r\n\r\n"))
                    return;
                *answered = true;
                socket->write(header);
                topUp();
            });
            // Each drained write refills the queue, which is what keeps the body flowing after the
            // first top-up.
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [=] {
                if (*answered)
                    topUp();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, state] {
                --state->open;
                socket->deleteLater();
            });
        }
    });
}

EndlessServer::~EndlessServer() = default;

QUrl EndlessServer::url(const QString &path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server->serverPort()).arg(path));
}
