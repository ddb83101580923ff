#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

// The records of the show service's JSON answers. Decoding is strict: a required
// member that is missing, null or of another JSON type fails the whole record, as does
// any bad nested record or array element; undeclared members are ignored. Integers must
// be whole JSON numbers that fit in 64 bits (a number in quotes fails), Booleans only
// true or false.

// The signed-in host.
struct Account {
    qint64 id = 0;
    QString name;
    QString email;

    static std::optional<Account> decode(const QJsonValue &json);
    friend bool operator==(const Account &, const Account &) = default;
};

// One show or meeting the host may work with; identified by id.
struct HostShow {
    qint64 id = 0;
    QString title;
    QString status;              // exactly "live" means in session
    QString role;                // "screener" may screen but not host
    std::optional<QString> type; // "meeting" marks a meeting
    std::optional<bool> canStart;
    std::optional<bool> canScreen;
    std::optional<bool> videoEnabled;
    std::optional<double> sessionStartedAt; // seconds since 1970-01-01 UTC

    bool isLive() const { return status == QLatin1String("live"); }
    bool isMeeting() const { return type == QLatin1String("meeting"); }

    static std::optional<HostShow> decode(const QJsonValue &json);
    friend bool operator==(const HostShow &, const HostShow &) = default;
};

// The answer of "app-login.ajax.php".
struct LoginResponse {
    bool ok = false;
    QString token;
    Account user;

    static std::optional<LoginResponse> decode(const QJsonValue &json);
};

// The answer of "app-me.ajax.php".
struct MeResponse {
    bool ok = false;
    Account user;

    static std::optional<MeResponse> decode(const QJsonValue &json);
};

// The answer of "app-host-shows.ajax.php".
struct ShowsResponse {
    bool ok = false;
    QList<HostShow> shows; // the service's order; may be empty

    static std::optional<ShowsResponse> decode(const QJsonValue &json);
};

size_t qHash(const HostShow &show, size_t seed = 0) noexcept;
