#pragma once

#include "Services/HostShow.h"
#include "UserFacingError.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QMap>
#include <QNetworkReply>
#include <QString>
#include <array>
#include <chrono>
#include <optional>

// The service refused or garbled an answer. message() is the text the user sees.
class APIError : public UserFacingError {
public:
    enum class Kind { status, invalidResponse };

    // An HTTP status outside 200 to 299 (a refused redirect included).
    static APIError status(int code);
    // Not an HTTP answer, a body that does not decode, or a decoded answer the caller rejects.
    static APIError invalidResponse();

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; } // 0 for invalidResponse
    bool isStatus(int code) const { return m_kind == Kind::status && m_statusCode == code; }

private:
    APIError(Kind kind, int statusCode, QString message)
        : UserFacingError(std::move(message)), m_kind(kind), m_statusCode(statusCode) {}

    Kind m_kind;
    int m_statusCode;
};

// A transport failure (no connection, time-out, TLS failure); message() is the network
// layer's own description.
class NetworkError : public UserFacingError {
public:
    NetworkError(QNetworkReply::NetworkError code, QString message)
        : UserFacingError(std::move(message)), m_code(code) {}
    QNetworkReply::NetworkError code() const { return m_code; }

private:
    QNetworkReply::NetworkError m_code;
};

// The only client of the show service's JSON interface. A value holding the server of
// the call; every call uses a network access manager of its own that keeps no cookies,
// cache or credentials and follows no redirect. Main thread.
class BackendClient {
public:
    // Declaration order is the order of the server pickers.
    enum class Server { development, beta, production };

    // The server's base address, "https://host" (deployment values from AppInfo).
    static QString rawValue(Server server);
    // Exactly one of the three base addresses gives its server; anything else none.
    static std::optional<Server> serverFromRawValue(const QString &raw);
    static constexpr std::array<Server, 3> allServers() {
        return {Server::development, Server::beta, Server::production};
    }

    // Idle time without any transfer, and the bound on the whole call.
    struct Timeouts {
        std::chrono::milliseconds idle{20000};
        std::chrono::milliseconds total{60000};
    };
    // Tests shorten the time-outs; nullopt restores the real ones.
    static void setTimeoutsForTesting(std::optional<Timeouts> timeouts);

    using Body = QMap<QString, QString>;

    explicit BackendClient(Server server) : m_server(server) {}
    Server server() const { return m_server; }

    // One call of an endpoint under "<base>/app-controls/". A body makes it a JSON POST.
    // Throws APIError or NetworkError.
    template <typename Record>
    QCoro::Task<Record> request(QString endpoint, std::optional<QString> token,
                                std::optional<Body> body) const {
        // Tasks are named: temporaries stay out of co_await expressions (GCC 12).
        QCoro::Task<QJsonValue> call =
            requestJson(std::move(endpoint), std::move(token), std::move(body));
        const QJsonValue json = co_await call;
        std::optional<Record> record = Record::decode(json);
        if (!record)
            throw APIError::invalidResponse();
        co_return std::move(*record);
    }

    // "app-login.ajax.php": no token; login and password sent exactly as typed.
    QCoro::Task<LoginResponse> login(QString username, QString password) const;
    // "app-me.ajax.php" with the remembered token.
    QCoro::Task<MeResponse> me(QString token) const;
    // "app-host-shows.ajax.php" with the current token.
    QCoro::Task<ShowsResponse> hostShows(QString token) const;

private:
    QCoro::Task<QJsonValue> requestJson(QString endpoint, std::optional<QString> token,
                                        std::optional<Body> body) const;

    Server m_server;
};
